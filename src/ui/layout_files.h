#pragma once
// The eight layout files, loaded into a QML engine in their fixed order: defaults, theme
// title, top container, navigation bar, menu, notification popup, loading overlay, sync screen.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStringList>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelvo {

class TopAppContainer;

struct LayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The layout files' addresses, in load order.
const QStringList& layout_files();

class Layouts {
  public:
    // Loads every layout file in order; the defaults become the engine's "defaults".
    // Throws LayoutError listing the errors of a file that does not load.
    explicit Layouts(QQmlEngine& engine);
    ~Layouts();

    // The drawn interface of the container (the top container's layout), a child of parent.
    QQuickItem* create_root(TopAppContainer* container, QQuickItem* parent);

    // The files in the order they were loaded.
    const QStringList& loaded() const { return loaded_; }

  private:
    QQmlEngine& engine_;
    std::vector<std::unique_ptr<QQmlComponent>> components_;
    std::unique_ptr<QObject> defaults_;
    QStringList loaded_;
};

}  // namespace kelvo
