// Entry point of the `vorn` executable: the dispatcher's result is the exit code.
#include <string>
#include <vector>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorn::cmd::run(args);
}
