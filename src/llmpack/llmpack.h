// The code-generation and fine-tuning kit behind `vorn gen`, `train`, `prompt`,
// `ollama` and `vllm`: a chat client of its own (the commands run outside any script),
// provider detection, the built-in training corpus and system card, generation with
// validation, gold evaluation, training bundles and fine-tuning runs.
#pragma once

#include <cstdint>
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

// One record of the built-in corpus.
struct Example {
  std::string ID;
  std::vector<std::string> Tags;
  std::string Instruction;
  std::string Output;
};

const std::vector<Example>& Examples();
const std::string& SystemPrompt();
HostErr WritePrompt(std::ostream& out, int examples);
HostErr WriteTrainJSONL(std::ostream& out);
HostErr WriteTrainChatJSONL(std::ostream& out);
HostErr TrainStats(bool expand);
HostErr ValidateTrainCorpus();

// ---- Gold evaluation ----

struct TrainEvalOptions {
  std::string From;
  int Limit = 0;
  bool Run = false;
  bool Live = false;
  bool Quiet = false;
};

struct TrainEvalCase {
  std::string ID;
  bool OK = false;
  std::string Error;
};

struct TrainEvalReport {
  std::vector<TrainEvalCase> Gold;
  std::vector<TrainEvalCase> Live;
  bool LiveRan = false;
};

HostErr TrainEval(const TrainEvalOptions& opts, TrainEvalReport* report);
// Prints the summary; the exit code (0 when every gold example is valid).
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
};

HostErr PrepareTrainBundle(const PrepareOptions& opts);
HostErr PrepareOfflinePack(const OfflinePackOptions& opts);
void PrintPresets();
HostErr Finetune(const FinetuneOptions& opts);
HostErr FinetuneStatus(const std::string& base, const std::string& key, const std::string& job);

}  // namespace vorn::llmpack
