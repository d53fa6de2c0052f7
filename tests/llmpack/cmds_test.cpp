// `vorn gen`, `vorn ollama` and `vorn vllm` run as the user runs them, against fake model
// servers on the loopback address and a fake `ollama` program on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.h"
#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/llmpack.h"

namespace vorn::llmpack {
namespace {

namespace fs = std::filesystem;
using clitest::RunResult;
using clitest::RunSpec;
using clitest::RunVorn;
using llmtest::EnvGuard;
using llmtest::FakeServer;
using llmtest::Reply;
using llmtest::Request;

Reply body(std::string text, int status = 200) { return Reply{status, std::move(text), {}, false}; }

// Returned by value, so the turns outlive the parsed document. An object without messages gives
// null, whose size is 0.
nlohmann::json messagesOf(const Request& r) { return nlohmann::json::parse(r.body)["messages"]; }

// A file that can't be opened reads as an empty string, so tests for a missing file use fs::exists
// instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a new temporary directory, which is also the working directory of the vorn it
// starts, so relative -o paths land there and are removed with it. Tests start the program through
// Run and look at its exit code, its two output streams, the files left behind and the requests a
// FakeServer recorded.
class Cmds : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and dir_ is set only
    // once the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "kitgen-cmds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs vorn in the test's directory with the given variables.
  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.cwd = dir_;
    spec.env = std::move(env);
    return RunVorn(spec);
  }

  // A model server speaking the OpenAI-compatible protocol, answering the n-th request
  // (from 1) with reply(n).
  std::vector<std::string> modelEnv(const FakeServer& s) {
    return {"OPENAI_BASE_URL=" + s.url() + "/v1", "OPENAI_API_KEY=k", "VORN_MODEL=m1"};
  }

  EnvGuard guard_;
  std::string dir_;
};

// Added to the task in the user turn that is sent; --dry-run prints the task without it.
const std::string kAsk =
    "\n\nRespond with a single complete Vorn program only (fn main …). Prefer ```vorn fences.";

// A program that parses but names something undefined: inference reports an error.
std::string undefinedProgram(int n) {
  return "fn main {\n    say(undefined_" + std::to_string(n) + ")\n}";
}

// One first try and two fixes make three requests. Each fix adds the model's last reply and a user
// turn with the diagnostics, so the message lists grow 2, 4, 6. When the last try fails too, its
// code is still written, but the exit code is 1.
TEST_F(Cmds, GenRetriesInvalidCodeTwiceThenWritesItForInspection) {
  int n = 0;
  FakeServer s([&](const Request&) {
    ++n;
    return llmtest::ChatReply("Sure:\n```vorn\n" + undefinedProgram(n) + "\n```\nDone.");
  });
  RunResult r = Run({"gen", "greet", "someone", "-o", "bad.vorn"}, modelEnv(s));
  EXPECT_EQ(r.code, 1);
  std::vector<Request> reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(messagesOf(reqs[0]).size(), 2u);
  EXPECT_EQ(messagesOf(reqs[1]).size(), 4u);
  nlohmann::json third = messagesOf(reqs[2]);
  ASSERT_EQ(third.size(), 6u);
  const char* roles[] = {"system", "user", "assistant", "user", "assistant", "user"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(third[i]["role"], roles[i]) << i;
  EXPECT_EQ(third[0]["content"], SystemCard());
  EXPECT_EQ(third[1]["content"], "greet someone" + kAsk);
  // The whole reply goes back, with the inference diagnostics of its code.
  EXPECT_EQ(third[2]["content"], "Sure:\n```vorn\n" + undefinedProgram(1) + "\n```\nDone.");
  EXPECT_EQ(third[3]["content"],
            "That Vorn failed validation:\ngen.vorn:2:9: error: undefined name \"undefined_1\""
            "\n\nReturn a fixed complete Vorn program only.");
  // The third program is the one saved, without its fences and with a line end added.
  EXPECT_EQ(readFile(dir_ + "/bad.vorn"), undefinedProgram(3) + "\n");
  EXPECT_EQ(r.err,
            "generating Vorn with m1 …\nfix attempt 1/2 …\nfix attempt 2/2 …\n"
            "model output invalid after retries: gen.vorn:2:9: error: undefined name "
            "\"undefined_3\"\n(wrote bad.vorn for inspection)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Cmds, GenValidFirstTimeWritesAndRuns) {
  FakeServer s([](const Request&) {
    return llmtest::ChatReply(
        "```vorn\nfn main {\n    say(\"hello from gen ${len(args)}\")\n}\n```");
  });
  RunResult r = Run({"gen", "say", "hello", "--run", "--model", "m2"}, modelEnv(s));
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(s.requests()[0].body)["model"], "m2");
  // The command prints a resolved path, so the expected one is resolved too; the temporary
  // directory may lie behind a symbolic link.
  std::string abs = fs::canonical(dir_).string() + "/generated.vorn";
  EXPECT_EQ(readFile(abs), "fn main {\n    say(\"hello from gen ${len(args)}\")\n}\n");
  // Progress goes to the error stream, while the wrote line goes to standard output ahead of what
  // the script prints. The script sees one entry in args.
  EXPECT_EQ(r.out, "wrote " + abs + "\nhello from gen 1\n");
  EXPECT_EQ(r.err, "generating Vorn with m2 …\nrunning …\n");
  struct stat st;
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Cmds, GenQuietRunPrintsOnlyTheScriptsOutput) {
  FakeServer s([](const Request&) { return llmtest::ChatReply("fn main { say(\"quiet run\") }"); });
  // With -q both the progress lines and the wrote line are dropped. The reply has no fences, so
  // all of it is the code.
  RunResult r = Run({"gen", "-q", "x", "--run", "--out=q.vorn"}, modelEnv(s));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "quiet run\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir_ + "/q.vorn"), "fn main { say(\"quiet run\") }\n");
}

TEST_F(Cmds, GenRunWithholdsTheRestrictedPackages) {
  FakeServer s([](const Request&) {
    return llmtest::ChatReply("```vorn\nfn main {\n    say(sh.run(\"echo escaped\"))\n}\n```");
  });
  RunResult r = Run({"gen", "shell", "out", "--run"}, modelEnv(s));
  EXPECT_EQ(r.code, 1);
  // The word would appear only if the shell command had run. The error must name the package that
  // was withheld.
  EXPECT_EQ(r.out.find("escaped"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("\"sh\""), std::string::npos) << r.err;
}

TEST_F(Cmds, GenFeedbackNamesMissingMain) {
  int n = 0;
  FakeServer s([&](const Request&) {
    // The first reply has neither fences nor fn main. That complaint carries no position, unlike
    // an inference error, and one fix is enough, so only attempt 1/2 is announced.
    return llmtest::ChatReply(++n == 1 ? "say(1 + 2)" : "fn main { say(3) }");
  });
  RunResult r = Run({"gen", "add"}, modelEnv(s));
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(s.requests().size(), 2u);
  nlohmann::json second = messagesOf(s.requests()[1]);
  EXPECT_EQ(second[2]["content"], "say(1 + 2)");
  EXPECT_EQ(second[3]["content"],
            "That Vorn failed validation:\nmissing fn main\n\nReturn a fixed complete Vorn program "
            "only.");
  EXPECT_EQ(r.err, "generating Vorn with m1 …\nfix attempt 1/2 …\n");
}

TEST_F(Cmds, GenTransportFailureStopsWithoutWriting) {
  int n = 0;
  FakeServer s([&](const Request&) {
    // The first answer is invalid code, the second a dropped connection. A failed request ends the
    // command at once: there is no third request, and the code already received is not saved,
    // unlike after two failed fixes.
    return ++n == 1 ? llmtest::ChatReply("fn main {") : Reply{200, "", {}, true};
  });
  RunResult r = Run({"gen", "x", "-o", "never.vorn"}, modelEnv(s));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(s.requests().size(), 2u);
  EXPECT_NE(r.err.find("Post \"" + s.url() + "/v1/chat/completions\": "), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/never.vorn"));
}

TEST_F(Cmds, GenDryRunNeedsNoProvider) {
  // No model variables are passed and no server runs, so success shows that the command stops
  // before it needs either.
  RunResult r = Run({"gen", "write", "a", "fizzbuzz", "script", "-o", "fb.vorn", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "--- system ---\n" + SystemCard() + "--- user ---\nwrite a fizzbuzz script\n");
  EXPECT_FALSE(fs::exists(dir_ + "/fb.vorn"));
}

TEST_F(Cmds, GenTaskWordsAndOutput) {
  FakeServer s([](const Request&) { return llmtest::ChatReply("fn main { say(1) }"); });
  RunResult r = Run({"gen", "write", "a", "fizzbuzz", "script", "-o", "fb.vorn"}, modelEnv(s));
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(s.requests().size(), 1u);
  // The task words are joined with single spaces; -o and its value are not part of the task.
  EXPECT_EQ(messagesOf(s.requests()[0])[1]["content"], "write a fizzbuzz script" + kAsk);
  EXPECT_TRUE(fs::exists(dir_ + "/fb.vorn"));
}

TEST_F(Cmds, GenUsageErrors) {
  const std::string usage =
      "usage: vorn gen \"describe the script\" [-o out.vorn] [--run] [--model id]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Usage errors exit with 2 and are found before the provider is looked up, as none is set here.
  // Flags alone make no task, and a lone dash counts as an unknown flag.
  const std::vector<Case> cases = {
      {{"gen"}, usage},
      {{"gen", "--run", "--dry-run", "-o", "x.vorn"}, usage},
      {{"gen", "task", "--bogus"}, "unknown flag \"--bogus\"\n"},
      {{"gen", "-"}, "unknown flag \"-\"\n"},
  };
  for (const Case& tc : cases) {
    RunResult r = Run(tc.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, tc.err);
  }
  // A flag's value missing at the end is ignored; the missing provider is the error.
  RunResult r = Run({"gen", "task", "-o"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("set OPENAI_API_KEY or ANTHROPIC_API_KEY", 0), 0u) << r.err;
}

TEST_F(Cmds, OllamaListAndPS) {
  std::string tags = R"({"models":[{"name":"llama3.2"},{"name":"qwen"}]})";
  std::string ps = R"({"models":[{"name":"a","size":10,"size_vram":4096},{"name":"b","size":5}]})";
  // The server's thread reads the replies while this one changes them between runs.
  std::mutex mu;
  FakeServer s([&](const Request& r) {
    std::lock_guard g(mu);
    if (r.path == "/api/tags") return body(tags);
    if (r.path == "/api/ps") return body(ps);
    return body("", 404);
  });
  // The /api/ ending must be dropped first; otherwise the request would go to /api/api/tags and
  // get the 404.
  std::vector<std::string> env = {"OLLAMA_HOST=" + s.url() + "/api/"};
  RunResult r = Run({"ollama", "list"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "llama3.2\nqwen\n");
  r = Run({"ollama", "ps"}, env);
  EXPECT_EQ(r.code, 0);
  // Only the first entry has a size_vram, so only its line shows one.
  EXPECT_EQ(r.out, "a  vram=4096\nb\n");
  {
    // The lock ends with this block, before Run waits for the program; held longer, it would block
    // the handler that the program waits on.
    std::lock_guard g(mu);
    tags = R"({"models":[]})";
    ps = "{}";
  }
  r = Run({"ollama", "tags"}, env);
  EXPECT_EQ(r.out, "(no models — ollama pull llama3.2)\n");
  EXPECT_EQ(r.code, 0);
  r = Run({"ollama", "ps"}, env);
  EXPECT_EQ(r.out, "(no models loaded — chat once to warm, or: ollama run llama3.2)\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(Cmds, OllamaErrors) {
  FakeServer s([](const Request&) { return body("boom", 500); });
  std::vector<std::string> env = {"OLLAMA_HOST=" + s.url()};
  // The two subcommands word the same failure differently: only ls adds the hint, and only ps says
  // unreachable. Failed requests exit with 1, wrong usage with 2.
  RunResult r = Run({"ollama", "ls"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ollama HTTP 500: boom\nhint: start ollama (ollama serve) and pull a model\n");
  r = Run({"ollama", "ps"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ollama unreachable: ollama HTTP 500: boom\n");
  r = Run({"ollama"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vorn ollama list|chat|ps|pull [args]\n");
  r = Run({"ollama", "serve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown ollama subcommand \"serve\"\n");
}

// Puts a shell script named ollama first on the search path. It writes its arguments, one to a
// line, into FAKE_LOG and ends with the status in FAKE_EXIT, so a test can see how it was called,
// or from a missing log that it was not.
class OllamaPull : public Cmds {
 protected:
  void SetUp() override {
    // The base class makes dir_, which must exist before bin is created in it.
    Cmds::SetUp();
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/ollama") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_LOG\"\n"
                                           "exit \"${FAKE_EXIT:-0}\"\n";
    // Without the execute bit the search of PATH would pass the script over.
    fs::permissions(dir_ + "/bin/ollama", fs::perms::owner_all);
  }
  RunResult Pull(std::vector<std::string> args, const std::string& exitCode = "0") {
    args.insert(args.begin(), {"ollama", "pull"});
    return Run(args, {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "FAKE_LOG=" + dir_ + "/log",
                      "FAKE_EXIT=" + exitCode});
  }
};

TEST_F(OllamaPull, RunsTheProgramByArgv) {
  RunResult r = Pull({"llama3.2; touch pwned"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The model name arrives as one argument. Had a shell read it, touch would have made pwned in
  // dir_, the working directory.
  EXPECT_EQ(readFile(dir_ + "/log"), "pull\nllama3.2; touch pwned\n");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  EXPECT_EQ(r.err,
            "use: ollama pull llama3.2; touch pwned   (or: vorn run with ollama.pull in script)\n"
            "CLI pull shells out if ollama binary exists…\n");
}

TEST_F(OllamaPull, FailuresAndRefusals) {
  // The child's status 3 is reported in the text, but vorn itself exits with 1.
  RunResult r = Pull({"qwen"}, "3");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("\nexit status 3\n"), std::string::npos) << r.err;
  // Removed so that a log found at the end could only come from one of the two refused calls
  // below.
  fs::remove(dir_ + "/log");
  r = Pull({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vorn ollama pull <model>\n");
  r = Pull({"-x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "invalid model name \"-x\": must not begin with \"-\"\n");
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
  r = Run({"ollama", "pull", "qwen"}, {"PATH=" + dir_ + "/nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("exec: \"ollama\": executable file not found in $PATH\n"), std::string::npos)
      << r.err;
}

TEST_F(Cmds, ChatArgumentRule) {
  struct Case {
    std::vector<std::string> args;
    std::string model;
    std::string prompt;
  };
  // The last plain word is the prompt, even an empty one, and earlier words are dropped, whereas
  // gen joins them. A -m with nothing after it leaves both the model and the prompt at their
  // defaults.
  const std::vector<Case> cases = {
      {{"ollama", "chat", "first", "second"}, "llama3.2", "second"},
      {{"ollama", "chat", "-m"}, "llama3.2", "Say hello in one short sentence."},
      {{"ollama", "chat", "--model", "qwen", "--verbose", "hey", ""}, "qwen", ""},
      {{"ollama", "chat", "-m", "qwen", "hey"}, "qwen", "hey"},
  };
  for (const Case& tc : cases) {
    FakeServer s([](const Request&) { return llmtest::ChatReply("hello back"); });
    // The chat subcommand forces the provider, whatever else the environment names.
    RunResult r = Run(
        tc.args, {"OLLAMA_BASE_URL=" + s.url(), "ANTHROPIC_API_KEY=a", "VORN_PROVIDER=anthropic"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello back\n");
    ASSERT_EQ(s.requests().size(), 1u);
    Request req = s.requests()[0];
    EXPECT_EQ(req.path, "/v1/chat/completions");
    // With no key set for ollama a fixed word is sent, and the key of the other provider stays out
    // of the request.
    EXPECT_EQ(req.Header("authorization"), "Bearer ollama");
    nlohmann::json b = nlohmann::json::parse(req.body);
    EXPECT_EQ(b["model"], tc.model);
    ASSERT_EQ(b["messages"].size(), 1u);
    EXPECT_EQ(b["messages"][0]["role"], "user");
    EXPECT_EQ(b["messages"][0]["content"], tc.prompt);
  }
}

TEST_F(Cmds, ChatErrorsGiveOne) {
  FakeServer s([](const Request&) { return body("down", 503); });
  RunResult r = Run({"vllm", "chat", "hi"}, {"VLLM_BASE_URL=" + s.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "chat HTTP 503: down\n");
}

TEST_F(Cmds, VLLMChatUsesItsModelVariable) {
  FakeServer s([](const Request&) { return llmtest::ChatReply("ok"); });
  // The model comes from -m, and the /v1/ ending is reduced to one /v1, so the request path
  // doesn't double it.
  RunResult r = Run({"vllm", "chat", "-m", "served", "q"},
                    {"VLLM_BASE_URL=" + s.url() + "/v1/", "VLLM_API_KEY=vk"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(s.requests()[0].Header("authorization"), "Bearer vk");
  EXPECT_EQ(nlohmann::json::parse(s.requests()[0].body)["model"], "served");
}

TEST_F(Cmds, VLLMList) {
  std::string models = R"({"data":[{"id":"m-a"},{"id":""},{"id":"m-b"}]})";
  std::mutex mu;
  FakeServer s([&](const Request&) {
    std::lock_guard g(mu);
    return body(models);
  });
  std::vector<std::string> env = {"VLLM_BASE_URL=" + s.url()};
  RunResult r = Run({"vllm", "models"}, env);
  EXPECT_EQ(r.code, 0);
  // The entry with an empty id is skipped.
  EXPECT_EQ(r.out, "m-a\nm-b\n");
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].path, "/v1/models");
  // EMPTY stands in while VLLM_API_KEY is unset; the run after the key is added must send that key
  // instead.
  EXPECT_EQ(s.requests()[0].Header("authorization"), "Bearer EMPTY");
  env.push_back("VLLM_API_KEY=secret");
  {
    std::lock_guard g(mu);
    models = R"({"data":[]})";
  }
  r = Run({"vllm", "list"}, env);
  EXPECT_EQ(r.out, "(no models reported)\n");
  EXPECT_EQ(s.requests().back().Header("authorization"), "Bearer secret");
  FakeServer bad([](const Request&) { return body("nope", 401); });
  r = Run({"vllm", "ls"}, {"VLLM_BASE_URL=" + bad.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "models HTTP 401: nope\nhint: start vLLM OpenAI server, set VLLM_BASE_URL\n");
}

TEST_F(Cmds, VLLMHealth) {
  struct Case {
    int health;  // 0: the connection is dropped
    int models;
    int code;
    std::string suffix;  // of the line printed
  };
  // A 200 or even a 404 from /health is enough, though /v1/models would give 500. If /health gives
  // 500 or no answer, /v1/models is tried, and a 404 is enough there too. When both fail, the
  // status of /health is the one printed: 503, not 500.
  const std::vector<Case> cases = {
      {200, 500, 0, ""}, {404, 500, 0, ""},         {500, 200, 0, ""},
      {0, 404, 0, ""},   {503, 500, 1, "HTTP 503"},
  };
  for (const Case& tc : cases) {
    FakeServer s([&](const Request& r) {
      if (r.path == "/health")
        return tc.health == 0 ? Reply{200, "", {}, true} : body("", tc.health);
      if (r.path == "/v1/models") return body("{}", tc.models);
      // An unexpected path gets a server error, so a request to /v1/health, with the /v1 of the
      // base left in, could not pass for a healthy answer.
      return body("", 599);
    });
    RunResult r = Run({"vllm", "health"}, {"VLLM_BASE_URL=" + s.url() + "/v1"});
    EXPECT_EQ(r.code, tc.code) << tc.health << " " << tc.models;
    if (tc.code == 0) {
      EXPECT_EQ(r.out, "vllm ok: " + s.url() + "/v1\n");
    } else {
      EXPECT_EQ(r.err, "vllm unreachable: " + tc.suffix + "\n");
    }
  }
  RunResult r = Run({"vllm"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vorn vllm list|chat|health [args]\n");
  r = Run({"vllm", "serve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown vllm subcommand \"serve\"\n");
}

}  // namespace
}  // namespace vorn::llmpack
