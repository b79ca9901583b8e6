// Child processes with pipes on Windows: CreateProcessW with two anonymous pipes.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

// The job every child is put in. Its only handle is this process's and is never closed: when
// the process ends, however it ends, the system closes it and the job kills its processes.
// Null when no job can be made.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr)
      return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      ::CloseHandle(made);
      return HANDLE(nullptr);
    }
    return made;
  }();
  return job;
}

}  // namespace

void end_children() {
  if (const HANDLE job = children_job())
    ::TerminateJobObject(job, 1);
}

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
    // Started suspended, so that it is in the job before it can start processes of its own.
    const DWORD flags = (options.no_window ? CREATE_NO_WINDOW : 0) | CREATE_SUSPENDED;
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          nullptr, nullptr, &startup, &info)) {
      fail("CreateProcessW");
    }
    impl_->process = info.hProcess;
    // Where the system refuses the job (an old system whose jobs do not nest), the child runs
    // unbound rather than not at all.
    if (const HANDLE job = children_job())
      ::AssignProcessToJobObject(job, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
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

namespace {

bool write_all(HANDLE pipe, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t left = size - sent;
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
    if (pipe == nullptr || !::WriteFile(pipe, data + sent, chunk, &wrote, nullptr))
      return false;
    sent += wrote;
  }
  return true;
}

}  // namespace

ChildProcess::Written ChildProcess::write_within(const std::string& bytes, double timeout_sec) {
  if (impl_->to_host == nullptr)
    return Written::failed;
  // An anonymous pipe's write cannot wait with a limit: a thread of its own writes, and a
  // child that takes nothing within the limit is ended, which fails the write and ends the
  // thread.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool ok = false;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread writer([pipe = impl_->to_host, &bytes, outcome] {
    const bool ok = write_all(pipe, bytes.data(), bytes.size());
    const std::lock_guard lock(outcome->mutex);
    outcome->ok = ok;
    outcome->done = true;
    outcome->done_changed.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(outcome->mutex);
    finished = outcome->done_changed.wait_for(
        lock, std::chrono::duration<double>(timeout_sec < 0 ? 0 : timeout_sec),
        [&] { return outcome->done; });
  }
  if (!finished) {
    kill();
    wait(5.0);
  }
  writer.join();
  if (!finished)
    return Written::timed_out;
  return outcome->ok ? Written::all : Written::failed;
}

bool ChildProcess::write(const std::string& bytes) {
  return write_all(impl_->to_host, bytes.data(), bytes.size());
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
