/*
 * Runs an outside flasher program on a temporary copy of the image and turns its outcome into a
 * plain return or an exception. The program is looked up first, then the padded image is written
 * to a file, and the program gets that file's path among its arguments. The file belongs to a
 * local object, so it is removed on success and on failure alike. A program that cannot be found
 * or started has its own exception type, apart from a run that failed.
 */
#include "firmware/esp_flasher.h"

#include <cstdlib>
#include <sstream>

#include "core/file_system.h"
#include "core/program_run.h"

namespace kelvo {
namespace {

// The image in a file only this user can read, removed when the object ends.
class PrivateImageFile {
  public:
    explicit PrivateImageFile(const std::string& bytes) {
        FileSystem& files = file_system();
        FileSystem::Handle handle{};
        std::filesystem::path path;
        const std::filesystem::path name =
            std::filesystem::temp_directory_path() / "kelvosync-wifi.bin";
        if (const std::error_code error = files.create_temp(name, true, handle, path))
            throw EspFlasherError("image file: " + error.message());
        path_ = path.string();
        // The first failure wins: the result of the close is used only when the write itself
        // succeeded.
        std::error_code error = files.write(handle, bytes);
        // The handle goes whatever the write answered; a failed close may have lost data.
        if (const std::error_code closed = files.close(handle); !error) error = closed;
        if (error) {
            // A constructor that throws gets no destructor call, so the file has to be removed
            // here.
            remove();
            throw EspFlasherError("image file: " + error.message());
        }
    }
    ~PrivateImageFile() { remove(); }
    // A copy would hold the same path, and the first of the two to end would delete the file under
    // the other.
    PrivateImageFile(const PrivateImageFile&) = delete;
    PrivateImageFile& operator=(const PrivateImageFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    void remove() {
        if (path_.empty()) return;
        // The error code overload reports a failed removal without throwing, which matters because
        // the destructor calls this.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        path_.clear();
    }
    std::string path_;
};

// The program's own account of what went wrong: esptool ends with "A fatal error occurred:
// ..."; otherwise its last line.
std::string last_words(const std::vector<std::string>& lines) {
    // Searches from the end, so the latest line that mentions an error wins even when other output
    // follows it. The second pass falls back to the last line that is not blank.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("error") != std::string::npos || it->find("Error") != std::string::npos)
            return *it;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find_first_not_of(" \t") != std::string::npos) return *it;
    return {};
}

std::string seconds_text(double seconds) {
    // Default stream formatting gives "300" for 300.0, where std::to_string would give
    // "300.000000".
    std::ostringstream out;
    out << seconds;
    return out.str();
}

}  // namespace

std::string esp_padded_image(const std::string& image) {
    std::string padded = image;
    // The outer remainder handles sizes that already fit: 10 bytes give (4 - 2) % 4 = 2 bytes of
    // padding, while 8 bytes give (4 - 0) % 4 = 0 instead of 4.
    padded.append((4 - padded.size() % 4) % 4, '\xff');
    return padded;
}

std::vector<std::string> esp_flasher_args(const std::string& port, int baud,
                                          const std::string& imagefile) {
    // The order matters to the program: general options come before write_flash, its own options
    // after it, and the address and file form a pair at the end.
    return {"--chip",       "esp8266",      "--port",
            port,           "--baud",       std::to_string(baud),
            "--before",     "no_reset",     "--after",
            "no_reset",     "write_flash",  "--erase-all",
            "--flash_mode", "keep",         "--flash_freq",
            "keep",         "--flash_size", "detect",
            "--compress",   "0x0",          imagefile};
}

EspFlasher::Settings EspFlasher::from_environment() {
    Settings settings;
    // A variable that is set but empty counts as unset and leaves the default in place.
    if (const char* program = std::getenv(kEspFlasherSetting); program && *program)
        settings.program = program;
    return settings;
}

std::optional<std::filesystem::path> EspFlasher::program() const {
    return find_program(settings_.program);
}

std::string EspFlasher::missing_text() const {
    return "WiFi flasher \"" + settings_.program + "\" not found: set " + kEspFlasherSetting +
           " to an esptool program";
}

void EspFlasher::flash(const std::string& port, int baud, const std::string& image,
                       const std::function<void(const std::string&)>& log) const {
    const auto path = program();
    if (!path) throw EspFlasherMissing(missing_text());
    // Must stay alive until run_program returns, since the arguments carry just the path.
    const PrivateImageFile file(esp_padded_image(image));
    const ProgramResult result = run_program({.program = *path,
                                              .args = esp_flasher_args(port, baud, file.path()),
                                              .time_limit = settings_.time_limit,
                                              .on_line = log,
                                              .withheld = {"KELVOSYNC_"}});
    if (!result.started)
        throw EspFlasherMissing(missing_text() + " (" + last_words(result.lines) + ")");
    // Tested before the exit details, so a run stopped for its time is reported with the limit and
    // not as an ordinary failure.
    if (result.timed_out)
        throw EspFlasherError("WiFi flasher killed after its time limit of " +
                              seconds_text(settings_.time_limit) + " s");
    if (result.succeeded()) return;
    std::string why = last_words(result.lines);
    if (why.empty()) why = "no output";
    // A run with an exit status is reported by that status, otherwise by its signal, with 0
    // standing in when no signal is recorded.
    if (result.exit_status)
        throw EspFlasherError(why + " (WiFi flasher exit status " +
                              std::to_string(*result.exit_status) + ")");
    throw EspFlasherError(why + " (WiFi flasher ended by signal " +
                          std::to_string(result.signal.value_or(0)) + ")");
}

}  // namespace kelvo
