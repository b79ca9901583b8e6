// Child processes with pipes on macOS and Linux: fork, exec and two pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/child_process.h"

namespace ov {

namespace {

// The children that run, for end_children(). A child leaves the set in the same step that
// reaps it, so that its process id is never signalled after the system may reuse it.
std::mutex& running_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<pid_t>& running() {
  static std::set<pid_t> pids;
  return pids;
}

}  // namespace

void end_children() {
  const std::lock_guard lock(running_mutex());
  for (const pid_t pid : running())
    ::kill(pid, SIGKILL);
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int to_host = -1;
  int from_host = -1;
  std::optional<int> status;
};

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : impl_(new Impl) {
  int input[2];
  int output[2];
  // The child writes the errno of a failed exec here; a successful exec closes it empty.
  int exec_error[2];
  if (::pipe2(input, O_CLOEXEC) != 0)
    fail("pipe");
  if (::pipe2(output, O_CLOEXEC) != 0)
    fail("pipe");
  if (::pipe2(exec_error, O_CLOEXEC) != 0)
    fail("pipe");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the parent may run other threads.
#ifdef __linux__
    // Bound to this process: the child is killed when the parent ends. A parent that ended
    // before this line was reached has left the child to another: it ends at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      ::_exit(127);
#else
    (void)parent;
#endif
    // A host starts with the default SIGPIPE and no blocked signals, as a browser starts it,
    // whatever this process ignores or blocks.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    if (options.discard_errors) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0)
        ::dup2(null, 2);
    }
    ::execv(program.c_str(), argv.data());
    const int error = errno;
    (void)!::write(exec_error[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(exec_error[1]);
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_error[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(input[1]);
    ::close(output[0]);
    ::waitpid(pid, nullptr, 0);
    delete impl_;
    throw std::system_error(exec_errno, std::generic_category(), "cannot start " + program);
  }
  impl_->pid = pid;
  impl_->to_host = input[1];
  impl_->from_host = output[0];
  {
    const std::lock_guard lock(running_mutex());
    running().insert(pid);
  }
  // Writes wait in poll, so that a write can give up.
  ::fcntl(impl_->to_host, F_SETFL, ::fcntl(impl_->to_host, F_GETFL) | O_NONBLOCK);
  // A host that stops reading must not kill the client with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  close_input();
  close_output();
  if (!impl_->status) {
    kill();
    wait(5.0);
  }
  delete impl_;
}

ChildProcess::Written ChildProcess::write_within(const std::string& bytes, double timeout_sec) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (impl_->to_host < 0)
      return Written::failed;
    const ssize_t wrote = ::write(impl_->to_host, bytes.data() + sent, bytes.size() - sent);
    if (wrote >= 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Written::failed;
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill();
      wait(5.0);
      return Written::timed_out;
    }
    pollfd room{impl_->to_host, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
  }
  return Written::all;
}

bool ChildProcess::write(const std::string& bytes) {
  // Thirty years: no limit in practice.
  return write_within(bytes, 1e9) == Written::all;
}

std::size_t ChildProcess::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(impl_->from_host, buffer, size);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      fail("read from the host");
  }
}

void ChildProcess::close_input() {
  if (impl_->to_host >= 0) {
    ::close(impl_->to_host);
    impl_->to_host = -1;
  }
}

void ChildProcess::close_output() {
  if (impl_->from_host >= 0) {
    ::close(impl_->from_host);
    impl_->from_host = -1;
  }
}

std::optional<int> ChildProcess::wait(double timeout_sec) {
  if (impl_->status)
    return impl_->status;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  for (;;) {
    int raw = 0;
    pid_t done = 0;
    {
      const std::lock_guard lock(running_mutex());
      done = ::waitpid(impl_->pid, &raw, WNOHANG);
      if (done == impl_->pid)
        running().erase(impl_->pid);
    }
    if (done == impl_->pid) {
      impl_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return impl_->status;
    }
    if (done < 0 && errno != EINTR)
      return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::kill() {
  if (!impl_->status && impl_->pid > 0)
    ::kill(impl_->pid, SIGKILL);
}

int ChildProcess::pid() const {
  return impl_->pid;
}

}  // namespace ov
