// The code-generation and fine-tuning kit behind `vorn gen`, `train`, `prompt`,
// `ollama` and `vllm`: a chat client of its own (the commands run outside any script),
// provider detection, the built-in training corpus and system card, generation with
// validation, gold evaluation, training bundles and fine-tuning runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn::httpc {
class Client;
}

namespace vorn::llmpack {

using runtime::HostErr;

// ---- Chat client and providers ----

struct ChatMessage {
  std::string Role;
  std::string Content;
};

// One configured provider. The commands reach the servers their user named (a model
// server on the local network included), so its HTTP client runs without the outbound
// address guard of the script packages; credentials still stay with their host when a
// server redirects.
struct LLMClient {
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::string Provider;
  // Performs the requests; the first Chat makes one (120-second limit) when absent.
  std::shared_ptr<httpc::Client> HTTP;
  // One request: the reply text, or *err set.
  std::string Chat(const std::vector<ChatMessage>& msgs, HostErr* err);
};

struct OllamaRunningModel {
  std::string Name;
  int64_t Size = 0;
  int64_t VRAMb = 0;
};

// The keys sent to local servers that were given none (they accept any).
inline constexpr std::string_view kVLLMPlaceholderKey = "EMPTY";
inline constexpr std::string_view kOllamaPlaceholderKey = "ollama";

std::string DetectProvider();
HostErr NewLLMClientFromEnv(LLMClient* out);
std::string OllamaNativeBase();
std::string OllamaOpenAIBase();
std::string VLLMOpenAIBase();
HostErr ListOpenAIModels(const std::string& base, const std::string& key,
                         std::vector<std::string>* ids);
HostErr OllamaListTags(const std::string& base, std::vector<std::string>* names);
HostErr OllamaPS(const std::string& base, std::vector<OllamaRunningModel>* models);
HostErr PingURL(const std::string& url);
void ProviderStatus(std::string* provider, std::string* detail, bool* ready);
// The script of a model's reply: the fence tagged vorn, then kelt, then a bare fence.
std::string ExtractVornCode(const std::string& reply);

// The text without Unicode white space at either end.
std::string TrimSpace(std::string_view s);
// The text itself when at most n bytes long, else its first n bytes and "…".
std::string Truncate(std::string_view s, size_t n);

// ---- Generation ----

struct GenOptions {
  std::string Task;
  // Empty: "generated.vorn".
  std::string Out;
  std::string Model;
  int MaxRetries = 2;
  bool DryRun = false;
  bool RunAfter = false;
  bool Quiet = false;
};

HostErr Gen(const GenOptions& opts);
HostErr TrainChat(const std::string& prompt, const std::string& model);

// ---- Training-data pack ----

// One training example: a task and a complete script that solves it.
struct Example {
  std::string ID;
  std::string Instruction;
  std::string Input;  // optional extra input for the task
  std::string Output;
  std::vector<std::string> Tags;
};

// Statistics of a prepared corpus. `Expanded` counts the rows added by paraphrasing.
struct Stats {
  int Count = 0;
  int Expanded = 0;
  std::map<std::string, int> Tags;
  double AvgOut = 0;
};

// The embedded system card, as authored.
const std::string& SystemPrompt();
// The card as the kit uses it: trimmed, followed by one line feed.
std::string SystemCard();
// The built-in corpus, in file order; a line that does not decode is skipped.
const std::vector<Example>& Examples();
// A user's corpus file of instruction rows or chat rows ("messages").
HostErr LoadExamplesFile(const std::string& path, std::vector<Example>* out);
// Whether the output is a non-empty script with `fn main` that parses.
HostErr ValidateExample(const Example& ex);
// The errors of the invalid built-in examples.
std::vector<HostErr> ValidateAll();
// Each example followed by copies with paraphrased instructions (ids "<id>_v<n>").
std::vector<Example> Expand(const std::vector<Example>& rows);
// The system, user and assistant turns of one example.
std::vector<ChatMessage> ChatMessages(const Example& ex);
// The few-shot prompt over the first n built-in examples (all when n <= 0 or too many).
std::string FewShot(int n);
Stats ComputeStats(const std::vector<Example>& rows);
// The JSON form of the stats, indented by two spaces, without a final line feed.
std::string StatsJSON(const Stats& st);
// The Markdown README of a training bundle.
std::string DatasetCard(const Stats& st);

// The five training formats: one JSON object and a line feed per example.
HostErr WriteInstructionJSONL(std::ostream& out, const std::vector<Example>& rows);
HostErr WriteChatJSONL(std::ostream& out, const std::vector<Example>& rows);
HostErr WriteAlpacaJSONL(std::ostream& out, const std::vector<Example>& rows);
HostErr WriteShareGPTJSONL(std::ostream& out, const std::vector<Example>& rows);
HostErr WriteCompletionsJSONL(std::ostream& out, const std::vector<Example>& rows);

// The card and, when examples > 0, a line feed and the few-shot prompt.
HostErr WritePrompt(std::ostream& out, int examples);
// The embedded corpus byte for byte.
HostErr WriteTrainJSONL(std::ostream& out);
HostErr WriteTrainChatJSONL(std::ostream& out);
// Prints the corpus size, average output size and the count per tag.
HostErr TrainStats(bool expand);
// Prints each invalid built-in example on standard error ("%d invalid examples"), or
// "ok — N training examples valid".
HostErr ValidateTrainCorpus();

// ---- Gold evaluation ----

struct TrainEvalOptions {
  std::string From;
  int Limit = 0;
  bool Run = false;
  bool Live = false;
  bool Quiet = false;
  // The time one script may run before its case fails.
  std::chrono::milliseconds CaseTimeout{10000};
};

struct TrainEvalCase {
  std::string ID;
  bool GoldOK = false;
  bool LiveOK = false;
  std::string Err;
  std::string LiveErr;
};

struct TrainEvalReport {
  int Total = 0;
  int GoldOK = 0;
  int LiveOK = 0;
  int LiveN = 0;
  double GoldAcc = 0;
  double LiveAcc = 0;
  std::vector<TrainEvalCase> Cases;
};

// Scores the gold corpus (and, live, the configured model), printing one line per case
// unless quiet.
HostErr TrainEval(const TrainEvalOptions& opts, TrainEvalReport* report);
// Prints the summary; the exit code (0 when every gold example is valid, 1 otherwise or
// without a report).
int PrintTrainEval(const TrainEvalReport* report);

// ---- Bundles, presets and fine-tuning ----

struct PrepareOptions {
  std::string OutDir = "vorn-sft";
  bool Expand = false;
  int FewShot = 8;
  std::string From;
};

struct OfflinePackOptions {
  std::string OutDir = "vorn-airgap";
  bool Expand = false;
  std::string From;
};

struct ModelPreset {
  std::string ID;
  std::string Model;
  std::string VRAMHint;
  std::string Description;
};

struct FinetuneOptions {
  std::string Backend;
  std::string DataDir = "vorn-sft";
  std::string Model;
  std::string Preset;
  std::string OutDir;
  int Epochs = 0;
  bool DryRun = false;
  bool SkipPrepare = false;
  bool Expand = true;
  bool InstallDeps = false;
  bool Private = false;
  bool AllowUpload = false;
  bool PrivateEndpoint = false;
  std::string From;
  std::string OpenAIAPIKey;
  std::string OpenAIBaseURL;
  bool Wait = false;
  // The pause between two status queries of a cloud job.
  std::chrono::milliseconds PollInterval{15000};
};

HostErr PrepareTrainBundle(const PrepareOptions& opts);
HostErr PrepareOfflinePack(const OfflinePackOptions& opts);
const std::vector<ModelPreset>& FrontierPresets();
// The preset whose id equals the trimmed, lower-cased name.
bool ResolvePreset(const std::string& name, ModelPreset* out);
void PrintPresets();
// Whether a fine-tuning API base URL is the public OpenAI service (an empty one is).
bool IsCloudOpenAI(const std::string& base);
// The embedded local trainer script.
const std::string& TrainTRLScript();
HostErr Finetune(FinetuneOptions opts);
HostErr FinetuneStatus(const std::string& base, const std::string& key, const std::string& job);

}  // namespace vorn::llmpack
