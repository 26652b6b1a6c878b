/*
 * Keeps a flat list of row pointers and wraps changes in the begin and end calls that keep
 * attached views in step.
 */
#include "ui/row_list_model.h"

namespace kelvo {

int RowListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size() || role != RowRole) return {};
    return QVariant::fromValue(rows_[index.row()]);
}

QHash<int, QByteArray> RowListModel::roleNames() const {
    return {{RowRole, "row"}};
}

void RowListModel::append(KelvoRow* row) {
    const int at = static_cast<int>(rows_.size());
    // Both bounds are inclusive: with 3 rows stored, the new one is announced as 3 to 3.
    beginInsertRows({}, at, at);
    rows_.append(row);
    endInsertRows();
}

void RowListModel::remove(KelvoRow* row) {
    const int at = static_cast<int>(rows_.indexOf(row));
    // A row that is not listed is ignored before any view hears of a removal.
    if (at < 0) return;
    beginRemoveRows({}, at, at);
    rows_.removeAt(at);
    endRemoveRows();
}

}  // namespace kelvo
