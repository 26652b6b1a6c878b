// The action bar: back element with the program's icon and title, and the console toggle of
// developer builds.
import QtQuick
import KelvoSync

Rectangle {
    id: bar
    required property var navbar
    required property var manager
    height: defaults.barHeight
    color: defaults.surface

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: defaults.line
    }

    Row {
        id: actionprevious
        objectName: "actionprevious"
        anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
        spacing: 8
        Defaults.ButtonImage {
            visible: bar.navbar.actionprevarrow
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            source: defaults.icon("back")
            color: defaults.text
            onReleased: bar.navbar.toggle_console()
        }
        Image {
            width: 28; height: 28
            sourceSize: Qt.size(56, 56)
            source: "qrc:/KelvoSync/icons/kelvosync.svg"
            anchors.verticalCenter: parent.verticalCenter
        }
        ThemeTitle {
            text: "KelvoSync"
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Defaults.ButtonImage {
        id: showconsole_id
        objectName: "showconsole_id"
        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
        width: 24; height: 24
        source: defaults.icon("console")
        color: bar.manager.current === "consolescreen" ? defaults.accent : defaults.text
        enabled: bar.navbar.showconsole_enabled
        opacity: bar.navbar.showconsole_opacity
        onReleased: bar.navbar.toggle_console()
    }
}
