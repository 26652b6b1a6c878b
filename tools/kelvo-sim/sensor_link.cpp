#include "sensor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvo::sim {

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SensorLink::SensorLink(Sensor& sensor, std::mutex& world_mutex, double bytes_per_second)
    : sensor_(sensor), world_mutex_(world_mutex), bytes_per_second_(bytes_per_second) {
    char name[256] = {};
    termios tio{};
    cfmakeraw(&tio);
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    if (::openpty(&master_, &slave_, name, &tio, nullptr) != 0)
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    path_ = name;
    // The simulator keeps the terminal end open too: the line settings survive the
    // application closing and reopening the port, and the master never sees a hang-up.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

SensorLink::~SensorLink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

void SensorLink::send(const std::string& bytes, double delay) {
    std::lock_guard lock(out_mutex_);
    double now = monotonic_now();
    double due = std::max(now + delay, last_due_);
    last_due_ = due;
    out_.push_back({due, bytes});
}

void SensorLink::purge() {
    {
        std::lock_guard lock(out_mutex_);
        out_.clear();
    }
    ::tcflush(slave_, TCIOFLUSH);
}

void SensorLink::drain(double timeout) {
    double end = monotonic_now() + timeout;
    while (monotonic_now() < end) {
        bool queued;
        {
            std::lock_guard lock(out_mutex_);
            queued = !out_.empty();
        }
        int unread = 0;
        if (::ioctl(slave_, FIONREAD, &unread) != 0) unread = 0;
        if (!queued && unread == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SensorLink::write_due(double now) {
    std::lock_guard lock(out_mutex_);
    if (bytes_per_second_ > 0) {
        // A token bucket: the line carries bytes_per_second on average. The bucket holds 20 ms
        // of line time, so a late wake-up of this thread does not lose throughput.
        double burst = std::max(64.0, bytes_per_second_ * 0.02);
        tokens_ = std::min(burst, tokens_ + (now - last_refill_) * bytes_per_second_);
        last_refill_ = now;
    }
    while (!out_.empty() && out_.front().due <= now) {
        Segment& seg = out_.front();
        size_t allowed = seg.bytes.size();
        if (bytes_per_second_ > 0) {
            if (tokens_ < 1.0) return;
            allowed = std::min(allowed, static_cast<size_t>(tokens_));
        }
        ssize_t n = ::write(master_, seg.bytes.data(), allowed);
        if (n <= 0) return;  // the terminal's buffer is full: try again later
        if (bytes_per_second_ > 0) tokens_ -= static_cast<double>(n);
        seg.bytes.erase(0, static_cast<size_t>(n));
        if (seg.bytes.empty()) out_.pop_front();
    }
}

void SensorLink::run() {
    char buf[4096];
    double last_tick = 0.0;
    while (!stop_) {
        // Wake often enough for pacing and for replies that are due; otherwise every 20 ms
        // (time-outs and events inside the sensors are coarser than that).
        int timeout_ms = 20;
        bool want_write = false;
        {
            std::lock_guard lock(out_mutex_);
            if (!out_.empty()) {
                double wait = out_.front().due - monotonic_now();
                want_write = wait <= 0;
                if (want_write)
                    timeout_ms = bytes_per_second_ > 0 ? 1 : 20;
                else
                    timeout_ms = std::min(20, static_cast<int>(wait * 1000) + 1);
            }
        }
        pollfd p{master_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, timeout_ms);
        double now = wall_now();
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(world_mutex_);
                if (!detached_) sensor_.input(std::string(buf, static_cast<size_t>(n)), now);
            }
        }
        if (now - last_tick >= 0.01) {
            last_tick = now;
            std::lock_guard lock(world_mutex_);
            if (!detached_) sensor_.tick(now);
        }
        write_due(monotonic_now());
    }
}

}  // namespace kelvo::sim
