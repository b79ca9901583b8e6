// Serial ports: the ports the system lists, and one port opened raw, 8 data bits, no parity,
// one stop bit, at a given speed. A failure the operating system reports on a port (a port
// that cannot be opened, an input/output error once its cable is pulled) is a
// std::system_error, whatever speaks on the port; a refusal of the protocol spoken over it is
// that protocol's own error kind, so that the two are told apart by kind alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The serial ports of USB serial adapters and USB instruments, in the system's order: on
// Linux /dev/ttyUSB* and /dev/ttyACM*, on macOS /dev/cu.usbmodem* and /dev/cu.usbserial*, on
// Windows the COM ports the registry lists. Throws std::system_error when the system cannot
// be asked.
std::vector<std::string> list_serial_ports();

class SerialPort {
 public:
  // Opens `name` raw 8N1 at `baud` bits per second, with nothing echoed or translated.
  // Throws std::system_error when the port cannot be opened or set up.
  SerialPort(const std::string& name, int baud);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& name() const { return name_; }
  bool is_open() const;

  // Reads at most `size` bytes, waiting at most `timeout_sec` for the first; 0 when the time
  // passed with nothing. Throws std::system_error when the port fails (EIO for a pulled
  // cable; a port whose other end has gone counts as that too).
  std::size_t read(char* buffer, std::size_t size, double timeout_sec);
  // Writes all of `bytes`; throws std::system_error when the port fails.
  void write(std::string_view bytes);
  // Releases the port; reads and writes then fail with EBADF. Closing twice does nothing.
  void close();

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// A pseudo-terminal pair standing in for a device on a serial port: the port end is opened
// with SerialPort under port_name(), and this object is the device's end. Closing the device
// end is what pulling the cable does: the port end then fails with EIO. POSIX systems only;
// elsewhere making one throws std::system_error.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The port end's name, such as /dev/pts/7.
  const std::string& port_name() const { return port_name_; }
  bool device_open() const;
  // The device end, as SerialPort's read and write (the same errors).
  std::size_t read(char* buffer, std::size_t size, double timeout_sec);
  void write(std::string_view bytes);
  // Closes the device end: the cable is pulled. Closing twice does nothing.
  void close_device();

 private:
  struct Impl;
  std::string port_name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
