/*
 * Chooses the window's settings from the toolkit id and writes them to an INI file. The three
 * steps share no state: the caller passes the chosen settings and the file path on to the save.
 */
#include "app/window_settings.h"

#include <QSettings>
#include <QString>

#include "app/startup.h"

namespace kelvo {

WindowSettings window_settings(const std::string& toolkitplatform) {
    WindowSettings settings;
    settings.icon = window_icon(toolkitplatform);
    // Other ids, such as "ios", get only their icon and keep the struct's defaults, including a
    // width and height of 0.
    if (toolkitplatform == "macosx" || toolkitplatform == "win" || toolkitplatform == "linux") {
        settings.desktop = true;
        settings.pause_on_minimize = true;
        settings.width = 800;
        settings.height = 600;
        settings.fullscreen = false;
        settings.multisamples = 0;
    }
    return settings;
}

std::filesystem::path settings_file(const std::filesystem::path& datadir) {
    return datadir / "kelvosync.ini";
}

// Keys already in the group are overwritten, while other groups in the file are kept.
void save_window_settings(const WindowSettings& settings, const std::filesystem::path& file) {
    QSettings store(QString::fromStdString(file.string()), QSettings::IniFormat);
    store.beginGroup(QStringLiteral("window"));
    store.setValue(QStringLiteral("icon"), QString::fromStdString(settings.icon));
    store.setValue(QStringLiteral("desktop"), settings.desktop);
    store.setValue(QStringLiteral("pause_on_minimize"), settings.pause_on_minimize);
    store.setValue(QStringLiteral("width"), settings.width);
    store.setValue(QStringLiteral("height"), settings.height);
    store.setValue(QStringLiteral("fullscreen"), settings.fullscreen);
    store.setValue(QStringLiteral("multisamples"), settings.multisamples);
    store.endGroup();
    // Writes the pending values out now instead of leaving that to the destructor.
    store.sync();
}

}  // namespace kelvo
