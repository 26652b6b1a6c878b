/*
 * Opens a serial device exclusively in raw mode and moves bytes through it without blocking reads.
 * open_system_port prepares and locks the descriptor, then gives it to an asio port, which owns it
 * from then on; close_system_port undoes this. SystemPort holds such a port and works on its
 * descriptor with direct system calls, turning their failures into SerialPortError. Only write and
 * wait_readable wait, both by polling.
 */
#include "serial/system_port.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/serial_errors.h"

namespace kelvo {

SerialPortError serial_open_error(const std::string& name, int error) {
    const std::string base = "could not open port " + name + ": " + std::strerror(error);
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return SerialPortError(SerialPortFault::missing, base);
        case EACCES:
        case EPERM:
            return SerialPortError(
                SerialPortFault::permission,
                base +
                    " (on Linux, add your user to the dialout group: sudo usermod -aG dialout "
                    "$USER, then log in again)");
        case EBUSY:
        // flock reports a lock held elsewhere with this code, which means the same to the user as
        // EBUSY.
        case EWOULDBLOCK:
            return SerialPortError(
                SerialPortFault::busy,
                "could not open port " + name +
                    ": the port is in use by another program (on Linux, ModemManager or brltty "
                    "may hold it)");
        default:
            return SerialPortError(SerialPortFault::io, base);
    }
}

namespace {

SerialPortError io_error(const std::string& name, const std::string& what, int error) {
    return SerialPortError(SerialPortFault::io,
                           name + ": " + what + " failed: " + std::strerror(error));
}

}  // namespace

void open_system_port(asio::serial_port& port, const std::string& name, int baud) {
    // O_NOCTTY keeps the device from becoming the controlling terminal of the process, O_NONBLOCK
    // keeps open from waiting for a carrier signal, and O_CLOEXEC keeps the descriptor, and the
    // lock that goes with it, out of programs started later.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw serial_open_error(name, errno);
    // flock keeps out cooperating programs even for root, which TIOCEXCL does not stop.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno. Until the port takes over the descriptor,
        // each failure path has to close it by hand.
        const int error = errno;
        ::close(fd);
        throw serial_open_error(name, error == EWOULDBLOCK ? EBUSY : error);
    }
    ::ioctl(fd, TIOCEXCL);  // not every device supports it; the lock above still holds
    termios ios{};
    if (::tcgetattr(fd, &ios) != 0) {
        const int error = errno;
        ::close(fd);
        throw serial_open_error(name, error);
    }
    ::cfmakeraw(&ios);
    // CREAD enables the receiver; CLOCAL ignores the modem control lines, so a sensor that drives
    // no carrier signal can still be used.
    ios.c_cflag |= CREAD | CLOCAL;
    // VMIN 1 (from cfmakeraw): an empty non-blocking read is EAGAIN, never an end of file.
    if (::tcsetattr(fd, TCSANOW, &ios) != 0) {
        const int error = errno;
        ::close(fd);
        throw serial_open_error(name, error);
    }
    asio::error_code ec;
    // Ownership passes here: on success the port closes the descriptor, and closing it by hand as
    // well would be a double close. On failure it is still ours.
    port.assign(fd, ec);
    if (ec) {
        ::close(fd);
        throw SerialPortError(SerialPortFault::io,
                              "could not open port " + name + ": " + ec.message());
    }
    try {
        port.set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(baud)));
        port.set_option(asio::serial_port_base::character_size(8));
        port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none));
        port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one));
        port.set_option(
            asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none));
    } catch (const std::system_error& error) {
        // The port owns the descriptor by now, so cleanup goes through it, which also lifts the
        // exclusive mode set above.
        close_system_port(port);
        throw SerialPortError(SerialPortFault::config, "could not configure port " + name + " at " +
                                                           std::to_string(baud) +
                                                           " baud: " + error.what());
    }
}

void close_system_port(asio::serial_port& port) noexcept {
    if (!port.is_open()) return;
    ::ioctl(port.native_handle(), TIOCNXCL);
    // Errors are swallowed because this runs from a destructor and from noexcept code, where an
    // exception would end the program.
    asio::error_code ignored;
    port.close(ignored);
}

SystemPort::SystemPort() = default;

SystemPort::~SystemPort() {
    close();
}

void SystemPort::open(const std::string& name, int baud) {
    close();
    // Kept local until everything has succeeded: if open_system_port throws, port_ stays empty and
    // is_open() stays false.
    auto port = std::make_unique<asio::serial_port>(io_);
    open_system_port(*port, name, baud);
    port_ = std::move(port);
    name_ = name;
}

void SystemPort::close() noexcept {
    if (!port_) return;
    close_system_port(*port_);
    port_.reset();
}

bool SystemPort::is_open() const {
    return port_ && port_->is_open();
}

int SystemPort::fd() const {
    // The system calls below take their descriptor from here, so using a closed port gives an io
    // fault instead of a call on an invalid descriptor.
    if (!is_open()) throw SerialPortError(SerialPortFault::io, "port " + name_ + " is not open");
    return port_->native_handle();
}

std::size_t SystemPort::waiting() {
    int count = 0;
    if (::ioctl(fd(), FIONREAD, &count) != 0)
        throw io_error(name_, "counting waiting bytes", errno);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::string SystemPort::read_waiting() {
    return read(waiting());
}

void SystemPort::set_baud(int baud) {
    asio::error_code ec;
    // On a closed port nothing is set and ec stays clear, so the call returns without an error and
    // the rate is not remembered.
    if (is_open())
        port_->set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(baud)), ec);
    if (ec) {
        throw SerialPortError(SerialPortFault::config,
                              name_ + ": baud rate " + std::to_string(baud) + ": " + ec.message());
    }
}

std::string SystemPort::read(std::size_t count) {
    // Capped at what has already arrived, so the call does not wait: asking for 100 bytes with 12
    // waiting returns at most 12.
    count = std::min(count, waiting());
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd(), bytes.data() + done, count - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            break;  // fewer than counted (a purge raced us): return what came
        } else if (errno != EINTR) {
            throw io_error(name_, "read", errno);
        }
    }
    // Cuts off the zero filler when fewer bytes came than were counted: 12 counted and 8 read
    // leaves a string of 8.
    bytes.resize(done);
    return bytes;
}

void SystemPort::write(const std::string& bytes, double stall_seconds) {
    std::size_t done = 0;
    double last_progress = monotonic_seconds();
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd(), bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            // The stall limit counts from the last accepted byte, not from the start, so a long
            // write may take longer than stall_seconds as long as it advances.
            last_progress = monotonic_seconds();
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw io_error(name_, "write", errno);
        // Reached only when the device takes nothing more for now. A stop or a stall throws from
        // here with part of the bytes possibly already sent.
        ThreadCheckStop();
        if (monotonic_seconds() - last_progress > stall_seconds) {
            throw SerialPortError(SerialPortFault::io, name_ + ": write stalled");
        }
        // Waits at most 10 ms for room, so the stop and stall checks above come round again soon
        // even if the device never becomes writable.
        pollfd ready{fd(), POLLOUT, 0};
        ::poll(&ready, 1, 10);
        if (ready.revents & (POLLERR | POLLNVAL)) throw io_error(name_, "write", EIO);
    }
}

void SystemPort::purge() {
    // TCIOFLUSH discards both directions: received bytes not yet read and written bytes not yet
    // transmitted.
    if (::tcflush(fd(), TCIOFLUSH) != 0) throw io_error(name_, "purge", errno);
}

void SystemPort::wait_readable(double seconds) {
    // Rounded up so that a short wait does not become none: 0.0004 s gives 1 ms, where truncation
    // would give 0 and make a calling loop spin. Zero or negative only looks and returns.
    const int ms = seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000.0)) : 0;
    pollfd ready{fd(), POLLIN, 0};
    const int result = ::poll(&ready, 1, ms);
    // A signal ends the wait early without an error, so returning does not prove that bytes are
    // there or that the time is up.
    if (result < 0 && errno != EINTR) throw io_error(name_, "poll", errno);
    // A hang-up reported together with readable data is let through, so the last bytes can be read
    // before the disconnection is raised.
    if (result > 0 && !(ready.revents & POLLIN) &&
        (ready.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        throw SerialPortError(SerialPortFault::io, name_ + ": device disconnected");
    }
}

}  // namespace kelvo
