// A child program for the process tests, built for every system: it echoes its arguments,
// writes to both streams, floods them, or keeps running; on POSIX systems it also starts a
// child of its own, bound to it or left behind, and watches its parent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/parent_watch.h"
#include "platform/system.h"

#ifndef _WIN32
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args = ov::command_line_args(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "report") {  // each argument, as UTF-8, followed by '|'
    for (std::size_t i = 2; i < args.size(); ++i)
      std::printf("%s|", args[i].c_str());
    return 0;
  }
  if (mode == "streams") {
    std::fwrite("a\0b", 1, 3, stdout);
    std::fputs("oops", stderr);
    return 3;
  }
  if (mode == "flood" && args.size() > 2) {  // fills the error stream before writing the output
    const std::string text(std::strtoul(args[2].c_str(), nullptr, 10), 'x');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (mode == "hang" || mode == "detach") {
    if (mode == "hang") {
      std::fputs("early", stdout);
      std::fflush(stdout);
    } else {
      std::fclose(stdout);
      std::fclose(stderr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
#ifndef _WIN32
  if (mode == "parent") {  // a child of its own that keeps running; its pid, then keeps running
    ov::ChildProcess child(args[0], {"detach"});
    std::printf("%d\n", child.pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "orphan") {  // a watching child started without ChildProcess; its pid; then ends
    int ready[2];
    if (::pipe(ready) != 0)
      return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    char* argv_child[] = {argv[0], const_cast<char*>("watch"), nullptr};
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv_child, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
      return 1;
    ::close(ready[1]);
    // Ends only once the child watches.
    char c = 0;
    if (::read(ready[0], &c, 1) != 1)
      return 1;
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    return 0;
  }
  if (mode == "watch") {  // ends soon after its parent does
    ov::end_with_parent(std::chrono::milliseconds(20));
    std::fputs("w", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
#endif
  return 64;
}
