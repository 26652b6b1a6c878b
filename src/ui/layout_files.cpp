/*
 * Compiles the QML layouts in a fixed order and builds the top container from them. The
 * constructor keeps one component per file and creates an object from the first alone, which it
 * publishes to the engine's root context. create_root() later instantiates the top container,
 * whose bindings can then find those defaults. The engine is held by reference and has to outlive
 * the Layouts object.
 */
#include "ui/layout_files.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlContext>

#include "ui/top_app_container.h"

// The layout module is linked in statically.
Q_IMPORT_QML_PLUGIN(KelvoSyncPlugin)

namespace kelvo {

namespace {

std::string errors_text(const QQmlComponent& component) {
    std::string text;
    for (const auto& error : component.errors()) text += "\n" + error.toString().toStdString();
    return text;
}

void check(const QQmlComponent& component, const QString& file) {
    if (component.isError())
        throw LayoutError("layout " + file.toStdString() +
                          " does not load:" + errors_text(component));
}

}  // namespace

// The order matters to the code below: entry 0 becomes the defaults object and entry 2 is the top
// container that create_root() picks by index.
const QStringList& layout_files() {
    static const QStringList files = {
        QStringLiteral("qrc:/KelvoSync/Defaults.qml"),
        QStringLiteral("qrc:/KelvoSync/ThemeTitle.qml"),
        QStringLiteral("qrc:/KelvoSync/TopContainer.qml"),
        QStringLiteral("qrc:/KelvoSync/NavigationBar.qml"),
        QStringLiteral("qrc:/KelvoSync/DevMenu.qml"),
        QStringLiteral("qrc:/KelvoSync/NotificationPopup.qml"),
        QStringLiteral("qrc:/KelvoSync/LoadingOverlayView.qml"),
        QStringLiteral("qrc:/KelvoSync/SyncScreen.qml"),
    };
    return files;
}

Layouts::Layouts(QQmlEngine& engine) : engine_(engine) {
    for (const QString& file : layout_files()) {
        auto component =
            std::make_unique<QQmlComponent>(&engine_, QUrl(file), QQmlComponent::PreferSynchronous);
        check(*component, file);
        if (!defaults_) {
            // The first file holds the defaults every other layout reads.
            defaults_.reset(component->create());
            // A component that compiled can still fail to create its object, so check() above is
            // not enough.
            if (!defaults_)
                throw LayoutError("layout " + file.toStdString() +
                                  " does not load:" + errors_text(*component));
            engine_.rootContext()->setContextProperty(QStringLiteral("defaults"), defaults_.get());
        }
        components_.push_back(std::move(component));
        loaded_.append(file);
    }
}

Layouts::~Layouts() = default;

QQuickItem* Layouts::create_root(TopAppContainer* container, QQuickItem* parent) {
    QQmlComponent& top = *components_.at(2);
    // The container is passed as an initial property so that it is set before the bindings are
    // first evaluated.
    QObject* created = top.createWithInitialProperties(
        {{QStringLiteral("container"), QVariant::fromValue(container)}});
    auto* item = qobject_cast<QQuickItem*>(created);
    // This also catches a layout whose root object is not a visual item; deleting a null pointer
    // does nothing.
    if (!item) {
        delete created;
        throw LayoutError("the top container does not load:" + errors_text(top));
    }
    // The parent item places it in the scene; the QObject parent below takes ownership and deletes
    // it.
    item->setParentItem(parent);
    item->setParent(parent);
    return item;
}

}  // namespace kelvo
