// Processes seen from outside, for tests of children outliving their parents (Linux /proc).
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ov::testing {

// The name, state letter, parent and process group of a process from /proc/<pid>/stat; state
// 0 when it is gone.
struct ProcessStat {
  std::string name;
  char state = 0;
  int parent = 0;
  int group = 0;
};

inline ProcessStat process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
  const auto open = all.find('(');
  const auto close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos || all.size() < close + 4)
    return {};
  ProcessStat stat;
  stat.name = all.substr(open + 1, close - open - 1);
  std::istringstream fields(all.substr(close + 2));
  fields >> stat.state >> stat.parent >> stat.group;
  return stat;
}

// Whether the process has ended: no such process, or a zombie nobody reaped yet.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  const char state = process_stat(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

// Waits at most `limit` for the process to end; whether it did.
inline bool gone_within(int pid, std::chrono::duration<double> limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processes whose parent is `pid`, live ones only.
inline std::vector<int> children_of(int pid) {
  std::vector<int> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const int child = std::stoi(name);
    if (process_stat(child).parent == pid && !process_gone(child))
      children.push_back(child);
  }
  return children;
}

}  // namespace ov::testing
