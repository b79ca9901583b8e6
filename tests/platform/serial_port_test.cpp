// The serial-port facility on a real pseudo-terminal pair: raw bytes both ways, the read time
// limit, and the operating system's errors once the device end is gone.
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/serial_port.h"

namespace ov {
namespace {

std::string read_all(PseudoTerminal& device, std::size_t want) {
  std::string got;
  char buffer[256];
  while (got.size() < want) {
    const auto n = device.read(buffer, sizeof buffer, 2.0);
    if (n == 0)
      break;
    got.append(buffer, n);
  }
  return got;
}

std::string read_all(SerialPort& port, std::size_t want) {
  std::string got;
  char buffer[256];
  while (got.size() < want) {
    const auto n = port.read(buffer, sizeof buffer, 2.0);
    if (n == 0)
      break;
    got.append(buffer, n);
  }
  return got;
}

int error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(SerialPort, PassesBytesRawBothWays) {
  PseudoTerminal device;
  SerialPort port(device.port_name(), 115200);
  EXPECT_TRUE(port.is_open());
  // Carriage returns, control characters and bytes above 127 arrive as they were sent.
  const std::string bytes("ID\r\n\x03\x00\x7f\xff\x11\x13 end\n", 15);
  port.write(bytes);
  EXPECT_EQ(read_all(device, bytes.size()), bytes);
  device.write(bytes);
  EXPECT_EQ(read_all(port, bytes.size()), bytes);
}

TEST(SerialPort, AReadWaitsAtMostItsTimeLimit) {
  PseudoTerminal device;
  SerialPort port(device.port_name(), 9600);
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.read(buffer, sizeof buffer, 0.2), 0u);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited.count(), 0.15);
  EXPECT_LT(waited.count(), 5.0);
}

TEST(SerialPort, APulledCableIsAnInputOutputError) {
  PseudoTerminal device;
  SerialPort port(device.port_name(), 115200);
  device.write("half a li");
  device.close_device();
  char buffer[64];
  // What arrived before the pull may still be read; then the port fails.
  int error = 0;
  for (int i = 0; i < 3 && error == 0; ++i)
    error = error_of([&] { port.read(buffer, sizeof buffer, 1.0); });
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(error_of([&] { port.write("MEAS\n"); }), EIO);
}

TEST(SerialPort, OpeningAndUsingAPortThatIsNotThereFail) {
  EXPECT_EQ(error_of([] { SerialPort("/dev/ov-no-such-port", 115200); }), ENOENT);
  EXPECT_EQ(error_of([] { SerialPort("/dev/null", 115200); }), ENOTTY);
  PseudoTerminal device;
  EXPECT_EQ(error_of([&] { SerialPort(device.port_name(), 12345); }), EINVAL);
  SerialPort port(device.port_name(), 115200);
  port.close();
  port.close();
  char buffer[4];
  EXPECT_EQ(error_of([&] { port.read(buffer, sizeof buffer, 0.1); }), EBADF);
  EXPECT_EQ(error_of([&] { port.write("x"); }), EBADF);
}

TEST(SerialPort, ListingAsksTheSystem) {
  // The machine may have no USB serial port; listing still answers.
  for (const auto& port : list_serial_ports())
    EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
}

}  // namespace
}  // namespace ov
