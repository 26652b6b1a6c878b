// The sync screen: a header, one row per attached sensor (a notice until the first one comes),
// and the version, upgrade link and owner at the bottom. A loading overlay covers it while a
// state machine asks the user to wait.
import QtQuick
import QtQuick.Controls
import KelvoSync

Rectangle {
    id: page
    required property KelvoSyncerScreen screen
    color: defaults.background

    // The heart-rate pairing switch of a row.
    component ToggleSwitchView: Item {
        id: toggle
        required property ToggleSwitch model
        signal toggled()
        width: 40
        height: 20
        opacity: model.alpha
        Component.onCompleted: model.width = width
        onWidthChanged: model.width = width

        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: toggle.model.back_col
            border.color: toggle.model.backout_col
            border.width: 1.5
            Behavior on color { ColorAnimation { duration: 100 } }
            Behavior on border.color { ColorAnimation { duration: 100 } }
        }
        Rectangle {
            x: toggle.model.circle_x
            anchors.verticalCenter: parent.verticalCenter
            width: toggle.model.circle_r
            height: width
            radius: width / 2
            color: toggle.model.circle_col
            Behavior on x { NumberAnimation { duration: 100 } }
            Behavior on color { ColorAnimation { duration: 100 } }
        }
        MouseArea {
            anchors.fill: parent
            enabled: toggle.opacity > 0
            onClicked: toggle.toggled()
        }
    }

    // One sensor row.
    component KelvoRowView: Rectangle {
        id: rowview
        required property KelvoRow row
        required property int index
        height: defaults.rowHeight
        color: index % 2 ? defaults.rowOdd : defaults.rowEven

        Row {
            anchors { fill: parent; leftMargin: 8; rightMargin: 8 }
            spacing: 8

            SvgIcon {
                id: status_prog
                anchors.verticalCenter: parent.verticalCenter
                width: 16; height: 16
                source: defaults.icon("spinner")
                color: defaults.accent
                opacity: rowview.row.status_prog_alpha
                // Stepped with every other row's spinner by the screen's clock: a few frames a
                // second for the whole list, none while no spinner turns.
                rotation: rowview.row.status_spinning ? page.screen.spinner_clock.angle : 0
            }
            Text {
                id: serial_id
                width: 96
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: rowview.row.serial
                color: defaults.text
                font.family: defaults.monoFont
                font.pixelSize: defaults.fontSize
                elide: Text.ElideRight
            }
            Text {
                id: username_id
                width: 150
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: rowview.row.username
                color: defaults.dimText
                font.pixelSize: defaults.fontSize
                elide: Text.ElideRight
            }
            // A status that says what to do (data kept, port refused) may be long: it wraps to
            // a second line and shrinks to fit the row rather than lose its end.
            Text {
                id: status_id
                width: 250
                height: rowview.height
                anchors.verticalCenter: parent.verticalCenter
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                text: rowview.row.status
                color: defaults.text
                font.pixelSize: defaults.fontSize
                fontSizeMode: Text.Fit
                minimumPixelSize: 8
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            ProgressBar {
                id: progressbar_id
                width: 110
                height: 8
                anchors.verticalCenter: parent.verticalCenter
                from: 0; to: 100
                value: rowview.row.progress
                background: Rectangle { radius: 4; color: defaults.line }
                contentItem: Item {
                    Rectangle {
                        width: progressbar_id.visualPosition * parent.width
                        height: parent.height
                        radius: 4
                        color: defaults.accent
                    }
                }
            }
            SvgIcon {
                id: hr_prog_id
                anchors.verticalCenter: parent.verticalCenter
                width: 16; height: 16
                source: defaults.icon("hr_spinner")
                color: rowview.row.hr_prog_color
                Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.InQuad } }
                rotation: rowview.row.hr_spinning ? page.screen.spinner_clock.angle : 0
            }
            ToggleSwitchView {
                id: hr_toggle_id
                anchors.verticalCenter: parent.verticalCenter
                model: rowview.row.hr_toggle
                onToggled: {
                    model._toggle()
                    rowview.row.on_hr_toggle()
                }
            }
            Defaults.ButtonImage {
                id: flashid_id
                anchors.verticalCenter: parent.verticalCenter
                width: 18; height: 18
                source: defaults.icon(rowview.row.flashid_icon === "flashing" ? "flashid_flashing" : "flashid_idle")
                color: rowview.row.flashid_color
                enabled: rowview.row.flashid_alpha > 0
                Behavior on color {
                    enabled: !rowview.row.flashid_blinking
                    ColorAnimation { duration: 250; easing.type: Easing.InQuad }
                }
                SequentialAnimation on color {
                    running: rowview.row.flashid_blinking
                    loops: Animation.Infinite
                    ColorAnimation { to: Qt.rgba(1, 1, 1, 0); duration: 250; easing.type: Easing.InQuad }
                    ColorAnimation { to: Qt.rgba(1, 1, 1, rowview.row.flashid_alpha); duration: 250; easing.type: Easing.InQuad }
                }
                onReleased: rowview.row.on_flashid_press()
            }
        }
    }

    Column {
        id: rowsparent_id
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: footer.top }

        Rectangle {
            id: header
            width: parent.width
            height: 24
            color: defaults.surface
            Row {
                anchors { fill: parent; leftMargin: 32; rightMargin: 8 }
                spacing: 8
                Repeater {
                    model: [["SERIAL", 96], ["OWNER", 150], ["STATUS", 250], ["PROGRESS", 110]]
                    Text {
                        required property var modelData
                        width: modelData[1]
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData[0]
                        color: defaults.dimText
                        font.pixelSize: 10
                        font.bold: true
                        font.letterSpacing: 1
                    }
                }
            }
        }

        // Shown until the first sensor comes; never again after that.
        Item {
            id: nextstepnotifyrow_id
            objectName: "nextstepnotifyrow_id"
            visible: !page.screen.didremovenextstepnotifyrow
            width: parent.width
            height: visible ? 160 : 0
            Column {
                anchors.centerIn: parent
                spacing: 10
                SvgIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 48; height: 48
                    source: defaults.icon("usb")
                    color: defaults.dimText
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Plug in a Kelvo sensor to sync it"
                    color: defaults.dimText
                    font.pixelSize: defaults.titleFontSize
                }
            }
        }

        Flickable {
            id: scroller
            width: parent.width
            height: parent.height - header.height - nextstepnotifyrow_id.height
            contentWidth: width
            contentHeight: scrollbox_id.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: scrollbox_id
                objectName: "scrollbox_id"
                width: scroller.width
                height: page.screen.scrollbox_height
                Repeater {
                    model: page.screen.rows
                    KelvoRowView {
                        width: scrollbox_id.width
                    }
                }
            }
        }
    }

    Rectangle {
        id: footer
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 28
        color: defaults.surface

        Text {
            id: versionlbl_id
            objectName: "versionlbl_id"
            anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
            textFormat: Text.PlainText
            text: page.screen.version_text
            color: defaults.dimText
            font.pixelSize: defaults.smallFontSize
        }
        Text {
            id: upgradelbl_id
            objectName: "upgradelbl_id"
            anchors.centerIn: parent
            textFormat: Text.StyledText
            text: page.screen.upgrade_html
            color: defaults.link
            linkColor: defaults.link
            font.pixelSize: defaults.fontSize
            onLinkActivated: page.screen.on_upgrade_press()
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor
            }
        }
        Text {
            id: copyrightlbl_id
            objectName: "copyrightlbl_id"
            anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
            textFormat: Text.PlainText
            text: page.screen.copyright_text
            color: defaults.dimText
            font.pixelSize: defaults.smallFontSize
        }
    }

    Loader {
        anchors.fill: parent
        active: page.screen.loadingoverlay !== null
        sourceComponent: LoadingOverlayView { model: page.screen.loadingoverlay }
    }

    Repeater {
        model: page.screen.popups
        Item {
            required property var modelData
            NotificationPopup { notify: parent.modelData }
        }
    }
}
