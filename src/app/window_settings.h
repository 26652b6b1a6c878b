#pragma once
// The window's settings: written to the application's settings file at start-up and applied
// when the window is made.
#include <filesystem>
#include <string>

namespace kelvo {

struct WindowSettings {
    std::string icon;  // the platform's window icon
    bool desktop = false;
    bool pause_on_minimize = false;
    int width = 0;  // 0: the platform's own size
    int height = 0;
    bool fullscreen = false;
    int multisamples = 0;
};

// "macosx", "win" and "linux" run as desktop programs in an 800 by 600 window, not full
// screen, without multisampling, paused while minimised.
WindowSettings window_settings(const std::string& toolkitplatform);

// The application's settings file (in the data directory).
std::filesystem::path settings_file(const std::filesystem::path& datadir);

// Writes the settings into the file's "window" section.
void save_window_settings(const WindowSettings& settings, const std::filesystem::path& file);

}  // namespace kelvo
