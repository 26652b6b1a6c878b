#include "sensor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
    // A new port runs at 9600 baud, as a freshly enumerated one does, until the
    // application sets its rate.
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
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

int SensorLink::line_rate() const {
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) return 0;
    switch (cfgetospeed(&tio)) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B500000:
            return 500000;
        case B921600:
            return 921600;
        case B1000000:
            return 1000000;
        case B2000000:
            return 2000000;
        case B3000000:
            return 3000000;
        default:
            return 0;
    }
}

bool SensorLink::opened_elsewhere() const {
    // Who has the terminal open: every other process's file descriptors that lead to it.
    std::error_code ec;
    std::string self = std::to_string(::getpid());
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = proc.path().filename().string();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            auto target = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && target == path_) return true;
        }
    }
    return false;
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
        // Paced: what the application wrote waits in the terminal and reaches the sensor at
        // the line rate (the bucket holds 2 ms of line time).
        size_t max_read = sizeof buf;
        bool may_read = true;
        if (bytes_per_second_ > 0) {
            double t = monotonic_now();
            double burst = std::max(8.0, bytes_per_second_ * 0.002);
            in_tokens_ = std::min(burst, in_tokens_ + (t - in_refill_) * bytes_per_second_);
            in_refill_ = t;
            if (in_tokens_ < 1.0) {
                may_read = false;
                timeout_ms = 1;
            } else {
                max_read = std::min(max_read, static_cast<size_t>(in_tokens_));
            }
        }
        short events = static_cast<short>((may_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
        pollfd p{master_, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        double now = wall_now();
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buf, max_read);
            if (n > 0 && bytes_per_second_ > 0) in_tokens_ -= static_cast<double>(n);
            if (n > 0) {
                int rate = line_rate();
                std::lock_guard lock(world_mutex_);
                if (!detached_) {
                    sensor_.set_line_rate(rate);
                    sensor_.input(std::string(buf, static_cast<size_t>(n)), now);
                }
            }
        }
        if (now - last_tick >= 0.01) {
            last_tick = now;
            int rate = line_rate();
            std::lock_guard lock(world_mutex_);
            if (!detached_) {
                sensor_.set_line_rate(rate);
                sensor_.tick(now);
            }
        }
        write_due(monotonic_now());
    }
}

}  // namespace kelvo::sim
