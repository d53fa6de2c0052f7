// Code generation: the model writes a script for a task, our front end checks it, and
// the diagnostics go back to the model until the script is valid or the retries run out.
#include <filesystem>

#include "compile/compiler.h"
#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "vorn/std_streams.h"
#include "vorn/vorn.h"

namespace vorn::llmpack {

namespace {

constexpr std::string_view kDefaultOut = "generated.vorn";
constexpr std::string_view kDefaultChatPrompt = "Write a Vorn script that prints hello, vorn";

// Nothing when the script parses and type-checks; else every problem in one error.
HostErr validateVornSource(const std::string& code) {
  if (TrimSpace(code).empty()) return runtime::MakeError("empty program");
  if (code.find("fn main") == std::string::npos) return runtime::MakeError("missing fn main");
  return InferSource("gen.vorn", code).Err;
}

// Creates or replaces the file, new files with mode rw-r--r--.
HostErr writeScript(const std::string& path, const std::string& code) {
  return WriteFileMode(path, code + "\n", 0644, false);
}

// Runs a model-written script as a named package without grants: the packages that
// reach the system, the network or secrets are withheld, as for any package that
// declares no capabilities.
HostErr runGenerated(const std::string& abs) {
  Options opts;
  opts.Args = {abs};
  Context ctx = New(std::move(opts));
  compile::RunAsNamedPackage(ctx.Env(), std::filesystem::path(abs).parent_path().string(), {});
  return ctx.RunFile(nullptr, abs);
}

}  // namespace

HostErr Gen(const GenOptions& opts) {
  if (TrimSpace(opts.Task).empty()) {
    return runtime::MakeError("usage: vorn gen \"describe what you want\"");
  }
  std::string out = opts.Out.empty() ? std::string(kDefaultOut) : opts.Out;
  int maxRetries = opts.MaxRetries <= 0 ? 2 : opts.MaxRetries;
  std::string card = SystemCard();
  if (opts.DryRun) {
    vorn::StdOut() << "--- system ---\n" << card << "--- user ---\n" << opts.Task << "\n";
    vorn::StdOut().flush();
    return nullptr;
  }
  LLMClient client;
  if (HostErr err = NewLLMClientFromEnv(&client)) return err;
  if (!opts.Model.empty()) client.Model = opts.Model;

  std::vector<ChatMessage> conv = {
      {"system", card},
      {"user", opts.Task +
                   "\n\nRespond with a single complete Vorn program only (fn main …). Prefer "
                   "```vorn fences."}};
  std::string code;
  HostErr invalid;
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (!opts.Quiet) {
      if (attempt == 0) {
        vorn::StdErr() << "generating Vorn with " << client.Model << " …\n";
      } else {
        vorn::StdErr() << "fix attempt " << attempt << "/" << maxRetries << " …\n";
      }
    }
    HostErr err;
    std::string reply = client.Chat(conv, &err);
    if (err) return err;
    code = ExtractVornCode(reply);
    invalid = validateVornSource(code);
    if (!invalid) break;
    conv.push_back({"assistant", reply});
    conv.push_back({"user", "That Vorn failed validation:\n" + invalid->Message() +
                                "\n\nReturn a fixed complete Vorn program only."});
  }
  if (invalid) {
    // Written for inspection only; the invalid output is the error to report.
    static_cast<void>(writeScript(out, code));
    return runtime::MakeError("model output invalid after retries: " + invalid->Message() +
                              "\n(wrote " + out + " for inspection)");
  }
  if (HostErr err = writeScript(out, code)) return err;
  std::string abs, absErr;
  if (!AbsolutePath(out, &abs, &absErr)) return runtime::MakeError(absErr);
  if (!opts.Quiet) vorn::StdOut() << "wrote " << abs << "\n";
  vorn::StdOut().flush();
  if (!opts.RunAfter) return nullptr;
  if (!opts.Quiet) vorn::StdErr() << "running …\n";
  return runGenerated(abs);
}

HostErr TrainChat(const std::string& prompt, const std::string& model) {
  LLMClient client;
  if (HostErr err = NewLLMClientFromEnv(&client)) return err;
  if (!model.empty()) client.Model = model;
  std::string user = TrimSpace(prompt).empty() ? std::string(kDefaultChatPrompt) : prompt;
  user += "\n\nComplete Vorn program only.";
  HostErr err;
  std::string reply = client.Chat({{"system", SystemCard()}, {"user", user}}, &err);
  if (err) return err;
  std::string code = ExtractVornCode(reply);
  vorn::StdOut() << code << "\n";
  vorn::StdOut().flush();
  vorn::StdErr() << "---\n";
  if (HostErr invalid = validateVornSource(code)) {
    vorn::StdErr() << "validation: " << invalid->Message() << "\n";
    return invalid;
  }
  vorn::StdErr() << "validation: ok\n";
  return nullptr;
}

}  // namespace vorn::llmpack
