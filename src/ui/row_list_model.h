#pragma once
// The rows of the sync screen in display order, as a list model for the layout.
#include <QAbstractListModel>
#include <QList>

#include "ui/kelvo_row.h"

namespace kelvo {

class RowListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Roles { RowRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void append(KelvoRow* row);
    // Removes the row from the list; the caller disposes of it.
    void remove(KelvoRow* row);
    const QList<KelvoRow*>& rows() const { return rows_; }

  private:
    QList<KelvoRow*> rows_;
};

}  // namespace kelvo
