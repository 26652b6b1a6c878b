// The Windows side of running an outside program: CreateProcessW with a command line quoted
// for the C runtime's parser, and a job object that holds the program and whatever it starts,
// so that one call ends them all.
#include "core/program_run.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <system_error>

#include "core/program_lines.h"
#include "core/thread.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) {
        if (*this) ::CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

std::string last_error_text() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it is empty
// or holds a blank or a quote; a quote escaped by a backslash, and backslashes doubled where
// they come before a quote (and only there).
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

bool begins_with_ignoring_case(const wchar_t* text, const std::wstring& prefix) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!text[i] || std::towupper(text[i]) != std::towupper(prefix[i])) return false;
    return true;
}

// This process's environment less the withheld variables (names are case-blind here), as the
// block CreateProcessW takes: "name=value" strings, each ended by a null, and one more null.
std::vector<wchar_t> environment_block(const std::vector<std::string>& withheld) {
    std::vector<std::wstring> prefixes;
    for (const std::string& prefix : withheld) prefixes.push_back(wide(prefix));
    std::vector<wchar_t> block;
    wchar_t* const strings = ::GetEnvironmentStringsW();
    if (strings) {
        for (const wchar_t* variable = strings; *variable; variable += std::wcslen(variable) + 1) {
            const bool hidden =
                std::any_of(prefixes.begin(), prefixes.end(), [&](const std::wstring& prefix) {
                    return begins_with_ignoring_case(variable, prefix);
                });
            if (!hidden) block.insert(block.end(), variable, variable + std::wcslen(variable) + 1);
        }
        ::FreeEnvironmentStringsW(strings);
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads what the pipe holds without waiting for more. False once every writer is gone.
bool read_available(HANDLE pipe, ProgramLines& lines, bool& got) {
    got = false;
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr))
        return false;
    lines.feed(buffer, n);
    got = n > 0;
    return true;
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
    ProgramResult result;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0))
        throw std::runtime_error("pipe: " + last_error_text());
    Handle reader(read_end);
    Handle writer(write_end);
    // Only the child's end is inherited. Another program started at the same moment may
    // inherit it as well; the loop below ends with the program, not with its output, so such
    // a holder cannot keep it waiting.
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nothing(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));

    // Killing the job ends everything the program started; closing it (our own end included)
    // does too.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
    }

    const std::wstring program = run.program.wstring();
    std::wstring command_line = quoted(program);
    for (const std::string& arg : run.args) command_line += L" " + quoted(wide(arg));
    std::vector<wchar_t> environment = environment_block(run.withheld);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing.get();
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    PROCESS_INFORMATION process_info{};
    const BOOL spawned = ::CreateProcessW(
        program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
        nullptr, &startup, &process_info);
    const std::string start_error = spawned ? std::string() : last_error_text();
    writer.reset();
    nothing.reset();
    if (!spawned) {
        result.lines.push_back(run.program.string() + ": " + start_error);
        return result;
    }
    Handle process(process_info.hProcess);
    Handle thread(process_info.hThread);
    // Without the job (a system that refuses it), the time limit ends the program alone.
    const bool in_job = job && ::AssignProcessToJobObject(job.get(), process.get());
    ::ResumeThread(thread.get());
    thread.reset();
    result.started = true;

    const auto kill_and_wait = [&] {
        if (in_job)
            ::TerminateJobObject(job.get(), 1);
        else
            ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
    };

    ProgramLines lines(run, result);
    const auto start = std::chrono::steady_clock::now();
    bool eof = false;
    try {
        for (;;) {
            ThreadCheckStop();
            const double left = run.time_limit - seconds_since(start);
            if (left <= 0) {
                result.timed_out = true;
                kill_and_wait();
                break;
            }
            bool got = false;
            if (!eof) eof = !read_available(reader.get(), lines, got);
            // Pipes cannot be waited on together with the process: look again soon.
            const DWORD wait_ms = got ? 0 : static_cast<DWORD>(std::min(left, 0.02) * 1000) + 1;
            if (::WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0) {
                DWORD code = 0;
                if (::GetExitCodeProcess(process.get(), &code))
                    result.exit_status = static_cast<int>(code);
                break;
            }
        }
    } catch (...) {
        kill_and_wait();
        throw;
    }
    // What it wrote just before it ended, without waiting for a descendant that still holds
    // the pipe.
    for (int i = 0; i < 64 && !eof; ++i) {
        bool got = false;
        eof = !read_available(reader.get(), lines, got);
        if (!got) break;
    }
    lines.flush();
    return result;
}

std::optional<fs::path> find_program(const std::string& name) {
    const auto found = [](const fs::path& path) -> std::optional<fs::path> {
        std::error_code ec;
        for (const fs::path& candidate : {path, fs::path(path.wstring() + L".exe")})
            if (fs::is_regular_file(candidate, ec)) return candidate;
        return std::nullopt;
    };
    if (name.empty()) return std::nullopt;
    const fs::path named(wide(name));
    if (name.find_first_of("/\\:") != std::string::npos) return found(named);
    const wchar_t* path = ::_wgetenv(L"PATH");
    if (!path) return std::nullopt;
    const std::wstring dirs = path;
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(L';', begin);
        if (end == std::wstring::npos) end = dirs.size();
        const std::wstring dir = dirs.substr(begin, end - begin);
        if (!dir.empty())
            if (auto program = found(fs::path(dir) / named)) return program;
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace kelvo
