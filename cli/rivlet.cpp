// rivlet: lists the local zone, the cache and the block list of the running
// server, adds and removes zone records and switches the default gateway.
#include <iostream>
#include <string>
#include <vector>

#include "cli/rivlet_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = rivlet::Run(args, std::cout);
  std::cout.flush();
  return code;
}
