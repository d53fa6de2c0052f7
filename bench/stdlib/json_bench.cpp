// json.parse and json.stringify of one large document, for comparison with CPython's
// json module (bench/json_vs_cpython). Prints the best time of each over a few runs
// and the memory the parsed value holds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "stdlib/common/json.h"

namespace {

// Resident set size of this process in bytes.
long rssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench DOCUMENT.json [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();

  double parseBest = 1e9;
  double encodeBest = 1e9;
  long heldBytes = 0;
  size_t outSize = 0;
  for (int r = 0; r < runs; ++r) {
    long before = rssBytes();
    auto t0 = std::chrono::steady_clock::now();
    vorn::runtime::Value v;
    std::string err;
    if (!vorn::stdlib::jsonParse(text, &v, &err)) {
      std::fprintf(stderr, "parse: %s\n", err.c_str());
      return 1;
    }
    parseBest = std::min(parseBest, seconds(t0));
    heldBytes = std::max(heldBytes, rssBytes() - before);
    auto t1 = std::chrono::steady_clock::now();
    std::string out;
    if (!vorn::stdlib::jsonBytes(v, &out, &err)) {
      std::fprintf(stderr, "stringify: %s\n", err.c_str());
      return 1;
    }
    encodeBest = std::min(encodeBest, seconds(t1));
    outSize = out.size();
  }
  std::printf("parse %.3f s, stringify %.3f s, value %.1f MB (%.2fx the document), output %zu bytes\n",
              parseBest, encodeBest, heldBytes / 1e6, static_cast<double>(heldBytes) / text.size(),
              outSize);
  return 0;
}
