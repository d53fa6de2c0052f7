// yaml.parse of one large document, for comparison with PyYAML's C loader
// (bench/yaml_vs_pyyaml). Prints the best time over a few runs and the memory the
// parsed value holds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "stdlib/files/packages.h"

namespace {

// Resident set size of this process in bytes.
long rssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: yaml_bench DOCUMENT.yaml [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const vorn::runtime::Value text = vorn::runtime::Str(buf.str());
  vorn::runtime::Value parse;
  if (!vorn::stdlib::packageYAML().AsMap()->Get("parse", &parse)) return 1;

  double best = 1e9;
  long heldBytes = 0;
  for (int r = 0; r < runs; ++r) {
    long before = rssBytes();
    auto t0 = std::chrono::steady_clock::now();
    vorn::runtime::Value result =
        parse.AsBuiltin()->fn(std::span<const vorn::runtime::Value>(&text, 1)).value;
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    heldBytes = std::max(heldBytes, rssBytes() - before);
    if (!result.AsResult()->ok) {
      std::fprintf(stderr, "parse: %s\n", result.String().c_str());
      return 1;
    }
  }
  std::printf("parse %.3f s, value %.1f MB (%.2fx the document)\n", best, heldBytes / 1e6,
              static_cast<double>(heldBytes) / static_cast<double>(text.S().size()));
  return 0;
}
