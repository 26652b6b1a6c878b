#pragma once
// The logging facade: "LEVEL | name:message", one write per line so that lines from
// different threads never interleave.
#include <string>

namespace kelvo {

class Logger {
  public:
    explicit Logger(std::string name = "KelvoSync") : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    void trace(const std::string& msg = {}) const;
    void debug(const std::string& msg = {}) const;
    void info(const std::string& msg = {}) const;
    // Inside an error handler, the error being handled is appended on a new line.
    void warning(const std::string& msg = {}) const;
    void warn(const std::string& msg = {}) const { warning(msg); }
    // With exc_info inside an error handler, the error's trace goes to standard error.
    void error(const std::string& msg = {}, bool exc_info = true) const;
    void exception(const std::string& msg = {}, bool exc_info = true) const {
        error(msg, exc_info);
    }

    // The full line as written (without the newline), for mirrors such as the console.
    static std::string format_line(const char* level, const std::string& name,
                                   const std::string& msg);

  private:
    std::string name_;
};

// Text of the error currently being handled ("Type: what"), or empty outside a handler.
std::string current_error_text();

// Writes text to the file descriptor in one call (retrying partial writes).
void write_whole(int fd, const std::string& text);

// "True"/"False", as log lines show booleans.
inline const char* bool_text(bool value) {
    return value ? "True" : "False";
}

}  // namespace kelvo
