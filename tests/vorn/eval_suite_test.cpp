// The example suite's choices for one script: the mock model and its arguments.
#include "vorn/eval_suite.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "runtime/env.h"
#include "test_util.h"

namespace vorn {
namespace {

// SetUp, TearDown and the mock-model test all loop over this list, so a name added here is
// cleared, restored and tested in one step.
const char* const kProviderVars[] = {"OPENAI_API_KEY", "LLM_API_KEY", "ANTHROPIC_API_KEY",
                                     "OLLAMA_HOST"};

// Clears the provider variables for one test and puts them back afterwards.
class EvalSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProviderVars) {
      // The value is copied into a std::string before unsetenv, which may invalidate the pointer
      // getenv returned. A variable that was not set gets no entry, while one set to an empty
      // string does, so the two states stay distinct on restore.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Unsetting comes first so that a variable a test set, but which was absent before, does not
    // leak into later tests.
    for (const char* name : kProviderVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EvalSuiteTest, MockModelOnlyForLLMScriptsWithoutAProvider) {
  const std::string llm = "fn main() { say(llm.chat(\"hi\")) }";
  EXPECT_TRUE(UsesMockLLM(llm, {}));
  EXPECT_TRUE(UsesMockLLM("x := ollama.generate()", {}));
  EXPECT_TRUE(UsesMockLLM("x := vllm.chat()", {}));
  EXPECT_FALSE(UsesMockLLM("fn main() { say(1) }", {}));

  Options withHook;
  withHook.LLMDo = [](std::string_view) { return runtime::LLMReply{}; };
  EXPECT_FALSE(UsesMockLLM(llm, withHook));

  // Every other provider variable is unset while one is tried. Without the unsetenv at the end of
  // a round, the previous name's "configured" would make the next name's empty check fail.
  for (const char* name : kProviderVars) {
    setenv(name, "", 1);
    EXPECT_TRUE(UsesMockLLM(llm, {})) << name << " set but empty";
    setenv(name, "configured", 1);
    EXPECT_FALSE(UsesMockLLM(llm, {})) << name;
    unsetenv(name);
  }
}

TEST_F(EvalSuiteTest, CallerArgumentsReplaceTheDefaults) {
  testing::TempDir dir;
  // The script exits with 7 unless it gets exactly two arguments, the second being "given". The
  // default arguments therefore end in "exit 7", while {path, "given"} has length 2 and runs to
  // the end.
  const std::string path = dir.Write(
      "urls.vorn", "fn main() {\n  if len(args) != 2 || args[1] != \"given\" {\n    cli.exit(7)\n  }\n}\n");
  EXPECT_EQ(evalFile(path, {}).Err, "exit 7");
  Options opts;
  opts.Args = {path, "given"};
  EvalCase c = evalFile(path, opts);
  EXPECT_TRUE(c.OK) << c.Err;
  EXPECT_FALSE(c.Skipped);
  EXPECT_EQ(c.Name, "urls.vorn");
}

TEST_F(EvalSuiteTest, OutputIsCapturedAndUnreadableFilesFail) {
  testing::TempDir dir;
  const std::string path = dir.Write("out.vorn", "fn main() {\n  say(\"captured\")\n}\n");
  EvalCase c = evalFile(path, {});
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Out, "captured\n");
  EvalCase missing = evalFile(dir.path().string() + "/gone.vorn", {});
  EXPECT_FALSE(missing.OK);
  EXPECT_FALSE(missing.Skipped);
  EXPECT_EQ(missing.Err, "open " + dir.path().string() + "/gone.vorn: No such file or directory");
}

}  // namespace
}  // namespace vorn
