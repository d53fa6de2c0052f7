// "-h" and "--help" never act: every command and subcommand given one prints its usage
// on standard output, exits 0 and leaves the working directory and the home directory as
// they were; `vorn help COMMAND` prints the same; a command's usage error shows the same
// text; and `vorn help` lists every command the README names.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-help-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs vorn in the empty work directory; nothing reaches the network or a real
  // registry, and a registry token would let `registry serve` start.
  RunResult Vorn(std::vector<std::string> args) const {
    return RunVorn(RunSpec{std::move(args),
                           root_ + "/work",
                           {"HOME=" + root_ + "/home", "VORN_NO_AUTO_FETCH=1",
                            "VORN_REGISTRY_URL=http://127.0.0.1:1", "VORN_REGISTRY_TOKEN=t",
                            "VORN_UPDATE_URL=http://127.0.0.1:1", "OLLAMA_HOST=127.0.0.1:1",
                            "VLLM_BASE_URL=http://127.0.0.1:1/v1"},
                           ""},
                   std::chrono::seconds(20));
  }

  // Every path under the test's directories.
  std::set<std::string> Tree() const {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root_)) paths.insert(e.path().string());
    return paths;
  }

  std::string root_;
};

// Every command word, and each subcommand that has a usage of its own, with arguments
// that would act if the help flag were not honoured.
const std::vector<std::vector<std::string>>& Commands() {
  static const auto* commands = new std::vector<std::vector<std::string>>{
      {"repl"}, {"version"}, {"run"}, {"run", "--watch"}, {"build", "app"}, {"check", "x.vorn"},
      {"debug", "x.vorn"}, {"debug", "--dap"}, {"profile", "x.vorn"}, {"test"}, {"bench"},
      {"fmt", "x.vorn"}, {"lint"}, {"doc"}, {"eval"}, {"notebook", "x.vorn"}, {"nb"},
      {"stdlib"}, {"info"}, {"sysinfo"}, {"doctor"}, {"update"}, {"lsp"},
      {"mcp", "serve", "x.vorn"}, {"new", "cli", "t1"}, {"mod", "check"}, {"mod", "pack"},
      {"mod", "new", "m"}, {"init"}, {"init", "proj"}, {"get", "foo", "../nowhere"},
      {"install"}, {"list"}, {"deps"}, {"outdated"}, {"upgrade"}, {"packages", "list"},
      {"packages", "search", "q"}, {"packages", "info", "x"}, {"packages", "get", "x"},
      {"pkgs"}, {"catalog"}, {"registry", "search"}, {"registry", "info", "x"},
      {"registry", "install", "x"}, {"registry", "keygen", "k"}, {"registry", "keys"},
      {"registry", "trust", "ns", "ab"}, {"registry", "untrust", "ns"}, {"registry", "trusts"},
      {"registry", "trust-rotate", "ns", "ab"}, {"registry", "serve"}, {"publish"},
      {"gen", "write hello"}, {"train", "prepare"}, {"train", "eval"}, {"train", "finetune"},
      {"train", "offline"}, {"train", "presets"}, {"train", "status"}, {"train", "chat"},
      {"train", "validate"}, {"train", "export"}, {"train", "stats"}, {"prompt"}, {"teach"},
      {"ollama", "list"}, {"ollama", "pull", "m"}, {"ollama", "chat"}, {"ollama", "ps"},
      {"vllm", "list"}, {"vllm", "health"}, {"vllm", "chat"},
  };
  return *commands;
}

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST_F(HelpTest, EveryCommandPrintsItsUsageAndChangesNothing) {
  const std::set<std::string> before = Tree();
  for (const std::vector<std::string>& words : Commands()) {
    // The usage `vorn help` gives for the command and its subcommand word, if any.
    std::vector<std::string> helpArgs{"help", words[0]};
    if (words.size() > 1 && words[1][0] != '-') helpArgs.push_back(words[1]);
    RunResult want = Vorn(helpArgs);
    ASSERT_EQ(want.code, 0) << Join(helpArgs) << want.err;
    EXPECT_THAT(want.out, StartsWith("usage: vorn ")) << Join(helpArgs);
    EXPECT_EQ(want.err, "");
    // The flag first, last, and between the words.
    for (const char* flag : {"--help", "-h"}) {
      for (size_t at : {size_t{1}, words.size()}) {
        std::vector<std::string> args = words;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), flag);
        if (words[0] == "run" && at > 1) continue;  // after the script path: the script's
        RunResult r = Vorn(args);
        EXPECT_EQ(r.code, 0) << Join(args) << "\n" << r.err;
        EXPECT_EQ(r.out, want.out) << Join(args);
        EXPECT_EQ(r.err, "") << Join(args);
      }
    }
  }
  EXPECT_EQ(Tree(), before);
}

TEST_F(HelpTest, SubcommandsAndAliasesShareTheirUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"help", "registry", "serve"}, "usage: vorn registry serve "},
      {{"registry", "serve", "--help"}, "usage: vorn registry serve "},
      {{"help", "registry", "get"}, "usage: vorn registry install <name[@constraint]>\n"},
      {{"help", "deps"}, "usage: vorn list [packages]\n"},
      {{"help", "teach"}, "usage: vorn prompt [--few N]\n"},
      {{"help", "mod", "validate"}, "usage: vorn mod check [dir] [--tests] [--quiet]\n"},
      {{"help", "mod", "nosuch"}, "usage: vorn mod check [dir] [--tests] | pack"},
      {{"help", "--help"}, "usage: vorn help [command [subcommand]]\n"},
      {{"-h", "run"}, "usage: vorn run "},
      {{"--help"}, "vorn — "},
  };
  for (const Case& c : cases) {
    RunResult r = Vorn(c.args);
    EXPECT_EQ(r.code, 0) << Join(c.args);
    EXPECT_THAT(r.out, StartsWith(c.usage)) << Join(c.args);
  }
  RunResult unknown = Vorn({"help", "frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command \"frobnicate\"\nrun: vorn help\n");
}

// A command missing its arguments shows, on standard error with code 2, the very usage
// its --help prints.
TEST_F(HelpTest, UsageErrorsShowTheHelpText) {
  const std::vector<std::vector<std::string>> missing = {
      {"check"}, {"debug"}, {"profile"}, {"mcp"}, {"get"}, {"new"}, {"mod"},
      {"fmt"}, {"notebook"}, {"gen"}, {"train"}, {"train", "status"}, {"ollama"},
      {"ollama", "pull"}, {"vllm"}, {"packages", "search"}, {"packages", "info"},
      {"packages", "get"}, {"packages", "nosuch"}, {"registry", "info"},
      {"registry", "install"}, {"registry", "trust"}, {"registry", "untrust"},
      {"registry", "trust-rotate"}, {"registry", "nosuch"},
  };
  for (const std::vector<std::string>& words : missing) {
    std::vector<std::string> helpArgs{"help"};
    helpArgs.insert(helpArgs.end(), words.begin(), words.end());
    RunResult want = Vorn(helpArgs);
    RunResult r = Vorn(words);
    EXPECT_EQ(r.code, 2) << Join(words);
    EXPECT_EQ(r.err, want.out) << Join(words);
  }
}

// `vorn run` passes the flags after the script path to the script.
TEST_F(HelpTest, ScriptsReceiveTheirOwnHelpFlag) {
  std::ofstream(root_ + "/work/s.vorn") << "fn main() { say(args) }\n";
  RunResult r = Vorn({"run", "s.vorn", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[s.vorn, --help]\n");
  r = Vorn({"s.vorn", "-h"});
  EXPECT_EQ(r.out, "[s.vorn, -h]\n");
  r = Vorn({"run", "-w", "--help"});
  EXPECT_THAT(r.out, StartsWith("usage: vorn run "));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every command the README names in backquotes ("`vorn check`", "`vorn registry serve`",
// or a bare command word in a list such as "`get`, `install`") has a line in `vorn help`.
TEST_F(HelpTest, HelpListsEveryCommandTheReadmeNames) {
  const std::string readme = ReadFile(std::string(VORN_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::string help = Vorn({"help"}).out;
  std::regex span("`([^`\\n]+)`");
  int commands = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), span);
       it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "vorn" || w[0] == "./vorn") w.erase(w.begin());
    else if (w.size() > 1) continue;  // not a command
    if (w.empty() || w[0][0] == '-' || Vorn({"help", w[0]}).code != 0) continue;
    std::string form = "vorn " + w[0];
    if (w.size() > 1 && Vorn({"help", w[0], w[1]}).out != Vorn({"help", w[0]}).out) {
      form += " " + w[1];
    }
    commands++;
    // A command may share a line with others ("vorn init | get | install | list") or
    // be an alias named on its original's line.
    bool listed = help.find(form) != std::string::npos ||
                  std::regex_search(help, std::regex("\\| " + w[0] + "[ |\\n]")) ||
                  help.find("alias: " + w[0]) != std::string::npos;
    EXPECT_TRUE(listed) << form;
  }
  EXPECT_GT(commands, 25);
}

}  // namespace
}  // namespace vorn::clitest
