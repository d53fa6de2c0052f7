#include "vorn/std_streams.h"

// The library's stream objects, declared as <iostream> declares them; this file must
// not include it, or its own initializer would set them up at start-up again.
namespace std {
extern ostream cout;
extern ostream cerr;
extern istream cin;
}  // namespace std

namespace vorn {

namespace {

// Constructs the standard streams once, and flushes them when the process ends.
void SetUp() { static const std::ios_base::Init streams; }

}  // namespace

std::ostream& StdOut() {
  SetUp();
  return std::cout;
}

std::ostream& StdErr() {
  SetUp();
  return std::cerr;
}

std::istream& StdIn() {
  SetUp();
  return std::cin;
}

}  // namespace vorn
