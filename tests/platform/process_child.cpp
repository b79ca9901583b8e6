// A child program for the process tests, built for every system: it echoes its arguments,
// writes to both streams, floods them, or keeps running.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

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
  return 64;
}
