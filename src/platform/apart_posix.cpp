// Work in a forked child, answering through a pipe within a time limit.
#include "platform/apart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ov {

namespace {

// The answer's first byte: whatever follows it is the answer, even when empty.
constexpr char ANSWERED = '=';

[[noreturn]] void answer_and_end(int fd, const std::function<std::string()>& work) {
  std::string answer;
  try {
    answer = ANSWERED + work();
  } catch (...) {
    ::_exit(1);
  }
  const char* bytes = answer.data();
  std::size_t size = answer.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ::_exit(1);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

// Everything written to `fd` until its writer closes it, or nullopt after `limit`.
std::optional<std::string> receive(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string received;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      return std::nullopt;
    if (ready <= 0)
      continue;
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<std::string> run_apart(const std::function<std::string()>& work,
                                     std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    answer_and_end(fds[1], work);
  }
  const int error = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::system_error(error, std::generic_category(), "cannot start a child process");
  }
  auto received = receive(fds[0], limit);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!received)
    return std::nullopt;
  if (received->empty() || (*received)[0] != ANSWERED)
    throw ApartEnded("the child process ended without an answer");
  received->erase(0, 1);
  return received;
}

}  // namespace ov
