#pragma once
// A system serial port (a USB serial device or a pseudo-terminal) opened exclusively and
// driven synchronously: Asio's serial_port for opening and line settings, the POSIX
// descriptor for counting waiting bytes, bounded waits and purging.
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

namespace kelvo {

class SerialPortError;

// The failure of opening `name` with the errno `error`, by kind, with a hint a Linux user
// can act on for a refused permission and a held port.
SerialPortError serial_open_error(const std::string& name, int error);

// Opens `name` on `port` at `baud`, 8 data bits, no parity, 1 stop bit, no flow control,
// raw. Exclusive: another program (or another link of ours) holding the port makes this
// fail with SerialPortFault::busy; a missing port and a refused permission are told apart.
void open_system_port(asio::serial_port& port, const std::string& name, int baud);
// Closes a port opened by open_system_port, leaving the device open to others again. Closing
// alone keeps the exclusive mode on a terminal that another opener keeps alive (a
// pseudo-terminal, a port also held elsewhere), and every later open but root's, our own next
// one included, would then fail as busy.
void close_system_port(asio::serial_port& port) noexcept;

class SystemPort {
  public:
    SystemPort();
    ~SystemPort();
    SystemPort(const SystemPort&) = delete;
    SystemPort& operator=(const SystemPort&) = delete;

    void open(const std::string& name, int baud);
    void close() noexcept;
    bool is_open() const;
    const std::string& name() const { return name_; }

    // Number of received bytes waiting to be read.
    std::size_t waiting();
    // Reads exactly the bytes waiting (possibly none), never blocking.
    std::string read_waiting();
    // Reads up to `count` of the bytes waiting, never blocking.
    std::string read(std::size_t count);
    void set_baud(int baud);
    // Writes all of bytes. A device that accepts nothing for `stall_seconds` (scaled time)
    // fails with SerialPortFault::io; a stop request ends the wait with ThreadStop.
    void write(const std::string& bytes, double stall_seconds = 5.0);
    // Discards pending input and output.
    void purge();
    // Blocks up to `seconds` (real time) until received bytes are waiting. A device that
    // has gone (hang-up) fails with SerialPortFault::io.
    void wait_readable(double seconds);

  private:
    int fd() const;

    asio::io_context io_;
    std::unique_ptr<asio::serial_port> port_;
    std::string name_;
};

}  // namespace kelvo
