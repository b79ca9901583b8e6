// Child processes on Windows: CreateProcessW with overlapped pipes and one wait loop.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/process.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) { reset(handle); }
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr)
      ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// UTF-8 to UTF-16; nothing for invalid UTF-8 or an embedded NUL, which no command line holds.
std::optional<std::wstring> wide(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    return std::nullopt;
  return exact_wide_text(text);
}

std::wstring environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0)
    return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(L';', start), list.size());
    std::wstring item = list.substr(start, end - start);
    item.erase(std::remove(item.begin(), item.end(), L'"'), item.end());
    if (!item.empty())
      items.push_back(item);
    start = end + 1;
  }
  return items;
}

bool has_directory(const std::wstring& name) {
  return name.find_first_of(L"\\/:") != std::wstring::npos;
}

// The extension of the last path component in lower case, with its dot; empty when none.
std::wstring extension(const std::wstring& path) {
  const std::size_t dot = path.rfind(L'.');
  const std::size_t separator = path.find_last_of(L"\\/:");
  if (dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator))
    return {};
  std::wstring ext = path.substr(dot);
  for (wchar_t& c : ext)
    c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  return ext;
}

// CreateProcessW hands batch files to the command interpreter, which splits its command line
// by rules of its own: only programs are run.
bool runs_directly(const std::wstring& path) {
  const std::wstring ext = extension(path);
  return ext == L".exe" || ext == L".com";
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare name on PATH: as it is when it has an extension, then with each program extension
// of PATHEXT. The current folder is not searched. Empty when not found.
std::wstring find_on_path(const std::wstring& name) {
  std::vector<std::wstring> suffixes;
  if (!extension(name).empty())
    suffixes.emplace_back();
  std::wstring extensions = environment(L"PATHEXT");
  if (extensions.empty())
    extensions = L".COM;.EXE";
  for (const std::wstring& ext : split(extensions)) {
    if (runs_directly(ext))
      suffixes.push_back(ext);
  }
  for (std::wstring folder : split(environment(L"PATH"))) {
    if (folder.back() != L'\\' && folder.back() != L'/')
      folder += L'\\';
    for (const std::wstring& suffix : suffixes) {
      const std::wstring candidate = folder + name + suffix;
      if (runs_directly(candidate) && is_file(candidate))
        return candidate;
    }
  }
  return {};
}

// A pipe whose parent end reads overlapped (so that one loop waits on both streams and the
// time limit) and whose child end is inheritable.
bool make_output_pipe(Handle& parent_read, Handle& child_write) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\ov-process-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial++);
  parent_read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
  if (!parent_read)
    return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  child_write.reset(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  return static_cast<bool>(child_write);
}

struct Stream {
  Handle pipe;
  Handle event;
  OVERLAPPED overlapped{};
  std::string* sink = nullptr;
  bool open = true;
  bool pending = false;
  char buffer[65536];

  // Starts the next read; a pipe whose writers are all gone is closed.
  void start_read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    if (::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
    } else {
      open = false;
    }
  }
  // Takes the bytes of the read whose event fired, then starts the next one.
  void finish_read() {
    pending = false;
    DWORD got = 0;
    if (!::GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) {
      open = false;
      return;
    }
    sink->append(buffer, got);
    start_read();
  }
  // Abandons a read in flight; its buffer is not released before the system lets go of it.
  void cancel() {
    if (!pending)
      return;
    DWORD got = 0;
    ::CancelIoEx(pipe.get(), &overlapped);
    ::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE);
    pending = false;
  }
};

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit) {
  ProcessResult result;
  if (argv.empty() || argv[0].find('"') != std::string::npos)
    return result;
  const std::optional<std::wstring> name = wide(argv[0]);
  const std::optional<std::wstring> command_line = wide(windows_command_line(argv));
  if (!name || name->empty() || !command_line)
    return result;
  const std::wstring program = has_directory(*name) ? *name : find_on_path(*name);
  if (program.empty() || !runs_directly(program))
    return result;

  Stream streams[2];
  Handle out_write, err_write;
  if (!make_output_pipe(streams[0].pipe, out_write) ||
      !make_output_pipe(streams[1].pipe, err_write)) {
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (!input)
    return result;

  // Only the three standard handles pass to the child.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    return result;
  HANDLE inherited[3] = {input.get(), out_write.get(), err_write.get()};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = list;
  std::wstring line = *command_line;
  PROCESS_INFORMATION info{};
  const bool created = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                   inherited, sizeof inherited, nullptr, nullptr) &&
                       ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(list);
  input.reset();
  out_write.reset();
  err_write.reset();
  if (!created)
    return result;
  Handle process(info.hProcess);
  ::CloseHandle(info.hThread);
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string* sinks[2] = {&result.out, &result.err};
  for (int i = 0; i < 2; ++i) {
    streams[i].sink = sinks[i];
    streams[i].event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (streams[i].event)
      streams[i].start_read();
    else
      streams[i].open = false;
  }
  // Both streams to their end, then the exit, all within the time limit.
  while (true) {
    HANDLE waits[2];
    Stream* waiting[2];
    DWORD count = 0;
    for (Stream& stream : streams) {
      if (stream.open) {
        waiting[count] = &stream;
        waits[count++] = stream.event.get();
      }
    }
    if (count == 0)
      waits[count++] = process.get();
    const DWORD left = milliseconds_until(deadline);
    const DWORD fired = ::WaitForMultipleObjects(count, waits, FALSE, left);
    if (fired == WAIT_TIMEOUT) {
      if (left == 0) {
        result.timed_out = true;
        break;
      }
      continue;
    }
    if (fired >= WAIT_OBJECT_0 + count)
      break;
    if (waits[0] == process.get())
      break;
    waiting[fired - WAIT_OBJECT_0]->finish_read();
  }
  for (Stream& stream : streams)
    stream.cancel();
  if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
    result.timed_out = true;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD code = 0;
  if (!result.timed_out && ::GetExitCodeProcess(process.get(), &code))
    result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace ov
