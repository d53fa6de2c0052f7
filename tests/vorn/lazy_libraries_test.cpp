// The service client libraries (librsvg, libcurl, libpq, libmongoc, NATS, MariaDB,
// rabbitmq-c, c-ares, SQLite) and libarchive (with libxml2 and ICU) are loaded on first
// use, not at start-up: a run of the vorn executable maps only what its script needs, and
// a library that cannot be loaded is an error value, not a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The vorn executable next to the test's build tree, or empty.
std::string VornExecutable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  fs::path vorn = exe.parent_path().parent_path().parent_path() / "vorn";
  return !ec && fs::exists(vorn) ? vorn.string() : "";
}

// The output of a shell command, standard error included.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs `vorn run script` through the shell with `env` prefixed; returns its output.
std::string RunScript(const std::string& env, const std::string& vorn, const std::string& script) {
  return Output(env + " '" + vorn + "' run '" + script + "'");
}

const std::vector<std::string> kLazyLibraries = {
    "librsvg-2.so", "libcairo.so",      "libgobject-2.0.so", "libglib-2.0.so", "libcurl.so",
    "libpq.so",     "libmongoc-1.0.so", "libbson-1.0.so",    "libnats.so",     "libmariadb.so",
    "libarchive.so", "libxml2.so",      "libicuuc.so",       "librabbitmq.so", "libcares.so",
    "libsqlite3.so"};

constexpr const char* kPrintMaps = "  say(fs.read(\"/proc/self/maps\").unwrap())\n";

TEST(LazyLibraries, AnEmptyScriptMapsNoneOfThem) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  testing::TempDir dir;
  std::string maps = RunScript(
      "", vorn, dir.Write("maps.vorn", std::string("fn main() {\n") + kPrintMaps + "}\n"));
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  for (const auto& lib : kLazyLibraries) EXPECT_EQ(maps.find("/" + lib), std::string::npos) << lib;
}

TEST(LazyLibraries, TheFirstRequestMapsOnlyLibcurl) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  testing::TempDir dir;
  std::string maps = RunScript(
      "", vorn,
      dir.Write("maps.vorn", std::string("fn main() {\n  http.get(\"http://127.0.0.1:1/\")\n") +
                                 kPrintMaps + "}\n"));
  EXPECT_NE(maps.find("/libcurl.so.4"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("/librsvg-2.so"), std::string::npos);
  EXPECT_EQ(maps.find("/libpq.so"), std::string::npos);
}

#if defined(__x86_64__)
// OpenSSL is loaded on the first call of one of its functions, and libcurl loaded after it
// binds to that copy.
TEST(LazyLibraries, OpenSslIsLoadedOnItsFirstCall) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  testing::TempDir dir;
  std::string empty = RunScript(
      "", vorn, dir.Write("empty.vorn", std::string("fn main() {\n") + kPrintMaps + "}\n"));
  // Mapped at start-up when an OpenSSL function vorn calls has no stub in
  // src/cmd/openssl_on_first_use.cpp (`nm -D --undefined-only build/vorn` names it).
  EXPECT_EQ(empty.find("/libssl.so"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("/libcrypto.so"), std::string::npos) << empty;

  std::string used = RunScript(
      "", vorn,
      dir.Write("used.vorn", std::string("fn main() {\n  say(crypto.sha256(\"abc\"))\n"
                                         "  http.get(\"http://127.0.0.1:1/\")\n") +
                                 kPrintMaps + "}\n"));
  EXPECT_EQ(used.rfind("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", 0),
            0u)
      << used;
  EXPECT_NE(used.find("/libssl.so.3"), std::string::npos) << used;
  EXPECT_NE(used.find("/libcrypto.so.3"), std::string::npos) << used;
  EXPECT_NE(used.find("/libcurl.so.4"), std::string::npos) << used;
}
#endif

// Constructors that would run at every start for work most runs never need: libgcc's
// processor-feature probe, there when anything asks __builtin_cpu_supports (a dozen
// CPUID probes, each trapping under a hypervisor; runtime/cpu_features.h reads what the
// C library found at its own start), and the standard streams' set-up.
TEST(LazyLibraries, NoStartUpConstructorsForProcessorProbesOrStreams) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  std::string symbols = Output("nm '" + vorn + "'");
  ASSERT_NE(symbols.find(" T main\n"), std::string::npos) << symbols.substr(0, 200);
  EXPECT_EQ(symbols.find("__cpu_indicator_init"), std::string::npos);
  // Each file including <iostream> adds an initializer that sets up the standard streams
  // and their locale at every start; commands reach them through vorn/std_streams.h.
  EXPECT_EQ(symbols.find("_ZStL8__ioinit"), std::string::npos);
}

TEST(LazyLibraries, ALibraryThatCannotBeLoadedIsAnError) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  struct Case {
    std::string soname, call;
  };
  const std::vector<Case> cases = {
      {"libcurl.so.4", "http.get(\"http://127.0.0.1:1/\")"},
      {"libnats.so.3.4", "nats.connect(\"nats://127.0.0.1:1\")"},
      {"libmongoc-1.0.so.0", "mongo.connect(\"mongodb://127.0.0.1:1\")"},
      {"libpq.so.5", "db.open(\"postgres://u@127.0.0.1:1/x\")"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // A file that is no shared library, found first under the library's name.
    dir.Write("lib/" + c.soname, "not a shared library");
    std::string script =
        dir.Write("load.vorn", "fn main() {\n  r := " + c.call +
                                   "\n  say(r.err.message)\n  say(\"ran on\")\n}\n");
    std::string out =
        RunScript("LD_LIBRARY_PATH='" + (dir.path() / "lib").string() + "'", vorn, script);
    EXPECT_NE(out.find("cannot load " + c.soname + ": "), std::string::npos)
        << c.soname << ": " << out;
    EXPECT_NE(out.find("ran on\n"), std::string::npos) << c.soname << ": " << out;
  }
}

}  // namespace
}  // namespace vorn
