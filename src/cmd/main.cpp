// Entry point of the `vorn` executable.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "0.6.2";

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: vorn FILE.vorn [ARGS...]\n       vorn version\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (!std::strcmp(argv[1], "version") || !std::strcmp(argv[1], "-v") ||
                    !std::strcmp(argv[1], "--version"))) {
    std::printf("vorn %s\n", kVersion);
    return 0;
  }
  if (argc >= 2 && (!std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "-h") ||
                    !std::strcmp(argv[1], "--help"))) {
    PrintUsage(stdout);
    return 0;
  }
  std::fprintf(stderr, "vorn: running scripts is not available in this build yet\n");
  PrintUsage(stderr);
  return argc >= 2 ? 1 : 2;
}
