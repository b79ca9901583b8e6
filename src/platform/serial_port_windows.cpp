// Serial ports on Windows: COM ports from the registry, opened with CreateFile and set up
// with a DCB.
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/serial_port.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

[[noreturn]] void fail_serial(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

}  // namespace

std::vector<std::string> list_serial_ports() {
  HKEY key = nullptr;
  const LONG opened =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  std::vector<std::string> ports;
  // No serial port at all: the key does not exist.
  if (opened == ERROR_FILE_NOT_FOUND)
    return ports;
  if (opened != ERROR_SUCCESS)
    fail_serial(static_cast<DWORD>(opened), "cannot list the serial ports");
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = 256;
    wchar_t value[256];
    DWORD value_bytes = sizeof value;
    DWORD type = 0;
    const LONG got = ::RegEnumValueW(key, index, name, &name_size, nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &value_bytes);
    if (got == ERROR_NO_MORE_ITEMS)
      break;
    if (got != ERROR_SUCCESS || type != REG_SZ)
      continue;
    const std::size_t chars = value_bytes / sizeof(wchar_t);
    std::wstring port(value, chars);
    while (!port.empty() && port.back() == L'\0')
      port.pop_back();
    ports.push_back(utf8_text(port));
  }
  ::RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return ports;
}

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

SerialPort::SerialPort(const std::string& name, int baud)
    : name_(name), impl_(std::make_unique<Impl>()) {
  // COM10 and above are reached only through the device namespace.
  const std::wstring path = L"\\\\.\\" + wide_text(name);
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    fail_serial(::GetLastError(), "cannot open " + name);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    fail_serial(error, "cannot set up " + name);
  }
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(handle, &dcb)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    fail_serial(error, "cannot set up " + name);
  }
  ::PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  impl_->handle = handle;
}

SerialPort::~SerialPort() {
  close();
}

bool SerialPort::is_open() const {
  return impl_->handle != INVALID_HANDLE_VALUE;
}

std::size_t SerialPort::read(char* buffer, std::size_t size, double timeout_sec) {
  if (impl_->handle == INVALID_HANDLE_VALUE)
    fail_serial(ERROR_INVALID_HANDLE, "read from " + name_);
  // Return as soon as one byte has come, or when the time is up with none.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant =
      static_cast<DWORD>(std::clamp(timeout_sec * 1000.0, 1.0, 4.0e9));
  timeouts.WriteTotalTimeoutConstant = 2000;
  if (!::SetCommTimeouts(impl_->handle, &timeouts))
    fail_serial(::GetLastError(), "read from " + name_);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 65536));
  if (!::ReadFile(impl_->handle, buffer, want, &got, nullptr))
    fail_serial(::GetLastError(), "read from " + name_);
  return got;
}

void SerialPort::write(std::string_view bytes) {
  if (impl_->handle == INVALID_HANDLE_VALUE)
    fail_serial(ERROR_INVALID_HANDLE, "write to " + name_);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 65536));
    if (!::WriteFile(impl_->handle, bytes.data() + sent, want, &wrote, nullptr))
      fail_serial(::GetLastError(), "write to " + name_);
    if (wrote == 0)
      fail_serial(ERROR_WRITE_FAULT, "write to " + name_);
    sent += wrote;
  }
}

void SerialPort::close() {
  if (impl_ && impl_->handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(impl_->handle);
    impl_->handle = INVALID_HANDLE_VALUE;
  }
}

struct PseudoTerminal::Impl {};

PseudoTerminal::PseudoTerminal() {
  fail_serial(ERROR_NOT_SUPPORTED, "this system has no pseudo-terminals");
}

PseudoTerminal::~PseudoTerminal() = default;

bool PseudoTerminal::device_open() const {
  return false;
}

std::size_t PseudoTerminal::read(char* /*buffer*/, std::size_t /*size*/, double /*timeout_sec*/) {
  fail_serial(ERROR_NOT_SUPPORTED, "this system has no pseudo-terminals");
}

void PseudoTerminal::write(std::string_view /*bytes*/) {
  fail_serial(ERROR_NOT_SUPPORTED, "this system has no pseudo-terminals");
}

void PseudoTerminal::close_device() {}

}  // namespace ov
