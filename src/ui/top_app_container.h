#pragma once
// The root of the interface: the navigation bar above the screen manager.
#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "ui/console_screen.h"
#include "ui/manager.h"
#include "ui/nav_bar.h"

namespace kelvo {

class TopAppContainer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the application")
    Q_PROPERTY(kelvo::NavBar* navbar READ navbar CONSTANT)
    Q_PROPERTY(kelvo::Manager* manager READ manager CONSTANT)

  public:
    // The bar first, then the manager (which creates the screens).
    explicit TopAppContainer(QObject* parent = nullptr) : QObject(parent) {
        navbar_ = new NavBar(this);
        manager_ = new Manager(this);
        manager_->consolescreen()->set_navbar(navbar_);
    }

    NavBar* navbar() const { return navbar_; }
    Manager* manager() const { return manager_; }

  private:
    NavBar* navbar_ = nullptr;
    Manager* manager_ = nullptr;
};

}  // namespace kelvo
