// `vorn train` and `vorn prompt` run as the user runs them: the training-data pack, the
// bundles, gold evaluation and fine-tuning, with a fake `python3` on the search path and
// a fake fine-tuning service on the loopback address standing in for what cannot run here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.h"
#include "env_guard.h"
#include "fake_server.h"
#include "llmpack/llmpack.h"
#include "train_helpers.h"

namespace vorn::llmpack {
namespace {

namespace fs = std::filesystem;
using clitest::RunResult;
using clitest::RunSpec;
using clitest::RunVorn;
using llmtest::EnvGuard;
using llmtest::FakeServer;
using llmtest::kFakePython;
using llmtest::ReadAll;
using llmtest::Reply;
using llmtest::Request;
using llmtest::WriteAll;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Train : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kittrain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.cwd = dir_;
    spec.env = std::move(env);
#ifdef __SANITIZE_THREAD__
    // Scripts run many times slower under the thread sanitizer; the gold corpus is 59 runs.
    return RunVorn(spec, std::chrono::milliseconds(400000));
#else
    return RunVorn(spec, std::chrono::milliseconds(60000));
#endif
  }

  // Installs a fake program in the test's bin directory.
  void Fake(const std::string& name, const std::string& script) {
    std::string path = dir_ + "/bin/" + name;
    WriteAll(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // The environment of a run with the fake programs first on the search path.
  std::vector<std::string> FakeEnv(std::vector<std::string> extra = {}) {
    extra.push_back("PATH=" + dir_ + "/bin:/usr/bin:/bin");
    extra.push_back("FAKE_LOG=" + dir_ + "/log");
    return extra;
  }

  std::string Log() { return ReadAll(dir_ + "/log"); }

  EnvGuard guard_;
  std::string dir_;
};

// ---- Usage and dispatch ----

TEST_F(Train, UsageAndUnknownSubcommand) {
  RunResult r = Run({"train"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "usage: vorn train prepare|eval|finetune|offline|presets|status|validate|export|stats\n"
            "  vorn train finetune --private --preset qwen-7b   # data stays local\n"
            "  vorn train eval [--run] [--limit N] [--from gold.jsonl]\n"
            "  vorn train offline -o vorn-airgap --expand       # air-gapped pack\n"
            "  vorn train finetune --backend openai --allow-upload --wait\n");
  r = Run({"train", "bake"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown train subcommand \"bake\"\n");
}

TEST_F(Train, StatusNeedsAJobAndAKey) {
  RunResult r = Run({"train", "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vorn train status --job ftjob-...\n");
  r = Run({"train", "status", "--job"});
  EXPECT_EQ(r.code, 2);
  r = Run({"train", "status", "ftjob-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "OPENAI_API_KEY required\n");
  r = Run({"train", "status", "--job= "}, {"OPENAI_API_KEY=k"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fine-tune job id required\n");
}

TEST_F(Train, StatusQueriesTheJob) {
  FakeServer s([](const Request&) {
    return Reply{200, R"({"status":"succeeded","fine_tuned_model":"ft:vorn"})", {}, false};
  });
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"train", "status", "ftjob/7"},
        std::vector<std::string>{"train", "status", "-j", "ftjob/7"},
        std::vector<std::string>{"train", "status", "--job=ftjob/7"}}) {
    RunResult r = Run(args, {"OPENAI_BASE_URL=" + s.url() + "/v1/", "OPENAI_API_KEY=sk-t"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "job:    ftjob/7\nstatus: succeeded\nmodel:  ft:vorn\n");
  }
  ASSERT_EQ(s.requests().size(), 3u);
  EXPECT_EQ(s.requests()[0].method, "GET");
  EXPECT_EQ(s.requests()[0].path, "/v1/fine_tuning/jobs/ftjob%2F7");
  EXPECT_EQ(s.requests()[0].Header("authorization"), "Bearer sk-t");
}

// The last word that is no flag is the prompt; --model picks the model.
TEST_F(Train, ChatTakesPromptAndModel) {
  FakeServer s([](const Request&) { return llmtest::ChatReply("fn main { say(2) }"); });
  std::vector<std::string> env = {"OPENAI_BASE_URL=" + s.url() + "/v1", "OPENAI_API_KEY=k"};
  RunResult r = Run({"train", "try", "first", "--model=tuned", "second"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "fn main { say(2) }\n");
  r = Run({"train", "chat", "-m", "other"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(s.requests().size(), 2u);
  nlohmann::json first = nlohmann::json::parse(s.requests()[0].body);
  EXPECT_EQ(first["model"], "tuned");
  EXPECT_EQ(first["messages"][1]["content"].get<std::string>().substr(0, 8), "second\n\n");
  nlohmann::json second = nlohmann::json::parse(s.requests()[1].body);
  EXPECT_EQ(second["model"], "other");
  EXPECT_EQ(second["messages"][1]["content"].get<std::string>().substr(0, 45),
            "Write a Vorn script that prints hello, vorn\n\n");
}

// ---- The pack: prompt, export, stats, validate ----

TEST_F(Train, PromptFewShotCounts) {
  const std::string card = SystemCard();
  struct Case {
    std::vector<std::string> args;
    size_t examples;
  } cases[] = {
      {{"prompt"}, 0},
      {{"prompt", "--few=3"}, 3},
      {{"teach", "-f", "3"}, 3},
      {{"prompt", "--few", "x"}, 0},
      {{"prompt", "--few", "2", "--few", "-1"}, 0},
      {{"prompt", "--few=1000"}, 59},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out.substr(0, card.size()), card);
    std::string rest = r.out.substr(card.size());
    if (c.examples == 0) {
      EXPECT_EQ(rest, "") << c.args.back();
    } else {
      EXPECT_EQ(rest, "\n" + FewShot(static_cast<int>(c.examples)));
      EXPECT_EQ(count(rest, "\n## "), c.examples);
    }
  }
}

TEST_F(Train, FewShotLayout) {
  std::string two = FewShot(2);
  const Example& a = Examples()[0];
  EXPECT_EQ(two.substr(0, 26), "# Few-shot Vorn examples\n\n");
  EXPECT_EQ(two.substr(26, two.find("## ", 30) - 26),
            "## hello\nUser: " + a.Instruction + "\n\nAssistant:\n```vorn\n" +
                "fn main {\n    say(\"hello, world\")\n}```\n\n");
  EXPECT_EQ(count(FewShot(0), "\n## "), 59u);
}

TEST_F(Train, ExportPlainAndChat) {
  RunResult r = Run({"train", "export"});
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), 59u);
  EXPECT_EQ(r.out.back(), '\n');
  std::ostringstream embedded;
  EXPECT_EQ(WriteTrainJSONL(embedded), nullptr);
  EXPECT_EQ(r.out, embedded.str());
  std::set<std::string> tags;
  for (const std::string& line : rows) {
    nlohmann::ordered_json row = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "instruction", "output", "tags"}));
    EXPECT_NE(row["output"].get<std::string>().find("fn main"), std::string::npos);
    for (const auto& t : row["tags"]) tags.insert(t.get<std::string>());
  }
  EXPECT_EQ(tags.size(), 42u);
  // A less-than sign is always escaped.
  EXPECT_EQ(r.out.find('<'), std::string::npos);
  EXPECT_NE(r.out.find("\\u003e"), std::string::npos);

  r = Run({"train", "export", "--chat"});
  EXPECT_EQ(r.code, 0);
  rows = lines(r.out);
  ASSERT_EQ(rows.size(), 59u);
  nlohmann::json first = nlohmann::json::parse(rows[0]);
  ASSERT_EQ(first["messages"].size(), 3u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][0]["content"], SystemCard());
  EXPECT_EQ(first["messages"][2]["content"], "fn main {\n    say(\"hello, world\")\n}");
  EXPECT_EQ(rows[0].substr(0, 24), "{\"messages\":[{\"content\":");
}

TEST_F(Train, CorpusMatchesItsDescription) {
  const std::vector<Example>& rows = Examples();
  ASSERT_EQ(rows.size(), 59u);
  EXPECT_EQ(rows.front().ID, "hello");
  EXPECT_EQ(rows.back().ID, "int-bin-oct-sep");
  Stats st = ComputeStats(rows);
  const std::map<std::string, int> counts = {
      {"basics", 18},     {"llm", 10},    {"stdlib", 9}, {"result", 8},  {"json", 6},
      {"concurrency", 5}, {"agent", 4},   {"http", 4},   {"closure", 3}, {"error", 3},
      {"fs", 3},          {"channel", 2}, {"chat", 2},   {"cli", 2},     {"enum", 2},
      {"fn", 2},          {"int", 2},     {"loop", 2},   {"match", 2},   {"stream", 2}};
  EXPECT_EQ(st.Tags.size(), 42u);
  for (const auto& [tag, n] : st.Tags) {
    auto it = counts.find(tag);
    EXPECT_EQ(n, it == counts.end() ? 1 : it->second) << tag;
  }
  for (const Example& ex : rows) {
    EXPECT_GE(ex.Output.size(), 34u) << ex.ID;
    EXPECT_LE(ex.Output.size(), 243u) << ex.ID;
    EXPECT_TRUE(ex.Input.empty());
  }
  EXPECT_TRUE(ValidateAll().empty());
  std::string card = SystemPrompt();
  EXPECT_GT(card.size(), 9500u);
  EXPECT_EQ(count(card, "\n## "), 9u);
}

TEST_F(Train, StatsPlainAndExpanded) {
  RunResult r = Run({"train", "stats"});
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u + 42u);
  EXPECT_EQ(out[0], "examples: 59");
  EXPECT_EQ(out[1].substr(0, 18), "avg output chars: ");
  EXPECT_EQ(out[2], "tags:");
  EXPECT_EQ(out[3], "  agent        4");
  EXPECT_TRUE(std::is_sorted(out.begin() + 3, out.end()));
  r = Run({"train", "stats", "-e"});
  EXPECT_EQ(lines(r.out)[0], "examples: 295 (expanded from 59)");
  EXPECT_NE(r.out.find("  basics       90\n"), std::string::npos);
}

TEST_F(Train, ValidatePassesTheBuiltInCorpus) {
  RunResult r = Run({"train", "validate"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ok — 59 training examples valid\n");
}

TEST_F(Train, PresetsTable) {
  RunResult r = Run({"train", "models"});
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(out[0], "Private frontier presets (local LoRA — training data never uploaded):");
  char want[256];
  std::snprintf(want, sizeof want, "  %-12s %-42s %-14s %s", "qwen-7b", "Qwen/Qwen2.5-7B-Instruct",
                "~16 GB LoRA", "strong small frontier open");
  EXPECT_EQ(out[4], want);
  EXPECT_EQ(
      out.back(),
      "Cloud OpenAI fine-tune uploads chat.jsonl — not private. Use only with --allow-upload.");
  ModelPreset p;
  EXPECT_TRUE(ResolvePreset("  QWEN-7B ", &p));
  EXPECT_EQ(p.Model, "Qwen/Qwen2.5-7B-Instruct");
  EXPECT_FALSE(ResolvePreset("qwen7b", &p));
  EXPECT_EQ(p.ID, "");
}

TEST_F(Train, CloudHostRecognition) {
  EXPECT_TRUE(IsCloudOpenAI(""));
  EXPECT_TRUE(IsCloudOpenAI(" https://API.OpenAI.com:443/v1 "));
  EXPECT_FALSE(IsCloudOpenAI("http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(IsCloudOpenAI("https://ft.internal.example/v1"));
}

// ---- Private corpus files ----

TEST_F(Train, LoadExamplesFileRows) {
  std::string path = dir_ + "/p.jsonl";
  WriteAll(
      path,
      "{\"instruction\":\"a\",\"output\":\"fn main { say(1) }\",\"tags\":[\"x\"]}\n"
      "\n"
      "{\"id\":\"keep\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},"
      "{\"role\":\"User\",\"content\":\"one\"},{\"role\":\"assistant\",\"content\":\"first\"},"
      "{\"role\":\"human\",\"content\":\"two\"},{\"role\":\"gpt\",\"content\":\"second\"}]}\n");
  std::vector<Example> rows;
  ASSERT_EQ(LoadExamplesFile(path, &rows), nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "private-1");
  EXPECT_EQ(rows[0].Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(rows[1].ID, "private-2");
  EXPECT_EQ(rows[1].Instruction, "one\ntwo");
  EXPECT_EQ(rows[1].Output, "second");
  EXPECT_EQ(rows[1].Tags, std::vector<std::string>{"private"});

  struct Bad {
    std::string text;
    std::string err;
  } bad[] = {
      {"{\"instruction\":\"a\",\"output\":\"fn main {}\"}\n\n{bad\n",
       path + ":2: need instruction/output or messages[] row"},
      {"{\"instruction\":\"a\",\"output\":\"\"}\n",
       path + ":1: need instruction/output or messages[] row"},
      {"{\"conversations\":[{\"from\":\"human\",\"value\":\"a\"}]}\n",
       path + ":1: need instruction/output or messages[] row"},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"a\"}]}\n",
       path + ":1: chat row needs user + assistant"},
      {"\n  \n", path + ": no examples"},
  };
  for (const Bad& b : bad) {
    WriteAll(path, b.text);
    HostErr err = LoadExamplesFile(path, &rows);
    ASSERT_NE(err, nullptr) << b.text;
    EXPECT_EQ(err->Message(), b.err);
  }
  EXPECT_NE(LoadExamplesFile(dir_ + "/none.jsonl", &rows), nullptr);
}

TEST_F(Train, ExpandAndValidate) {
  Example ex{"e", "Écris du code", "", "fn main {}", {}};
  std::vector<Example> rows = Expand({ex});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].ID, "e_v2");
  EXPECT_EQ(rows[1].Instruction, "Write Vorn code: Écris du code");
  EXPECT_EQ(rows[4].ID, "e_v5");
  EXPECT_EQ(rows[4].Instruction, "Vorn only — écris du code");
  ex.Instruction = " padded ";
  rows = Expand({ex});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1].ID, "e_v1");
  EXPECT_EQ(rows[1].Instruction, "padded");
  EXPECT_EQ(Expand(Examples()).size(), 295u);

  struct Case {
    std::string output;
    std::string err;
  } cases[] = {
      {"  \n", "x: empty output"},
      {"say(1)", "x: missing fn main"},
      {"fn main { say( }", "x: parse: x.vorn:1:"},
  };
  for (const Case& c : cases) {
    HostErr err = ValidateExample(Example{"x", "i", "", c.output, {}});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message().substr(0, c.err.size()), c.err);
  }
  EXPECT_EQ(ValidateExample(Example{"x", "i", "", "fn main { say(undefined_thing) }", {}}),
            nullptr);
}

TEST_F(Train, WritersByteForByte) {
  Example ex{"w", "Print <b>", "extra & more", "  fn main { say(\"<b>\") }\n", {"t"}};
  const std::string card = nlohmann::json(SystemCard()).dump();
  auto html = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    }
    return out;
  };
  const std::string user = R"("Print \u003cb\u003e\n\nextra \u0026 more")";
  const std::string ans = R"("fn main { say(\"\u003cb\u003e\") }")";
  struct Case {
    HostErr (*writer)(std::ostream&, const std::vector<Example>&);
    std::string want;
  } cases[] = {
      {WriteInstructionJSONL,
       R"({"id":"w","instruction":"Print \u003cb\u003e","input":"extra \u0026 more","output":"  fn main { say(\"\u003cb\u003e\") }\n","tags":["t"]})"},
      {WriteChatJSONL, R"({"messages":[{"content":)" + html(card) +
                           R"(,"role":"system"},{"content":)" + user +
                           R"(,"role":"user"},{"content":)" + ans + R"(,"role":"assistant"}]})"},
      {WriteAlpacaJSONL,
       R"({"input":"extra \u0026 more","instruction":"Print \u003cb\u003e","output":)" + ans +
           R"(,"system":)" + html(card) + "}"},
      {WriteShareGPTJSONL, R"({"conversations":[{"from":"system","value":)" + html(card) +
                               R"(},{"from":"human","value":)" + user +
                               R"(},{"from":"gpt","value":)" + ans + "}]}"},
      {WriteCompletionsJSONL,
       R"({"completion":"fn main { say(\"\u003cb\u003e\") }\n","prompt":)" +
           html(nlohmann::json(SystemCard() +
                               "\n\n### User\nPrint <b>\n\nextra & more\n\n### Vorn\n")
                    .dump()) +
           "}"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ASSERT_EQ(c.writer(out, {ex}), nullptr);
    EXPECT_EQ(out.str(), c.want + "\n");
  }
  // Alpaca keeps an empty input; the instruction format drops it.
  ex.Input.clear();
  ex.Tags.clear();
  std::ostringstream a;
  std::ostringstream s;
  WriteAlpacaJSONL(a, {ex});
  WriteInstructionJSONL(s, {ex});
  EXPECT_EQ(a.str().substr(0, 12), R"({"input":"",)");
  EXPECT_EQ(s.str().find("input"), std::string::npos);
  EXPECT_EQ(s.str().find("tags"), std::string::npos);
}

// ---- Bundles ----

const char* const kBundleFiles[] = {
    "QUICKSTART.md", "README.md",         "SYSTEM.md",  "alpaca.jsonl",
    "chat.jsonl",    "completions.jsonl", "fewshot.md", "requirements-train.txt",
    "sft.jsonl",     "sharegpt.jsonl",    "stats.json", "train.axolotl.yml",
    "train_trl.py"};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Train, PrepareDefaultLayout) {
  RunResult r = Run({"train", "prepare"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string b = dir_ + "/vorn-sft/";
  EXPECT_EQ(listDir(b), std::vector<std::string>(std::begin(kBundleFiles), std::end(kBundleFiles)));
  for (const char* f : kBundleFiles) {
    EXPECT_EQ(modeOf(b + f), std::string(f) == "train_trl.py" ? 0755u : 0644u) << f;
  }
  EXPECT_EQ(
      r.out,
      "prepared vorn-sft/\n  59 examples\n  formats: sft, chat, alpaca, sharegpt, completions\n"
      "  private (data stays on-box):\n"
      "    vorn train finetune --private --data vorn-sft --preset qwen-7b\n"
      "    vorn train offline -o vorn-airgap --expand   # air-gapped GPU kit\n"
      "  cloud OpenAI (uploads chat.jsonl — needs --allow-upload):\n"
      "    vorn train finetune --backend openai --allow-upload --data vorn-sft --wait\n"
      "  see QUICKSTART.md · PRIVACY path: --private\n");
  EXPECT_EQ(ReadAll(b + "SYSTEM.md"), SystemCard());
  EXPECT_EQ(ReadAll(b + "fewshot.md"), FewShot(8));
  EXPECT_EQ(ReadAll(b + "train_trl.py"), TrainTRLScript());
  EXPECT_EQ(ReadAll(b + "requirements-train.txt"),
            "torch\ntransformers>=4.45.0\ndatasets>=2.20.0\ntrl>=0.12.0\npeft>=0.13.0\n"
            "accelerate>=0.34.0\n");
  std::ostringstream sft;
  WriteInstructionJSONL(sft, Examples());
  EXPECT_EQ(ReadAll(b + "sft.jsonl"), sft.str());
  for (const char* f : {"chat.jsonl", "alpaca.jsonl", "sharegpt.jsonl", "completions.jsonl"}) {
    EXPECT_EQ(lines(ReadAll(b + f)).size(), 59u) << f;
  }
  std::string stats = ReadAll(b + "stats.json");
  EXPECT_EQ(stats.substr(0, 30), "{\n  \"count\": 59,\n  \"tags\": {\n ");
  EXPECT_EQ(stats.find("expanded"), std::string::npos);
  EXPECT_EQ(stats.back(), '\n');
  nlohmann::json js = nlohmann::json::parse(stats);
  EXPECT_EQ(js["tags"]["basics"], 18);
  EXPECT_DOUBLE_EQ(js["avg_output_chars"].get<double>(), ComputeStats(Examples()).AvgOut);
  std::string readme = ReadAll(b + "README.md");
  EXPECT_EQ(readme.substr(0, 4), "---\n");
  EXPECT_NE(readme.find("- Examples: **59**\n"), std::string::npos);
  EXPECT_NE(readme.find("- `basics`: 18\n"), std::string::npos);
  EXPECT_NE(ReadAll(b + "QUICKSTART.md")
                .find("Dataset: **59** examples (SYSTEM.md baked into chat rows)."),
            std::string::npos);
  std::string yml = ReadAll(b + "train.axolotl.yml");
  EXPECT_NE(yml.find("\nbase_model: meta-llama/Llama-3.2-3B-Instruct\n"), std::string::npos);
  EXPECT_NE(yml.find("\n\ndatasets:\n  - path: sharegpt.jsonl\n    type: sharegpt\n"),
            std::string::npos);
}

TEST_F(Train, PrepareFewShotFlag) {
  struct Case {
    std::vector<std::string> flags;
    size_t examples;
  } cases[] = {{{"--few", "3"}, 3}, {{"-f", "x"}, 8}, {{"--few", "0"}, 8}, {{"--few"}, 8}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"train", "prepare", "-o", "b"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(ReadAll(dir_ + "/b/fewshot.md"), "\n## "), c.examples) << c.flags[0];
  }
}

TEST_F(Train, PrepareExpandedWithPrivateData) {
  WriteAll(dir_ + "/p.jsonl",
           "{\"id\":\"d1\",\"instruction\":\"Say a\",\"output\":\"fn main { say(\\\"a\\\") }\"}\n"
           "{\"messages\":[{\"role\":\"user\",\"content\":\"Say b\"},"
           "{\"role\":\"assistant\",\"content\":\"fn main { say(\\\"b\\\") }\"}]}\n");
  RunResult r = Run({"train", "prepare", "--out=x", "-e", "--from", "p.jsonl"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "merged 2 private examples from p.jsonl\n");
  EXPECT_EQ(lines(r.out)[1],
            "  305 examples (61 rows before expand + 244 paraphrases)  [+2 private domain]");
  nlohmann::json js = nlohmann::json::parse(ReadAll(dir_ + "/x/stats.json"));
  EXPECT_EQ(js["count"], 305);
  EXPECT_EQ(js["expanded"], 244);
  EXPECT_EQ(js["tags"]["private"], 5);
  EXPECT_NE(ReadAll(dir_ + "/x/sft.jsonl").find("\"id\":\"private-2_v5\""), std::string::npos);

  r = Run({"train", "prepare", "--expand"});
  EXPECT_EQ(lines(r.out)[1], "  295 examples (59 rows before expand + 236 paraphrases)");
  EXPECT_EQ(nlohmann::json::parse(ReadAll(dir_ + "/vorn-sft/stats.json"))["expanded"], 236);
}

TEST_F(Train, PrepareRefusesInvalidPrivateData) {
  WriteAll(dir_ + "/p.jsonl", "{\"id\":\"nomain\",\"instruction\":\"x\",\"output\":\"say(1)\"}\n");
  RunResult r = Run({"train", "prepare", "-o", "z", "--private-data", "p.jsonl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "private data --from: nomain: missing fn main\n");
  EXPECT_FALSE(fs::exists(dir_ + "/z"));
  r = Run({"train", "prepare", "-o", "z", "--from=missing.jsonl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, 34), "private data --from: open missing.");
}

TEST_F(Train, OfflinePack) {
  RunResult r = Run({"train", "airgap"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string b = dir_ + "/vorn-airgap/";
  EXPECT_EQ(listDir(b).size(), 15u);
  EXPECT_EQ(modeOf(b + "PRIVACY.md"), 0644u);
  EXPECT_EQ(modeOf(b + "train_private.sh"), 0755u);
  EXPECT_EQ(count(ReadAll(b + "fewshot.md"), "\n## "), 8u);
  EXPECT_NE(r.out.find("offline private pack → vorn-airgap/\n"
                       "  PRIVACY.md · train_private.sh · chat.jsonl · train_trl.py\n"
                       "  copy this folder to a GPU box; training data stays private\n"
                       "  then: vorn train finetune --private --skip-prepare --data vorn-airgap "
                       "--preset qwen-7b\n"),
            std::string::npos);
  std::string privacy = ReadAll(b + "PRIVACY.md");
  for (const char* s :
       {"HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "WANDB_DISABLED=true", "--skip-prepare",
        "--from /secure/my-domain.jsonl", "VORN_MODEL=vorn-writer"}) {
    EXPECT_NE(privacy.find(s), std::string::npos) << s;
  }
}

// The launcher hands over to `vorn` when it can, else runs the trainer itself.
TEST_F(Train, LauncherScript) {
  ASSERT_EQ(Run({"train", "offline", "-o", "pack"}).code, 0);
  Fake("python3", kFakePython);
  RunSpec spec;
  spec.program = "/bin/bash";
  spec.args = {dir_ + "/pack/train_private.sh", "my/model", "outdir"};
  spec.env = FakeEnv();
  RunResult r = RunVorn(spec);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Log(),
            "argv: train_trl.py --data chat.jsonl --model my/model --out outdir --epochs 3 "
            "--private\ncwd: " +
                fs::canonical(dir_ + "/pack").string() +
                "\nenv: WANDB_DISABLED=true TOKENIZERS_PARALLELISM=false "
                "HF_HUB_DISABLE_TELEMETRY=1\n");
  fs::remove(dir_ + "/log");
  Fake("vorn", "#!/bin/bash\necho \"vorn: $*\" >> \"$FAKE_LOG\"\n");
  spec.args = {dir_ + "/pack/train_private.sh"};
  r = RunVorn(spec);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Log(), "vorn: train finetune --private --skip-prepare --data " +
                       fs::canonical(dir_ + "/pack").string() +
                       " --model Qwen/Qwen2.5-7B-Instruct --out vorn-lora --epochs 3\n");
}

// The embedded trainer compiles and answers --help without the training packages.
TEST_F(Train, TrainerScriptCompilesAndHelps) {
  WriteAll(dir_ + "/train_trl.py", TrainTRLScript());
  RunSpec spec;
  spec.program = "/bin/sh";
  spec.cwd = dir_;
  spec.args = {"-c", "python3 -m py_compile train_trl.py && python3 train_trl.py --help"};
  RunResult r = RunVorn(spec);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* flag : {"--data", "--model", "--out", "--epochs", "--lr", "--batch",
                           "--grad-accum", "--max-seq", "--no-lora", "--private", "--offline"}) {
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
  }
}

// ---- Gold evaluation ----

TEST_F(Train, EvalBuiltInCorpus) {
  RunResult r = Run({"train", "eval", "--run"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 61u);
  for (size_t i = 0; i < 59; ++i) EXPECT_EQ(out[i], "PASS  " + Examples()[i].ID);
  EXPECT_EQ(out[59], "");
  EXPECT_EQ(out[60], "gold validity 59/59 (100.0%)");

  r = Run({"train", "score", "-n", "5"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(lines(r.out).size(), 7u);
  EXPECT_EQ(lines(r.out)[6], "gold validity 5/5 (100.0%)");
  r = Run({"train", "eval", "--limit=2", "-q"});
  EXPECT_EQ(r.out, "\ngold validity 2/2 (100.0%)\n");
}

TEST_F(Train, EvalFailingCorpus) {
  WriteAll(dir_ + "/gold.jsonl",
           "{\"id\":\"lib\",\"instruction\":\"x\",\"output\":\"fn helper { 1 }\"}\n");
  RunResult r = Run({"train", "eval", "-f", "gold.jsonl"});
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].substr(0, 26), "FAIL  lib — compile: gol");
  EXPECT_NE(out[0].find("no main function"), std::string::npos);
  EXPECT_EQ(out[2], "gold validity 0/1 (0.0%)");

  WriteAll(dir_ + "/gold.jsonl",
           "{\"id\":\"a\",\"instruction\":\"x\",\"output\":\"fn main { say(1) }\"}\n"
           "{\"id\":\"b\",\"instruction\":\"x\",\"output\":\"```vorn\\nfn main { say( }\\n```\"}\n"
           "{\"id\":\"c\",\"instruction\":\"x\",\"output\":\"fn main -> Result { return "
           "Err(\\\"boom\\\") }\"}\n");
  r = Run({"train", "eval", "--from=gold.jsonl", "--run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 8), "PASS  a\n");
  EXPECT_NE(r.out.find("\nFAIL  b — parse: gold.vorn:1:"), std::string::npos) << r.out;
  size_t c = r.out.find("\nFAIL  c — run: ");
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("boom", c), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 27), "\ngold validity 1/3 (33.3%)\n");

  r = Run({"train", "eval", "--from", "missing.jsonl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  WriteAll(dir_ + "/gold.jsonl", "{\"id\":\"a\",\"instruction\":\"x\",\"output\":\"\"}\n");
  r = Run({"train", "eval", "--from", "gold.jsonl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gold.jsonl:1: need instruction/output or messages[] row\n");
}

// A script that hangs or blocks in a server fails its case when the time limit passes;
// the evaluation goes on.
TEST_F(Train, EvalCaseTimeLimit) {
  std::string path = dir_ + "/gold.jsonl";
  WriteAll(path,
           "{\"id\":\"spin\",\"instruction\":\"x\",\"output\":\"fn main { while true {} }\"}\n"
           "{\"id\":\"srv\",\"instruction\":\"x\",\"output\":\"use web\\nfn main {\\n"
           "    web.app().listen(\\\"127.0.0.1:0\\\")\\n}\"}\n"
           "{\"id\":\"ok\",\"instruction\":\"x\",\"output\":\"fn main { say(1) }\"}\n");
  TrainEvalOptions opts;
  opts.From = path;
  opts.Run = true;
  opts.Quiet = true;
  opts.CaseTimeout = std::chrono::milliseconds(400);
  TrainEvalReport rep;
  ASSERT_EQ(TrainEval(opts, &rep), nullptr);
  ASSERT_EQ(rep.Cases.size(), 3u);
  EXPECT_EQ(rep.Cases[0].Err, "run: time limit of 400 ms exceeded");
  EXPECT_EQ(rep.Cases[1].Err, "run: time limit of 400 ms exceeded");
  EXPECT_TRUE(rep.Cases[2].GoldOK);
  EXPECT_EQ(rep.GoldOK, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(PrintTrainEval(&rep), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\ngold validity 1/3 (33.3%)\n");
  EXPECT_EQ(PrintTrainEval(nullptr), 1);
}

TEST_F(Train, EvalLiveModel) {
  FakeServer down([](const Request&) { return Reply{500, "overloaded", {}, false}; });
  RunResult r = Run({"train", "eval", "--live", "-n", "2"},
                    {"OPENAI_BASE_URL=" + down.url() + "/v1", "OPENAI_API_KEY=k"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u);
  char want[256];
  std::snprintf(want, sizeof want, "%-24s gold=ok live=FAIL  live: chat HTTP 500: overloaded",
                "hello");
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(out[3], "gold validity 2/2 (100.0%)");
  EXPECT_EQ(out[4], "live validity 0/2 (0.0%)");
  ASSERT_EQ(down.requests().size(), 2u);
  nlohmann::json msgs = nlohmann::json::parse(down.requests()[0].body)["messages"];
  EXPECT_EQ(msgs[0]["content"], SystemCard());
  EXPECT_EQ(msgs[1]["content"],
            Examples()[0].Instruction + "\n\nRespond with a single complete Vorn program only.");

  // A model-written script runs as a package without grants: no files, no shell.
  const std::string marker = dir_ + "/written";
  FakeServer model([&](const Request&) {
    return llmtest::ChatReply("```vorn\nuse fs\nfn main {\n    fs.write(\"" + marker +
                              "\", \"x\")\n}\n```");
  });
  r = Run({"train", "eval", "--live", "--run", "-n", "1"},
          {"OPENAI_BASE_URL=" + model.url() + "/v1", "OPENAI_API_KEY=k"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(lines(r.out)[0].find("gold=ok live=FAIL  live: run: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("capability denied"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(marker));

  r = Run({"train", "eval", "--live"}, {"VORN_PROVIDER=anthropic"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, 11), "live eval: ");
}

}  // namespace
}  // namespace vorn::llmpack
