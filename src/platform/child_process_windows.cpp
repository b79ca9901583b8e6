// Child processes with pipes on Windows: CreateProcessW with two anonymous pipes.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/wide_text.h"

namespace ov {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE to_host = nullptr;
  HANDLE from_host = nullptr;
  std::optional<int> status;
};

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void close_handle(HANDLE& handle) {
  if (handle != nullptr) {
    ::CloseHandle(handle);
    handle = nullptr;
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : impl_(new Impl) {
  // Pipes are created non-inheritable; only the child's ends are made inheritable, and only
  // for the moment of the start.
  HANDLE child_input = nullptr;
  HANDLE child_output = nullptr;
  HANDLE child_error = nullptr;
  const auto cleanup = [&] {
    close_handle(child_input);
    close_handle(child_output);
    close_handle(child_error);
  };
  try {
    if (!::CreatePipe(&child_input, &impl_->to_host, nullptr, 0))
      fail("CreatePipe");
    if (!::CreatePipe(&impl_->from_host, &child_output, nullptr, 0))
      fail("CreatePipe");
    const HANDLE self = ::GetCurrentProcess();
    if (options.discard_errors) {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      child_error = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
      if (child_error == INVALID_HANDLE_VALUE)
        child_error = nullptr;
    } else {
      const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
      if (error != nullptr && error != INVALID_HANDLE_VALUE &&
          !::DuplicateHandle(self, error, self, &child_error, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        child_error = nullptr;
      }
    }
    ::SetHandleInformation(child_input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(child_output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    const std::wstring application = wide_text(program);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring command_line = wide_text(windows_command_line(argv));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = child_error;
    PROCESS_INFORMATION info{};
    const DWORD flags = options.no_window ? CREATE_NO_WINDOW : 0;
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          nullptr, nullptr, &startup, &info)) {
      fail("CreateProcessW");
    }
    ::CloseHandle(info.hThread);
    impl_->process = info.hProcess;
  } catch (...) {
    cleanup();
    close_handle(impl_->to_host);
    close_handle(impl_->from_host);
    delete impl_;
    throw;
  }
  cleanup();
}

ChildProcess::~ChildProcess() {
  close_input();
  close_handle(impl_->from_host);
  if (!impl_->status) {
    kill();
    wait(5.0);
  }
  close_handle(impl_->process);
  delete impl_;
}

bool ChildProcess::write(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::size_t left = bytes.size() - sent;
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
    if (impl_->to_host == nullptr ||
        !::WriteFile(impl_->to_host, bytes.data() + sent, chunk, &wrote, nullptr)) {
      return false;
    }
    sent += wrote;
  }
  return true;
}

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(size < 0x40000000 ? size : 0x40000000);
  if (!::ReadFile(impl_->from_host, buffer, chunk, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE)
      return 0;
    fail("read from the host");
  }
  return got;
}

void ChildProcess::close_input() {
  close_handle(impl_->to_host);
}

void ChildProcess::close_output() {
  close_handle(impl_->from_host);
}

std::optional<int> ChildProcess::wait(double timeout_sec) {
  if (impl_->status)
    return impl_->status;
  const double ms = timeout_sec <= 0 ? 0.0 : timeout_sec * 1000.0;
  const DWORD timeout = ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (::WaitForSingleObject(impl_->process, timeout) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code))
    return std::nullopt;
  impl_->status = static_cast<int>(code);
  return impl_->status;
}

void ChildProcess::kill() {
  if (!impl_->status && impl_->process != nullptr)
    ::TerminateProcess(impl_->process, 1);
}

int ChildProcess::pid() const {
  return static_cast<int>(::GetProcessId(impl_->process));
}

}  // namespace ov
