// The reads of a simulated instrument's scene file by the program under test (or its helper),
// seen through inotify. A simulated instrument reads its scene on every poll of its key, so
// "the program has read the file since I changed it" is the event a test waits for before it
// changes the key again, instead of guessing how long the program's polls take.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ov::testing {

class SceneReads {
 public:
  // Watches the folder of `file` (a scene is replaced by a rename, so the file itself is a new
  // one each time).
  explicit SceneReads(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 ||
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      throw std::runtime_error("cannot watch " + file.string() + ": " + std::strerror(errno));
    }
  }
  ~SceneReads() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  SceneReads(const SceneReads&) = delete;
  SceneReads& operator=(const SceneReads&) = delete;

  // Returns once the file has been read `count` more times from start to end, each read begun
  // after this call. Reads already under way are not counted, so the program has seen the
  // file as it is now. One poll of a key may read the scene several times (the eXact helper
  // reads it before each call and again in it, and its host makes two calls a tick), so the
  // default asks for enough reads to hold a whole poll. Throws when that takes longer than
  // the deadline (generous: a program under the sanitizers on a loaded machine).
  void wait(int count = 8, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    drain();
    const auto until = std::chrono::steady_clock::now() + deadline;
    int opened = 0, read = 0;
    while (read < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLIN, 0};
      const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0) {
        throw std::runtime_error("the program read " + name_ + " " + std::to_string(read) + " of " +
                                 std::to_string(count) + " times in " +
                                 std::to_string(deadline.count()) + " s");
      }
      for_each_event([&](std::uint32_t mask) {
        if (mask & IN_OPEN)
          ++opened;
        else if ((mask & IN_CLOSE_NOWRITE) && opened > 0)
          ++read;  // a read this call saw begin
      });
    }
  }

 private:
  void drain() {
    for_each_event([](std::uint32_t) {});
  }
  // Calls `seen` with the mask of each queued event on the scene file.
  template <typename F>
  void for_each_event(F seen) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0)
        return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name)
          seen(event->mask);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::string name_;
  int fd_ = -1;
};

}  // namespace ov::testing
