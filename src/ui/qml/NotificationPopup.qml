// The modal notification popup: icon, title and one button. Every way of closing it is a
// dismissal of its NotifyPopup.
import QtQuick
import QtQuick.Controls
import KelvoSync

Popup {
    id: popup
    required property NotifyPopup notify
    modal: true
    focus: true
    visible: notify.isopen
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: 360
    padding: 20
    onClosed: notify.dismiss()

    background: Rectangle {
        color: defaults.surface
        radius: 8
        border.color: defaults.line
    }
    Overlay.modal: Rectangle { color: "#99000000" }

    contentItem: Column {
        spacing: 14
        SvgIcon {
            objectName: "icon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40; height: 40
            source: defaults.glyphIcon(popup.notify.icon)
            color: "#ff9f43"
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: popup.notify.title
            color: defaults.text
            font.pixelSize: defaults.titleFontSize
            font.bold: true
        }
        Button {
            id: buttontext
            objectName: "buttontext"
            anchors.horizontalCenter: parent.horizontalCenter
            text: popup.notify.buttontext
            onClicked: popup.close()
        }
    }
}
