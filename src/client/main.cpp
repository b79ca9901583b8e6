// ov-host-client: a terminal client that frames JSON lines for a host program.
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = ov::command_line_args(argc, argv);
  return ov::run_client(args, std::cin, std::cout, std::cerr);
}
