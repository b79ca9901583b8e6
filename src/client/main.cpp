// ov-host-client: a terminal client that frames JSON lines for a host program.
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return ov::run_client(args, std::cin, std::cout, std::cerr);
}
