// The developer's console screen, reached from the navigation bar: the mirrored log lines,
// colour-coded, newest at the bottom, and a button that writes a support bundle.
import QtQuick
import QtQuick.Controls
import KelvoSync

Rectangle {
    id: menu
    required property ConsoleScreen screen
    color: "#0d1117"

    Button {
        id: bundle_id
        objectName: "supportbundle_id"
        anchors { top: parent.top; right: parent.right; margins: 6 }
        text: "Support bundle"
        font.pixelSize: defaults.smallFontSize
        onClicked: menu.screen.take_support_bundle()
    }

    Flickable {
        id: flick
        anchors { top: bundle_id.bottom; left: parent.left; right: parent.right; bottom: parent.bottom; margins: 6 }
        contentWidth: width
        contentHeight: console_id.paintedHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Text {
            id: console_id
            objectName: "console_id"
            width: flick.width
            textFormat: Text.StyledText
            wrapMode: Text.WrapAnywhere
            color: defaults.text
            font.family: defaults.monoFont
            font.pixelSize: defaults.smallFontSize
            text: menu.screen.console_html
            // Follow the newest line.
            onPaintedHeightChanged: flick.contentY = Math.max(0, paintedHeight - flick.height)
        }
    }
}
