// The root of the interface: the navigation bar above the screen manager, whose screens
// fade into each other; popups open over everything.
import QtQuick
import KelvoSync

Rectangle {
    id: root
    required property TopAppContainer container
    readonly property Manager manager: container.manager
    color: defaults.background
    anchors.fill: parent

    NavigationBar {
        id: navbar
        navbar: root.container.navbar
        manager: root.manager
        anchors { left: parent.left; right: parent.right; top: parent.top }
    }

    Item {
        id: screens
        anchors { left: parent.left; right: parent.right; top: navbar.bottom; bottom: parent.bottom }

        component FadingScreen: Item {
            required property string screenname
            anchors.fill: parent
            opacity: root.manager.current === screenname ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
        }

        FadingScreen {
            screenname: "consolescreen"
            DevMenu { anchors.fill: parent; screen: root.manager.consolescreen }
        }
        FadingScreen {
            screenname: "kelvosyncerscreen"
            SyncScreen { anchors.fill: parent; screen: root.manager.kelvosyncerscreen }
        }
    }
}
