// Starts a program as the host starts its painter (ChildProcess: pipes, no console window,
// standard error discarded) and relays this process's standard input and output to it, byte
// for byte; exits with the program's status. Lets a test outside Wine drive the painter
// through the pipes the host would give it.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = ov::command_line_args(argc, argv);
  if (args.size() < 2) {
    return 2;
  }
  ov::ChildProcess child(args[1], {args.begin() + 2, args.end()},
                         ov::ChildOptions{.discard_errors = true, .no_window = true});
  // Our input to the child's; its end closes the child's input.
  std::thread([&child] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      if (!child.write(std::string(buffer, got))) {
        break;
      }
    }
    child.close_input();
  }).detach();
  char buffer[4096];
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (const std::size_t got = child.read_some(buffer, sizeof buffer)) {
    DWORD wrote = 0;
    WriteFile(out, buffer, static_cast<DWORD>(got), &wrote, nullptr);
  }
  // The input thread may still wait for our input: end without waiting for it.
  ExitProcess(static_cast<UINT>(child.wait(30).value_or(99)));
}
