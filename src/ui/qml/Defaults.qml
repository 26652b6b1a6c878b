// The look shared by every layout: colours, sizes, fonts, icons, and the button-like label
// and image of the shell.
import QtQuick
import KelvoSync

QtObject {
    readonly property color background: "#161b22"
    readonly property color surface: "#1f2630"
    readonly property color rowEven: "#1c232c"
    readonly property color rowOdd: "#222a35"
    readonly property color line: "#30394a"
    readonly property color text: "#e6edf3"
    readonly property color dimText: "#8b98a8"
    readonly property color accent: Qt.rgba(0.23, 0.67, 0.85, 1)
    readonly property color link: "#58c4f0"
    readonly property int rowHeight: 25
    readonly property int barHeight: 44
    readonly property int fontSize: 12
    readonly property int smallFontSize: 11
    readonly property int titleFontSize: 16
    readonly property string monoFont: "DejaVu Sans Mono"

    // The project's own icons, by name.
    function icon(name) {
        return ":/KelvoSync/icons/" + name + ".svg"
    }
    // The icon drawn for an icon character of the messages (U+F06A: exclamation mark).
    function glyphIcon(glyph) {
        return glyph === "\uf06a" ? icon("exclamation") : icon("exclamation")
    }

    // A label with button behaviour: press and release do nothing until the layout binds them.
    component ButtonLabel: Text {
        id: label
        signal pressed()
        signal released()
        color: "#e6edf3"
        font.pixelSize: 12
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onPressed: label.pressed()
            onReleased: label.released()
        }
    }

    // An image with button behaviour.
    component ButtonImage: SvgIcon {
        id: image
        signal pressed()
        signal released()
        property bool enabled: true
        MouseArea {
            anchors.fill: parent
            enabled: image.enabled
            cursorShape: Qt.PointingHandCursor
            onPressed: image.pressed()
            onReleased: image.released()
        }
    }
}
