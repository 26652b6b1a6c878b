// The loading overlay over a screen: dims it, turns the loading icon and shows a status.
import QtQuick
import KelvoSync

Rectangle {
    id: overlay
    required property LoadingOverlay model
    color: "#cc0d1117"
    opacity: model.loadingiconalpha
    Behavior on opacity { NumberAnimation { duration: overlay.model.alpha_ms } }
    NumberAnimation on opacity { id: fadein; from: 0; to: 1; duration: 500 }

    Connections {
        target: overlay.model
        function onFadein() { fadein.restart() }
    }
    // Takes the presses meant for the screen below.
    MouseArea { anchors.fill: parent; hoverEnabled: true }

    SvgIcon {
        id: loadingicon
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -20
        width: overlay.model.loadingiconsize
        height: width
        Behavior on width { NumberAnimation { duration: overlay.model.size_ms } }
        source: defaults.icon("spinner")
        color: defaults.accent
        rotation: overlay.model.loadingiconangle
        // 2 degrees per 0.01 s, backwards.
        RotationAnimator on rotation {
            from: 0; to: -360; duration: 1800
            loops: Animation.Infinite
            running: overlay.model.spinning
        }
    }
    Text {
        objectName: "status"
        anchors { top: loadingicon.bottom; topMargin: 16; horizontalCenter: parent.horizontalCenter }
        width: parent.width * 0.8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: overlay.model.status
        color: defaults.text
        font.pixelSize: defaults.titleFontSize
    }
}
