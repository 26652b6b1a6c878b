// The title of the action bar in the theme's type.
import QtQuick

Text {
    color: defaults.text
    font.pixelSize: defaults.titleFontSize
    font.bold: true
    font.letterSpacing: 0.5
    verticalAlignment: Text.AlignVCenter
    elide: Text.ElideRight
}
