/*
 * Drives one end of a terminal as a scripted client: it sends bytes, optionally paced, and
 * collects the reply. Reads end on a marker, a byte count or a silence, and return what has
 * arrived instead of throwing, while a failed open or write throws. All methods share the one
 * descriptor that the constructor opens and the destructor closes.
 */
#include "pty_talker.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelvo::testing {

namespace {

// The termios speed constants need not equal the rates they stand for, so the number is mapped and
// an unlisted rate throws.
speed_t speed_of(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 921600:
            return B921600;
        default:
            throw std::runtime_error("no such rate " + std::to_string(baud));
    }
}

}  // namespace

PtyTalker::PtyTalker(const std::string& path, int baud) {
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, speed_of(baud));
    ::tcsetattr(fd_, TCSANOW, &tio);
}

PtyTalker::~PtyTalker() {
    if (fd_ >= 0) ::close(fd_);
}

void PtyTalker::purge() {
    ::tcflush(fd_, TCIOFLUSH);
}

void PtyTalker::write(const std::string& bytes, double char_delay) {
    if (char_delay <= 0) {
        size_t done = 0;
        // The terminal may take only part of the bytes, so the rest is sent from where the last
        // write stopped.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
        return;
    }
    for (char c : bytes) {
        if (::write(fd_, &c, 1) != 1) throw std::runtime_error("write failed");
        std::this_thread::sleep_for(std::chrono::duration<double>(char_delay));
    }
}

// An empty marker means reading until silence. The timeout starts again after each chunk, so a
// steady stream can last far longer than the silence. Bytes that arrived behind the marker in the
// same chunk are returned too.
std::string PtyTalker::read_until(const std::string& until, double silence) {
    std::string out;
    for (;;) {
        // Searching all collected text finds a marker split over two reads.
        if (!until.empty() && out.find(until) != std::string::npos) return out;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(silence * 1000)) <= 0 || !(p.revents & POLLIN))
            return out;
        char buf[8192];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string PtyTalker::read_exact(size_t n, double silence) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(silence * 1000)) <= 0 || !(p.revents & POLLIN)) break;
        char buf[8192];
        // Asking for no more than is missing leaves later bytes for the next call: for n = 10000,
        // a full first read of 8192 leaves at most 1808 to request.
        ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string PtyTalker::exchange(const std::string& command, const std::string& until,
                                double silence, double char_delay) {
    // Old input is dropped first, so a late reply to an earlier command cannot supply the marker.
    purge();
    write(command, char_delay);
    return read_until(until, silence);
}

bool PtyTalker::hung_up() {
    // The zero timeout below makes this a check that does not wait.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
        char c;
        return ::read(fd_, &c, 1) < 0 && errno == EIO;
    }
    return false;
}

}  // namespace kelvo::testing
