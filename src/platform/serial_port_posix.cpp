// Serial ports on macOS and Linux: device files set up with termios.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/serial_port.h"

namespace ov {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

speed_t speed_of(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      fail(EINVAL, "serial speed " + std::to_string(baud) + " is not supported");
  }
}

bool has_prefix(const std::string& name, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return name.rfind(p, 0) == 0; });
}

}  // namespace

std::vector<std::string> list_serial_ports() {
#ifdef __APPLE__
  const std::vector<std::string> prefixes = {"cu.usbmodem", "cu.usbserial"};
#else
  const std::vector<std::string> prefixes = {"ttyUSB", "ttyACM"};
#endif
  std::vector<std::string> ports;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const auto name = entry.path().filename().string();
    if (has_prefix(name, prefixes))
      ports.push_back(entry.path().string());
  }
  if (error)
    throw std::system_error(error, "cannot list /dev");
  std::sort(ports.begin(), ports.end());
  return ports;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads at most `size` bytes from `fd`, waiting at most `timeout_sec` for the first.
std::size_t read_within(int fd, const std::string& name, char* buffer, std::size_t size,
                        double timeout_sec) {
  if (fd < 0)
    fail(EBADF, "read from " + name);
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeout_sec));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
    if (ready < 0 && errno != EINTR)
      fail(errno, "wait on " + name);
    if (ready <= 0) {
      if (left <= 0)
        return 0;
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0)
      fail(EIO, "read from " + name);
    const ssize_t got = ::read(fd, buffer, size);
    if (got > 0)
      return static_cast<std::size_t>(got);
    // A tty whose other end has hung up reads 0 bytes (or fails with EIO).
    if (got == 0 && (p.revents & POLLHUP) != 0)
      fail(EIO, "read from " + name);
    if (got < 0 && errno != EAGAIN && errno != EINTR)
      fail(errno, "read from " + name);
    if (left <= 0)
      return 0;
  }
}

void write_all(int fd, const std::string& name, std::string_view bytes) {
  if (fd < 0)
    fail(EBADF, "write to " + name);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0)
        fail(ETIMEDOUT, "write to " + name);
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        fail(EIO, "write to " + name);
      continue;
    }
    fail(wrote < 0 ? errno : EIO, "write to " + name);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

struct SerialPort::Impl {
  int fd = -1;
};

SerialPort::SerialPort(const std::string& name, int baud)
    : name_(name), impl_(std::make_unique<Impl>()) {
  const speed_t speed = speed_of(baud);
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    fail(errno, "cannot open " + name);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, "cannot set up " + name);
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, "cannot set up " + name);
  }
  ::tcflush(fd, TCIOFLUSH);
  impl_->fd = fd;
}

SerialPort::~SerialPort() {
  close();
}

bool SerialPort::is_open() const {
  return impl_->fd >= 0;
}

std::size_t SerialPort::read(char* buffer, std::size_t size, double timeout_sec) {
  return read_within(impl_->fd, name_, buffer, size, timeout_sec);
}

void SerialPort::write(std::string_view bytes) {
  write_all(impl_->fd, name_, bytes);
}

void SerialPort::close() {
  if (impl_)
    close_fd(impl_->fd);
}

struct PseudoTerminal::Impl {
  int fd = -1;
};

PseudoTerminal::PseudoTerminal() : impl_(std::make_unique<Impl>()) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    fail(errno, "cannot make a pseudo-terminal");
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, "cannot make a pseudo-terminal");
  }
  {
    // ptsname answers in a buffer shared by the process.
    static std::mutex shared;
    const std::lock_guard guard(shared);
    const char* name = ::ptsname(fd);
    if (name == nullptr) {
      const int error = errno;
      ::close(fd);
      fail(error, "cannot make a pseudo-terminal");
    }
    port_name_ = name;
  }
  // The device end passes bytes as they are, as a device's wire does.
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  impl_->fd = fd;
}

PseudoTerminal::~PseudoTerminal() {
  close_device();
}

bool PseudoTerminal::device_open() const {
  return impl_->fd >= 0;
}

std::size_t PseudoTerminal::read(char* buffer, std::size_t size, double timeout_sec) {
  return read_within(impl_->fd, "the device end of " + port_name_, buffer, size, timeout_sec);
}

void PseudoTerminal::write(std::string_view bytes) {
  write_all(impl_->fd, "the device end of " + port_name_, bytes);
}

void PseudoTerminal::close_device() {
  if (impl_)
    close_fd(impl_->fd);
}

}  // namespace ov
