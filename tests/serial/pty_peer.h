#pragma once
// The far end of a pseudo-terminal, standing in for a sensor: the link under test opens
// path(); the test reads what the link sent and scripts replies, optionally from a
// background thread that waits for a command first.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::testing {

class PtyPeer {
  public:
    using Script = std::vector<std::pair<double, std::string>>;  // pause (s), then bytes

    PtyPeer() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        path_ = name;
        termios ios{};
        ::tcgetattr(slave_, &ios);
        ::cfmakeraw(&ios);
        ::tcsetattr(slave_, TCSANOW, &ios);  // no echo of stale input before the link opens
    }
    ~PtyPeer() {
        join();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }

    // Whether the terminal is in exclusive mode: then every open but root's fails as busy.
    bool exclusive() const {
        int on = 0;
        if (::ioctl(slave_, TIOCGEXCL, &on) != 0) throw std::runtime_error("TIOCGEXCL failed");
        return on != 0;
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (put <= 0) throw std::runtime_error("pty write failed");
            done += static_cast<std::size_t>(put);
        }
    }

    // What the link sent, until `expected` appears (empty: anything) or `seconds` pass.
    std::string read_until(const std::string& expected, double seconds = 2.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!expected.empty() && received_.find(expected) != std::string::npos) break;
            if (expected.empty() && !received_.empty()) break;
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN)) {
                char buffer[512];
                const ssize_t got = ::read(master_, buffer, sizeof buffer);
                if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
            }
        }
        std::string out = std::move(received_);
        received_.clear();
        return out;
    }

    // Everything the link sent within `seconds`.
    std::string drain(double seconds = 0.05) { return read_until("\x01never\x02", seconds); }

    // In the background: waits for `trigger` from the link, then plays the script.
    void reply_after(std::string trigger, Script script) {
        join();
        worker_ = std::thread([this, trigger = std::move(trigger), script = std::move(script)] {
            triggered_ = read_until(trigger, 5.0);
            for (const auto& [pause, bytes] : script) {
                std::this_thread::sleep_for(std::chrono::duration<double>(pause));
                write(bytes);
            }
        });
    }

    // What the link sent up to and including the trigger of the last reply_after.
    std::string triggered() {
        join();
        return triggered_;
    }

    // The sensor vanishes: the link sees a hang-up.
    void hangup() {
        join();
        ::close(master_);
        master_ = -1;
    }

    void join() {
        if (worker_.joinable()) worker_.join();
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string received_;
    std::string triggered_;
    std::thread worker_;
};

}  // namespace kelvo::testing
