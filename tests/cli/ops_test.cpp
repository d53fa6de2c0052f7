// The operations commands driven from outside: `doctor` and `info` under varied
// environments, and `update` of a copy of the executable against a local HTTPS release
// site with a certificate minted for the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Variables the report reads, blanked so the test's own environment cannot leak in
// (an empty variable counts as unset).
const std::vector<std::string> kClean = {
    "OPENAI_API_KEY=",   "VORN_API_KEY=",       "LLM_API_KEY=",     "ANTHROPIC_API_KEY=",
    "VORN_PROVIDER=",    "LLM_PROVIDER=",       "OLLAMA_HOST=",     "OLLAMA_BASE_URL=",
    "VLLM_BASE_URL=",    "VLLM_HOST=",          "OPENAI_BASE_URL=", "VORN_API_BASE=",
    "LLM_BASE_URL=",     "VORN_CATALOG_URL=",   "VORN_PACKAGES=",   "VORN_REGISTRY=",
    "DEEPGRAM_API_KEY=", "ELEVENLABS_API_KEY=", "VORN_UPDATE_URL=",
};

std::string Row(const std::string& label, const std::string& status, const std::string& detail) {
  auto pad = [](std::string s, size_t w, size_t chars) {
    if (chars < w) s.append(w - chars, ' ');
    return s;
  };
  return "  " + pad(label, 14, label.size()) + " " +
         pad(status, 8, status == "—" ? 1 : status.size()) + " " + detail + "\n";
}

// kClean with `env` applied over it: a name appears once, its last value winning.
std::vector<std::string> Merge(const std::vector<std::string>& env) {
  std::vector<std::string> all = kClean;
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(all, [&](const std::string& a) { return a.starts_with(name); });
    all.push_back(e);
  }
  return all;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-ops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (auto& s : servers_) s->Kill();
    servers_.clear();
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream f(Path(name), std::ios::binary);
    f << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  RunResult Vorn(std::vector<std::string> args, std::vector<std::string> env,
                 const std::string& cwd = "", const std::string& program = VORN_BIN) const {
    RunSpec spec{std::move(args), cwd.empty() ? dir_ : cwd, Merge(env), ""};
    spec.program = program;
    return RunVorn(spec, std::chrono::seconds(60));
  }

  // Serves `root` on 127.0.0.1 (over HTTPS with the minted certificate when `tls`);
  // gives the port.
  std::string Serve(const std::string& root, bool tls) {
    RunSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {std::string(VORN_SOURCE_DIR) + "/tests/cli/fixtures/ops/server.py", root};
    if (tls) {
      spec.args.push_back(Path("certs/server.pem"));
      spec.args.push_back(Path("certs/server.key"));
    }
    servers_.push_back(std::make_unique<Child>(spec));
    Child& c = *servers_.back();
    EXPECT_TRUE(c.ReadUntil([](const std::string& out,
                               const std::string&) { return out.find('\n') != std::string::npos; },
                            std::chrono::seconds(10)))
        << c.err();
    return c.out().substr(0, c.out().find('\n'));
  }

  void Mint() {
    fs::create_directories(Path("certs"));
    std::string cmd =
        "sh '" + std::string(VORN_SOURCE_DIR) + "/tests/stdlib/web/mint.sh' '" + Path("certs") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string dir_;
  std::vector<std::unique_ptr<Child>> servers_;
};

TEST_F(OpsTest, DoctorMasksKeysByLength) {
  const std::string key40 = "sk-" + std::string(33, 'x') + "wxyz";
  struct Case {
    std::string key;
    std::string status;
    std::string shown;
  } cases[] = {
      {"", "—", "(not set)"},
      {"abcdefg", "ok", "***"},
      {"abcdefghij", "ok", "***"},
      {key40, "ok", "sk-…wxyz"},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn({"doctor", "ignored"}, {"OPENAI_API_KEY=" + c.key});
    EXPECT_EQ(r.code, 0) << c.key;
    EXPECT_THAT(r.out, HasSubstr(Row("api_key", c.status, c.shown))) << r.out;
    if (!c.key.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr(c.key)));
      EXPECT_THAT(r.out, HasSubstr(Row("provider", "ok", "openai: API key set")));
      EXPECT_THAT(r.out, HasSubstr("\nready: vorn gen"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("\nhint: OPENAI_API_KEY, or VORN_PROVIDER=ollama|vllm"));
    }
  }
}

TEST_F(OpsTest, DoctorHeaderRowsAndClosingLines) {
  RunResult r = Vorn({"doctor"}, {"VORN_WORKERS=3", "VORN_TRAIN_PRIVATE=0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("vorn 0.6.2\nc++    "));
  EXPECT_THAT(r.out, HasSubstr(" linux/amd64\n"));
  EXPECT_THAT(r.out,
              HasSubstr(Row("provider", "—",
                            "openai: no API key (set VORN_PROVIDER=ollama|vllm|anthropic)")));
  EXPECT_THAT(r.out, HasSubstr(Row("api_base", "ok", "https://api.openai.com/v1 (default)")));
  EXPECT_THAT(r.out, HasSubstr(Row("model", "ok", "gpt-4o-mini (default)")));
  EXPECT_THAT(r.out, HasSubstr(Row("project", "ok", "no vorn.json in tree (ok)")));
  EXPECT_THAT(r.out, Not(HasSubstr("  deps ")));
  EXPECT_THAT(r.out, Not(HasSubstr("  vendor ")));
  EXPECT_THAT(r.out, HasSubstr(Row("workers", "ok", "VORN_WORKERS=3")));
  EXPECT_THAT(r.out, HasSubstr(Row("train_private", "ok", "VORN_TRAIN_PRIVATE=0")));
  // The kit's own corpus and card, the card measured as `vorn prompt` prints it.
  RunResult card = Vorn({"prompt"}, {});
  ASSERT_EQ(card.code, 0);
  EXPECT_THAT(r.out, HasSubstr(Row("train_corpus", "ok", "59 gold examples embedded")));
  EXPECT_THAT(r.out,
              HasSubstr(Row("system_card", "ok", std::to_string(card.out.size()) + " bytes")));
  EXPECT_EQ(card.out.size(), 10154u);
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "\nprivate train: vorn train finetune --private --preset qwen-7b\n"
                         "hint: OPENAI_API_KEY, or VORN_PROVIDER=ollama|vllm for local models\n"
                         "always:  vorn run · check · test · eval · train prepare\n"));
  EXPECT_THAT(r.out,
              HasSubstr("\n            vorn ollama list · vorn vllm list · vorn gen \"…\"\n"));
}

TEST_F(OpsTest, DoctorAsksALocalOllama) {
  Write("ollama/api/tags", R"({"models":[{"name":"a"},{"name":"b"}]})");
  std::string port = Serve(Path("ollama"), false);
  const std::string base = "http://127.0.0.1:" + port;
  RunResult r = Vorn({"doctor"}, {"OLLAMA_HOST=" + base, "VORN_HTTP_ALLOW_PRIVATE=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr(Row("provider", "ok", "ollama: " + base + " — 2 model(s)")));
  EXPECT_THAT(r.out, HasSubstr(Row("api_key", "ok", "(not set)")));
  EXPECT_THAT(r.out, HasSubstr(Row("api_base", "ok", base + "/v1")));
  EXPECT_THAT(r.out, HasSubstr(Row("model", "ok", "llama3.2 (ollama default)")));
  EXPECT_THAT(r.out, HasSubstr("\nready: vorn gen"));

  servers_.back()->Kill();
  RunResult down = Vorn({"doctor"}, {"OLLAMA_HOST=" + base, "VORN_HTTP_ALLOW_PRIVATE=1"});
  EXPECT_EQ(down.code, 0);
  EXPECT_THAT(down.out,
              HasSubstr("  provider       —        ollama: " + base + " — unreachable ("));
}

TEST_F(OpsTest, DoctorShowsServersWithoutCredentials) {
  Write("ollama/api/tags", R"({"models":[{"name":"a"}]})");
  std::string port = Serve(Path("ollama"), false);
  const std::string shown = "http://127.0.0.1:" + port;
  const std::string given = "http://alice:pw1@127.0.0.1:" + port;
  RunResult up = Vorn({"doctor"}, {"OLLAMA_HOST=" + given, "VORN_HTTP_ALLOW_PRIVATE=1"});
  EXPECT_THAT(up.out, HasSubstr(Row("provider", "ok", "ollama: " + shown + " — 1 model(s)")));
  EXPECT_THAT(up.out, HasSubstr(Row("api_base", "ok", shown + "/v1")));
  servers_.back()->Kill();
  RunResult down = Vorn({"doctor"}, {"OLLAMA_HOST=" + given, "VORN_HTTP_ALLOW_PRIVATE=1"});
  EXPECT_THAT(down.out, HasSubstr("  provider       —        ollama: " + shown +
                                  " — unreachable (Get \"" + shown + "/api/tags\": "));
  RunResult vllm = Vorn({"doctor"}, {"VLLM_BASE_URL=http://bob:pw2@127.0.0.1:1/v1"});
  EXPECT_THAT(vllm.out,
              HasSubstr(Row("provider", "—", "vllm: http://127.0.0.1:1/v1 — unreachable")));
  for (const RunResult* r : {&up, &down, &vllm}) {
    EXPECT_EQ(r->code, 0);
    for (std::string secret : {"pw1", "pw2", "alice", "bob"}) {
      EXPECT_THAT(r->out, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(OpsTest, DoctorProjectsLocksAndCatalog) {
  Write("lib/vorn.json", R"({"name":"lib","version":"1.0.0","entry":"lib.vorn"})");
  Write("lib/lib.vorn", "fn hi() { return 1 }\n");
  Write("six/vorn.json", R"({"name":"six","version":"0.1.0","deps":{"f":"../lib","b":"../lib",
      "e":"../lib","a":"../lib","d":"../lib","c":"../lib"}})");
  Write("none/vorn.json", R"({"name":"none","version":"0.1.0"})");
  Write("locked/vorn.json", R"({"name":"locked","version":"0.1.0","deps":{"lib":"../lib"}})");
  ASSERT_EQ(Vorn({"install"}, {}, Path("locked")).code, 0);
  Write("cat/index.json", R"({"name":"empty","packages":[]})");

  RunResult six = Vorn({"doctor"}, {}, Path("six"));
  EXPECT_THAT(six.out, HasSubstr(Row("project", "ok", Path("six"))));
  EXPECT_THAT(six.out, HasSubstr(Row("deps", "ok", "6: a, b, c, d …(+2)")));
  EXPECT_THAT(six.out, HasSubstr(Row("vendor", "—", "no vorn.lock — run vorn install")));

  RunResult none = Vorn({"doctor"}, {"VORN_PACKAGES=" + Path("cat/index.json")}, Path("none"));
  EXPECT_THAT(none.out, HasSubstr(Row("deps", "ok", "none declared")));
  EXPECT_THAT(none.out, Not(HasSubstr("  vendor ")));
  // The package manager refuses a catalog without entries, so it counts as none.
  EXPECT_THAT(none.out, HasSubstr(Row("catalog", "ok",
                                      "none (set VORN_PACKAGES or "
                                      "VORN_CATALOG_URL, or use monorepo packages/)")));
  EXPECT_THAT(none.out, Not(HasSubstr("catalog_pkgs")));
  EXPECT_THAT(none.out, HasSubstr(Row("packages_env", "ok", Path("cat/index.json"))));

  const std::string longIndex = Path(std::string(40, 'd') + "/index.json");
  Write(std::string(40, 'd') + "/index.json",
        R"({"packages":[{"name":"g","path":"g"},{"name":"b","path":"b"},{"name":"f","path":"f"},
            {"name":"a","path":"a"},{"name":"e","path":"e"},{"name":"c","path":"c"},
            {"name":"d","path":"d"}]})");
  RunResult cat = Vorn({"doctor"}, {"VORN_PACKAGES=" + longIndex});
  EXPECT_THAT(cat.out, HasSubstr(Row("catalog", "ok",
                                     "7 pkg(s) · …" + longIndex.substr(longIndex.size() - 52))));
  EXPECT_THAT(cat.out, HasSubstr(Row("catalog_pkgs", "ok", "a, b, c, d, e, f …(+1)")));

  RunResult locked = Vorn({"doctor"}, {}, Path("locked"));
  EXPECT_THAT(locked.out, HasSubstr(Row("vendor", "ok", "vorn.lock sums match")));
  Write("locked/vendor/lib/lib.vorn", "fn hi() { return 2 }\n");
  RunResult tampered = Vorn({"doctor"}, {}, Path("locked"));
  EXPECT_EQ(tampered.code, 0);
  EXPECT_THAT(tampered.out,
              HasSubstr("  vendor         —        vendor integrity: lib sum mismatch"));
}

TEST_F(OpsTest, InfoServicesHideSecretsAndCredentials) {
  RunResult r = Vorn(
      {"info"},
      {"OPENAI_API_KEY=sk-secret-value-1234", "OLLAMA_HOST=http://alice:pw1@127.0.0.1:11434",
       "VLLM_BASE_URL=https://bob:pw2@gpu.example:8000/v1",
       "VORN_REGISTRY=https://carol:pw3@registry.example/x", "USER=tester", "HOME=/home/tester"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("vorn 0.6.2 (linux/amd64)\n\n== System ==\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  user        tester\n  home        /home/tester\n\n== Memory ==\n"));
  for (std::string section :
       {"== Disk (/) ==", "== Uptime ==", "== Load ==", "== Network Interfaces ==", "== Vorn =="}) {
    EXPECT_THAT(r.out, HasSubstr("\n" + section + "\n"));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("== Runtime ==")));
  EXPECT_THAT(r.out, HasSubstr("  registry    https://registry.example/x\n"));
  EXPECT_THAT(r.out, HasSubstr("\n== Services ==\n"
                               "  openai         configured (OPENAI_API_KEY=***)\n"
                               "  ollama         http://127.0.0.1:11434\n"
                               "  vllm           https://gpu.example:8000/v1\n\n"));
  for (std::string secret : {"sk-secret", "pw1", "pw2", "pw3", "alice", "bob", "carol"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          "\n  time        \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n$")))
      << r.out;
}

TEST_F(OpsTest, InfoWithoutServicesOrUser) {
  RunResult r = Vorn({"sysinfo"}, {"USER=", "HOME="});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("  user ")));
  EXPECT_THAT(r.out, Not(HasSubstr("  home ")));
  EXPECT_THAT(r.out, HasSubstr("\n== Services ==\n\n  time "));
  std::smatch m;
  std::regex registry("  registry    [^\n]* \\(default\\)\n");
  EXPECT_TRUE(std::regex_search(r.out, m, registry));
  EXPECT_EQ(r.out.find("  registry"), r.out.rfind("  registry"));
}

// With /proc hidden the memory fact fails: the runtime section stands in for the five
// machine sections. Needs a private mount namespace.
TEST_F(OpsTest, InfoFallsBackToRuntimeSection) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the leak checker reads /proc itself at exit";
#endif
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces";
  std::string out = Path("out.txt");
  std::string cmd = "unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\" info' " +
                    std::string(VORN_BIN) + " > '" + out + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = Read("out.txt");
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\n== Runtime ==\n  heap_alloc  \\d+ MB\n"
                                         "  heap_sys    \\d+ MB\n  threads     [1-9]\\d*\n")))
      << text;
  EXPECT_THAT(text, Not(HasSubstr("== Memory ==")));
  EXPECT_THAT(text, HasSubstr("\n  time        "));
}

class UpdateTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    Mint();
    Write("site/version.json", R"({"version":"9.9.9"})");
    // The "release": a copy of vorn itself, so the replaced copy can be run.
    fs::create_directories(Path("site/dl"));
    fs::copy_file(VORN_BIN, Path("site/dl/vorn-linux-amd64"));
    Checksums(Sha256(Path("site/dl/vorn-linux-amd64")));
    port_ = Serve(Path("site"), true);
    fs::create_directories(Path("bin"));
    Write("bin/vorn", "#!/bin/sh\necho old vorn\n");
    ASSERT_EQ(::chmod(Path("bin/vorn").c_str(), 0755), 0);
  }

  std::string Sha256(const std::string& path) {
    std::string out = Path("sum.txt");
    EXPECT_EQ(std::system(("sha256sum '" + path + "' > '" + out + "'").c_str()), 0);
    return Read("sum.txt").substr(0, 64);
  }
  void Checksums(const std::string& digest) {
    Write("site/dl/checksums.txt", "0000  vorn-darwin-arm64\n" + digest + "  vorn-linux-amd64\n");
  }
  std::vector<std::string> Env() const {
    return {"VORN_UPDATE_URL=https://127.0.0.1:" + port_, "SSL_CERT_FILE=" + Path("certs/ca.pem"),
            "VORN_HTTP_ALLOW_PRIVATE=1"};
  }
  // Runs `update` as the program at `exe` (a copy of vorn).
  RunResult Update(const std::string& exe) {
    fs::copy_file(VORN_BIN, exe, fs::copy_options::overwrite_existing);
    return Vorn({"update"}, Env(), "", exe);
  }
  std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string port_;
};

TEST_F(UpdateTest, ReplacesTheCopyAfterVerifyingIt) {
  RunResult r = Update(Path("bin/vorn"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("updating vorn 0.6.2 → 9.9.9 ...\n"));
  EXPECT_THAT(r.out,
              HasSubstr("downloading https://127.0.0.1:" + port_ + "/dl/vorn-linux-amd64 ...\n"));
  EXPECT_THAT(r.out, HasSubstr("checksum verified: " +
                               Sha256(Path("site/dl/vorn-linux-amd64")).substr(0, 16) + "...\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n  vorn updated to 9.9.9\n\n"));
  EXPECT_EQ(Listing(Path("bin")), std::vector<std::string>{"vorn"});
  struct stat st;
  ASSERT_EQ(::stat(Path("bin/vorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Read("bin/vorn"), Read("site/dl/vorn-linux-amd64"));
  RunSpec run{{"version"}, dir_, {}, ""};
  run.program = Path("bin/vorn");
  EXPECT_EQ(RunVorn(run).out, "vorn 0.6.2\n");
}

TEST_F(UpdateTest, MismatchLeavesTheCopyUntouched) {
  const std::string wrong(64, 'a');
  Checksums(wrong);
  RunResult r = Update(Path("bin/vorn"));
  const std::string before = Read("bin/vorn");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "checksum mismatch: expected " + wrong + ", got " +
                       Sha256(Path("site/dl/vorn-linux-amd64")) + " — possible tampering\n");
  EXPECT_EQ(Listing(Path("bin")), std::vector<std::string>{"vorn"});
  std::ifstream bin(VORN_BIN, std::ios::binary);
  std::stringstream s;
  s << bin.rdbuf();
  EXPECT_TRUE(before == s.str());
}

TEST_F(UpdateTest, RefusesBadFeedsAndChecksumLists) {
  struct Case {
    std::string version;
    std::string checksums;
    std::string err;
  } cases[] = {
      {R"({"version":"0.6.2"})", "", ""},
      {R"({"version":"0.6.2.0+build7"})", "", ""},
      {R"({"version":"0.6.1"})", "", "refusing to downgrade from 0.6.2 to 0.6.1\n"},
      {R"({"version":"0.5.10"})", "", "refusing to downgrade from 0.6.2 to 0.5.10\n"},
      {R"({"version":"0.6.2-rc.1"})", "", "refusing to downgrade from 0.6.2 to 0.6.2-rc.1\n"},
      {R"({"version":"latest"})", "", "parse version info: invalid version \"latest\"\n"},
      {R"({"version":""})", "", "parse version info: invalid version \"\"\n"},
      {R"({"version":"1.0; rm -rf /"})", "",
       "parse version info: invalid version \"1.0; rm -rf /\"\n"},
      {"not json", "", "parse version info: the feed is not JSON\n"},
      {R"({"version":"1.0.0"})", std::string(63, 'a') + "  vorn-linux-amd64\n",
       "checksum fetch: invalid checksum length for vorn-linux-amd64\n"},
      {R"({"version":"1.0.0"})", std::string(64, 'a') + "  *vorn-linux-amd64\n",
       "checksum fetch: no checksum for vorn-linux-amd64 in checksums.txt\n"},
  };
  for (const Case& c : cases) {
    Write("site/version.json", c.version);
    if (!c.checksums.empty()) Write("site/dl/checksums.txt", c.checksums);
    RunResult r = Update(Path("bin/vorn"));
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, "vorn 0.6.2 is already the latest version\n");
    } else {
      EXPECT_EQ(r.code, 1) << c.version;
      EXPECT_EQ(r.err, c.err);
      EXPECT_THAT(r.out, Not(HasSubstr("downloading")));
    }
    EXPECT_EQ(Listing(Path("bin")), std::vector<std::string>{"vorn"});
  }

  fs::remove(Path("site/version.json"));
  RunResult missing = Update(Path("bin/vorn"));
  EXPECT_EQ(missing.err, "check update: HTTP 404\n");

  // Versions are ordered by number, not by text: 0.6.10 is newer than 0.6.2.
  Write("site/version.json", R"({"version":"0.6.10"})");
  Checksums(Sha256(Path("site/dl/vorn-linux-amd64")));
  RunResult newer = Update(Path("bin/vorn"));
  EXPECT_EQ(newer.code, 0) << newer.err;
  EXPECT_THAT(newer.out, HasSubstr("updating vorn 0.6.2 → 0.6.10 ...\n"));

  // An upper-case digest matches.
  Write("site/version.json", R"({"version":"1.0.0"})");
  std::string upper = Sha256(Path("site/dl/vorn-linux-amd64"));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Checksums(upper);
  EXPECT_EQ(Update(Path("bin/vorn")).code, 0);
}

TEST_F(UpdateTest, RefusesPlainHttpAndUntrustedCertificates) {
  fs::copy_file(VORN_BIN, Path("bin/vorn"), fs::copy_options::overwrite_existing);
  RunResult plain =
      Vorn({"update"}, {"VORN_UPDATE_URL=http://127.0.0.1:" + port_, "VORN_HTTP_ALLOW_PRIVATE=1"},
           "", Path("bin/vorn"));
  EXPECT_EQ(plain.code, 1);
  EXPECT_THAT(plain.err, HasSubstr("must be an https address"));
  RunResult untrusted =
      Vorn({"update"},
           {"VORN_UPDATE_URL=https://127.0.0.1:" + port_, "VORN_HTTP_ALLOW_PRIVATE=1",
            "SSL_CERT_FILE=" + Path("certs/rogue.pem")},
           "", Path("bin/vorn"));
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_THAT(untrusted.err, HasSubstr("check update: "));

  // A redirect off TLS is refused too.
  Write("plain/version.json", R"({"version":"9.9.9"})");
  const std::string plainPort = Serve(Path("plain"), false);
  Write("site/version.json.redirect", "http://127.0.0.1:" + plainPort + "/version.json");
  RunResult downgraded = Vorn({"update"}, Env(), "", Path("bin/vorn"));
  EXPECT_EQ(downgraded.code, 1);
  EXPECT_THAT(downgraded.err, HasSubstr("redirected to a non-https address http://127.0.0.1:"));
  EXPECT_EQ(Listing(Path("bin")), std::vector<std::string>{"vorn"});
}

// A directory the user cannot write, without a terminal: the update names the
// privileged command to run and leaves everything as it was.
TEST_F(UpdateTest, UnwritableDirectoryWithoutATerminal) {
  const uid_t nobody = 65534;
  fs::copy_file(VORN_BIN, Path("bin/vorn"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(Path("bin/vorn").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("bin").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(Path("certs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("certs/ca.pem").c_str(), 0644), 0);
  const std::string before = Read("bin/vorn");

  std::vector<std::string> env = Merge(Env());
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = Path("bin/vorn");
    char* argv[] = {exe.data(), const_cast<char*>("update"), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(4);
  }
  ::close(errPipe[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(::chmod(Path("bin").c_str(), 0755), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(err, HasSubstr("replace binary: cannot write beside " + Path("bin/vorn")));
  EXPECT_THAT(err, HasSubstr("run with privileges: sudo " + Path("bin/vorn") + " update\n"));
  EXPECT_EQ(Listing(Path("bin")), std::vector<std::string>{"vorn"});
  EXPECT_TRUE(Read("bin/vorn") == before);
  std::string leftovers;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("vorn-update-")) leftovers += e.path().string();
  }
  EXPECT_EQ(leftovers, "");
}

}  // namespace
}  // namespace vorn::clitest
