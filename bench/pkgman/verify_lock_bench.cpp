// The lock check that precedes every run of a project: 20 vendored packages of about
// 100 KB each (2 MB in all, spread over small and larger files), hashed and compared
// with "vorn.lock".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkgman/pkgman.h"

namespace {

namespace fs = std::filesystem;

class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "vorn_verify_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    vorn::pkgman::Lockfile lock;
    for (int p = 0; p < 20; p++) {
      const std::string name = "pkg" + std::to_string(p);
      const fs::path pkg = fs::path(dir_) / "vendor" / name;
      fs::create_directories(pkg / "src");
      // Nine small scripts of 1 KB and one 91 KB data file per package.
      for (int f = 0; f < 9; f++) {
        std::ofstream(pkg / "src" / ("m" + std::to_string(f) + ".vorn"))
            << std::string(1024, static_cast<char>('a' + f));
      }
      std::ofstream(pkg / "data.json") << std::string(91 * 1024, 'x');
      std::ofstream(pkg / "lib.vorn") << "pub fn f() { 1 }\n";
      std::string sum;
      if (!vorn::pkgman::HashDir(pkg.string(), &sum).empty()) std::abort();
      lock.packages.push_back({name, "path:x", "", sum, "vendor/" + name});
    }
    if (!vorn::pkgman::SaveLock(dir_, &lock).empty()) std::abort();
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void BM_VerifyLock20Packages2MB(benchmark::State& state) {
  Project project;
  for (auto _ : state) {
    std::string err = vorn::pkgman::VerifyLock(project.dir());
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * 20 * (9 * 1024 + 91 * 1024 + 17));
}
BENCHMARK(BM_VerifyLock20Packages2MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
