#pragma once
// A FileSystem that makes one chosen step fail with an I/O error for files whose name contains
// a given text, and passes everything else to the platform's calls. Tests run as root, so file
// modes cannot make a write fail; this can.
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "core/file_system.h"

namespace kelvo::testing {

class FailingFileSystem : public FileSystem {
  public:
    enum class Step { none, create, write, sync, close, replace, sync_folder, read };

    // times: how many matching calls of step fail (then they succeed); negative: all of them.
    FailingFileSystem(Step step, std::string name_part, int times = -1)
        : step_(step), part_(std::move(name_part)), left_(times) {}

    int failures() const { return failures_; }
    // The step fails again from now on (times as in the constructor).
    void arm(Step step, int times = -1) {
        std::lock_guard hold(mutex_);
        step_ = step;
        left_ = times;
    }

    std::error_code create_temp(const std::filesystem::path& target, bool owner_only,
                                Handle& handle, std::filesystem::path& temp) override {
        if (fails(Step::create, target)) return eio();
        const auto error = real().create_temp(target, owner_only, handle, temp);
        if (!error && matches(target)) {
            std::lock_guard hold(mutex_);
            handles_.insert(handle);
        }
        return error;
    }
    std::error_code write(Handle handle, std::string_view data) override {
        return fails(Step::write, handle) ? eio() : real().write(handle, data);
    }
    std::error_code sync(Handle handle) override {
        return fails(Step::sync, handle) ? eio() : real().sync(handle);
    }
    std::error_code close(Handle handle) override {
        const bool fail = fails(Step::close, handle);
        {
            std::lock_guard hold(mutex_);
            handles_.erase(handle);
        }
        const auto error = real().close(handle);  // released either way, as the system does
        return fail ? eio() : error;
    }
    std::error_code replace(const std::filesystem::path& from,
                            const std::filesystem::path& to) override {
        return fails(Step::replace, to) ? eio() : real().replace(from, to);
    }
    std::error_code sync_folder(const std::filesystem::path& folder) override {
        // The folder of a matching file: the last replace named it.
        std::filesystem::path last;
        {
            std::lock_guard hold(mutex_);
            last = last_replaced_;
        }
        return fails(Step::sync_folder, last) ? eio() : real().sync_folder(folder);
    }
    std::error_code remove(const std::filesystem::path& path) override {
        return real().remove(path);
    }
    std::error_code read(const std::filesystem::path& path, std::string& content) override {
        return fails(Step::read, path) ? eio() : real().read(path, content);
    }

  private:
    static FileSystem& real() { return system_file_system(); }
    static std::error_code eio() { return std::make_error_code(std::errc::io_error); }

    bool matches(const std::filesystem::path& path) const {
        return path.filename().string().find(part_) != std::string::npos;
    }
    bool fails(Step step, const std::filesystem::path& path) {
        if (step == Step::replace) {
            std::lock_guard hold(mutex_);
            last_replaced_ = path;
        }
        return matches(path) && take(step);
    }
    bool fails(Step step, Handle handle) {
        {
            std::lock_guard hold(mutex_);
            if (!handles_.count(handle)) return false;
        }
        return take(step);
    }
    bool take(Step step) {
        std::lock_guard hold(mutex_);
        if (step != step_ || left_ == 0) return false;
        if (left_ > 0) --left_;
        ++failures_;
        return true;
    }

    std::mutex mutex_;
    Step step_;
    std::string part_;
    int left_;
    std::atomic<int> failures_{0};
    std::set<Handle> handles_;
    std::filesystem::path last_replaced_;
};

}  // namespace kelvo::testing
