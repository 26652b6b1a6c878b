/*
 * Builds each log line once, writes it to standard output and copies the same text to the log
 * file. warning(), and error() when asked, also add the exception being handled, which
 * current_error_text() finds by itself. They must therefore be called inside the catch block for
 * that text to appear.
 */
#include "core/logger.h"

#include <cxxabi.h>
#include <cerrno>
#include <exception>
#include <memory>
#include <typeinfo>

#include "core/log_file.h"
#include "core/system_calls.h"
#include "core/thread.h"

namespace kelvo {
namespace {

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence free as the deleter. On failure the raw
    // type name is used.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void write_line(int fd, const char* level, const std::string& name, const std::string& msg) {
    const std::string line = Logger::format_line(level, name, msg) + "\n";
    write_whole(fd, line);
    copy_to_log_file(line);
}

}  // namespace

void write_whole(int fd, const std::string& text) {
    sys::write_descriptor(fd, text);
}

std::string current_error_text() {
    const std::exception_ptr current = std::current_exception();
    // Outside a catch block there is no current exception, and the empty text tells callers to add
    // nothing.
    if (!current) return {};
    try {
        // An exception_ptr cannot be inspected directly; throwing it again lets the handlers sort
        // it by type. typeid on the reference then names the actual class thrown, not
        // std::exception.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (const ThreadStop&) {
        return "kelvo::ThreadStop";
    } catch (...) {
        return "unknown error";
    }
}

std::string Logger::format_line(const char* level, const std::string& name,
                                const std::string& msg) {
    std::string line;
    // The 4 covers " | " and the colon.
    line.reserve(std::char_traits<char>::length(level) + name.size() + msg.size() + 4);
    line += level;
    line += " | ";
    line += name;
    line += ':';
    line += msg;
    return line;
}

void Logger::trace(const std::string& msg) const {
    write_line(STDOUT_FILENO, "TRACE", name_, msg);
}
void Logger::debug(const std::string& msg) const {
    write_line(STDOUT_FILENO, "DEBUG", name_, msg);
}
void Logger::info(const std::string& msg) const {
    write_line(STDOUT_FILENO, "INFO", name_, msg);
}

void Logger::warning(const std::string& msg) const {
    const std::string error = current_error_text();
    write_line(STDOUT_FILENO, "WARN", name_, error.empty() ? msg : msg + "\n" + error);
}

void Logger::error(const std::string& msg, bool exc_info) const {
    write_line(STDOUT_FILENO, "ERROR", name_, msg);
    if (!exc_info) return;
    const std::string error = current_error_text();
    if (error.empty()) return;
    const std::string trace = "Traceback (most recent call last):\n" + error + "\n";
    // The trace goes to standard error while its message went to standard output; the log file
    // receives both, message first.
    write_whole(sys::kStderr, trace);
    copy_to_log_file(trace);
}

}  // namespace kelvo
