// Training bundles and the air-gapped pack: the corpus in five formats with the system
// card, few-shot prompt, statistics, dataset card, trainer configurations and guides;
// the model presets; and whether a fine-tuning API is the public service.
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "netsafe/url.h"
#include "vorn/std_streams.h"

namespace vorn::llmpack {

namespace {

// The include below supplies the initializer, so the .inc file has to hold nothing but an
// expression that converts to a string_view constant, such as a raw string literal; the semicolon
// after it ends the declaration.
constexpr std::string_view kTrainTRL =
#include "llmpack/train_trl.inc"
    ;

}  // namespace

// Written out as requirements-train.txt, one pip requirement per line. The versions are lower
// bounds, so newer releases also satisfy them. A const object at namespace scope is visible to
// other source files only when an extern declaration comes before it.
const std::string_view kTrainRequirements =
    "torch\n"
    "transformers>=4.45.0\n"
    "datasets>=2.20.0\n"
    "trl>=0.12.0\n"
    "peft>=0.13.0\n"
    "accelerate>=0.34.0\n";

namespace {

// Written unchanged as train.axolotl.yml. The dataset path is relative and must stay equal to the
// name PrepareTrainBundle gives the ShareGPT file. A micro batch of 2 with 4 accumulation steps
// makes 8 sequences per optimizer step on one device. Indentation is part of the YAML, so keep it
// when editing.
constexpr std::string_view kAxolotl =
    R"yml(# Axolotl starter for Vorn SFT data in ShareGPT form (sharegpt.jsonl).
# Axolotl: https://github.com/axolotl-ai-cloud/axolotl
base_model: meta-llama/Llama-3.2-3B-Instruct
model_type: AutoModelForCausalLM
tokenizer_type: AutoTokenizer

load_in_8bit: true
adapter: lora
lora_r: 16
lora_alpha: 32
lora_target_modules:
  - q_proj
  - v_proj
  - k_proj
  - o_proj

datasets:
  - path: sharegpt.jsonl
    type: sharegpt
    conversation: chatml

dataset_prepared_path: last_run_prepared
val_set_size: 0.05
output_dir: ./lora-out

sequence_len: 4096
sample_packing: true
pad_to_sequence_len: true

gradient_accumulation_steps: 4
micro_batch_size: 2
num_epochs: 3
optimizer: adamw_torch
lr_scheduler: cosine
learning_rate: 0.0002

train_on_inputs: false
group_by_length: false
bf16: auto
gradient_checkpointing: true
logging_steps: 5
warmup_ratio: 0.05
saves_per_epoch: 1
)yml";

// Becomes PRIVACY.md, which PrepareOfflinePack adds to the ordinary bundle. The finetune commands
// pass "--data ." and so must be run from inside the folder. File names, flags and the preset name
// are plain text here, so a change to one of them elsewhere has to be repeated by hand.
constexpr std::string_view kAirgapPrivacy = R"md(# Private / air-gapped Vorn fine-tuning

This folder is a complete training kit. The corpus stays on machines you control.

## Guarantee

| Way | Data leaves the machine? |
|---|---|
| `vorn train finetune --private` | **No** — local LoRA on open weights |
| `python3 train_trl.py` in this folder | **No** — disable the model hub when offline (below) |
| `vorn train finetune --backend openai` | **Yes** — uploads chat.jsonl to the API host |

## On the air-gapped GPU machine

1. Copy this whole directory to the machine.
2. Place the base weights in a local directory, or pre-fill the Hugging Face cache under `HF_HOME`.
3. Run:

```bash
export HF_HUB_OFFLINE=1 TRANSFORMERS_OFFLINE=1
export WANDB_DISABLED=true TOKENIZERS_PARALLELISM=false
vorn train finetune --private --skip-prepare --data . \
  --model /models/Qwen2.5-7B-Instruct --out vorn-lora --epochs 3
# or, when the hub can be reached once to download the weights:
vorn train finetune --private --skip-prepare --data . --preset qwen-7b --out vorn-lora --epochs 3
```

## More private data

Instruction rows (`instruction`, `output`) or chat rows (`messages`) from your own domain:

```bash
vorn train prepare -o . --from /secure/my-domain.jsonl --expand
```

## After training

Keep the adapters under `vorn-lora/`. Serve them with vLLM, TGI or an Ollama merge on your
own infrastructure, then point the toolchain at that private OpenAI-compatible base:

```bash
export VORN_API_BASE=http://127.0.0.1:8000/v1
export VORN_API_KEY=local-placeholder
export VORN_MODEL=vorn-writer
vorn train chat "Write a Vorn script that prints hello, world"
```

## Do not

- use `--backend openai` without `--allow-upload` for a confidential corpus (it refuses, on purpose);
- enable Weights & Biases or any other remote logging on air-gapped jobs.
)md";

// Becomes train_private.sh. The script first changes to its own directory, so a relative output or
// model path is resolved there and not where the caller stood. exec replaces the shell: when vorn
// is on the PATH its exit status is the script's, and the python3 line is reached only when vorn
// is not found. The defaults in ${1:-...} are needed because set -u makes a missing argument an
// error.
constexpr std::string_view kTrainPrivateSh = R"sh(#!/usr/bin/env bash
# Private fine-tune from this folder: the corpus never leaves this machine.
# usage: ./train_private.sh [model] [out-dir] [epochs]
set -euo pipefail
cd "$(dirname "$0")"
export WANDB_DISABLED=true TOKENIZERS_PARALLELISM=false HF_HUB_DISABLE_TELEMETRY=1
MODEL="${1:-Qwen/Qwen2.5-7B-Instruct}"
OUT="${2:-vorn-lora}"
EPOCHS="${3:-3}"
if command -v vorn >/dev/null 2>&1; then
  exec vorn train finetune --private --skip-prepare --data "$(pwd)" \
    --model "$MODEL" --out "$OUT" --epochs "$EPOCHS"
fi
python3 train_trl.py --data chat.jsonl --model "$MODEL" --out "$OUT" --epochs "$EPOCHS" --private
)sh";

// The host of the public OpenAI API.
constexpr std::string_view kOpenAIHost = "api.openai.com";

// Builds QUICKSTART.md around the bundle's directory and example count. The offline commands name
// vorn-airgap rather than dir because that is PrepareOfflinePack's default folder. The preset
// table is a handwritten extract of FrontierPresets and must be kept in step with it.
std::string quickstart(const std::string& dir, int rows) {
  std::string out = "# Fine-tune a model to write Vorn\n\nDataset: **" + std::to_string(rows) +
                    "** examples (SYSTEM.md baked into chat rows).\n\n";
  // Adjacent literals are joined by the compiler, so each + must have dir, or a string already
  // built from it, on one side; two bare literals cannot be added.
  out +=
      "## Private training (recommended for confidential data)\n\n"
      "The data never leaves your machines: open weights and a local LoRA run.\n\n"
      "```bash\n"
      "vorn train finetune --private --data " +
      dir +
      " --preset qwen-7b\n"
      "# air-gapped GPU box instead:\n"
      "vorn train offline -o vorn-airgap --expand\n"
      "# after copying vorn-airgap/ to the GPU machine:\n"
      "vorn train finetune --private --skip-prepare --data vorn-airgap --model "
      "/models/Qwen2.5-7B-Instruct\n"
      "```\n\n"
      "| Preset | Model |\n"
      "|---|---|\n"
      "| qwen-7b | Qwen/Qwen2.5-7B-Instruct |\n"
      "| llama-8b | meta-llama/Llama-3.1-8B-Instruct |\n"
      "| qwen-32b | Qwen/Qwen2.5-32B-Instruct |\n\n"
      "All presets: `vorn train presets`.\n\n"
      "Merge your private domain JSONL:\n\n"
      "```bash\n"
      "vorn train prepare -o " +
      dir +
      " --from /secure/domain.jsonl --expand\n"
      "```\n\n"
      "## Cloud fine-tuning (OpenAI)\n\n"
      "This uploads the data: use it only when the corpus may leave your network.\n\n"
      "```bash\n"
      "export OPENAI_API_KEY=sk-...\n"
      "vorn train finetune --backend openai --allow-upload --data " +
      dir +
      " --wait\n"
      "```\n\n"
      "A self-hosted OpenAI-compatible fine-tuning API inside your own network:\n\n"
      "```bash\n"
      "export VORN_API_BASE=https://ft.internal.example/v1\n"
      "export VORN_API_KEY=...\n"
      "vorn train finetune --backend openai --private-endpoint --wait\n"
      "```\n\n"
      "## After training\n\n"
      "```bash\n"
      "vorn check model_output.vorn\n"
      "vorn run model_output.vorn\n"
      "vorn eval examples/realworld/\n"
      "```\n";
  return out;
}

// The default mode lets the owner write and everyone read; the two script files pass 0755 instead
// so that they can be executed directly.
HostErr writeFile(const std::filesystem::path& dir, const char* name, std::string_view data,
                  unsigned mode = 0644) {
  return WriteFileMode((dir / name).string(), data, mode, true);
}

// A JSONL file written by one of the five writers, created with rw-rw-rw- before the mask.
HostErr writeJSONL(const std::filesystem::path& dir, const char* name,
                   HostErr (*writer)(std::ostream&, const std::vector<Example>&),
                   const std::vector<Example>& rows) {
  // The whole format is rendered in memory first, so a failing writer returns before the file on
  // disk is touched. The price is holding that format's full text, and str() makes a second copy
  // of it.
  std::ostringstream buf;
  if (HostErr err = writer(buf, rows)) return err;
  return WriteFileMode((dir / name).string(), buf.str(), 0666, false);
}

}  // namespace

// Holds the same text that PrepareTrainBundle writes as train_trl.py. The string is built once, on
// first use, and the returned reference stays valid until static objects are destroyed at exit.
const std::string& TrainTRLScript() {
  static const std::string script(kTrainTRL);
  return script;
}

// IDs must be written in lower case, because ResolvePreset lowers the name it is given and then
// compares exactly. The order here is the order PrintPresets shows. VRAMHint is display text, not
// a number to compute with.
const std::vector<ModelPreset>& FrontierPresets() {
  // Built on first use rather than when vorn starts.
  static const std::vector<ModelPreset> kPresets = {
      {"qwen-1.5b", "Qwen/Qwen2.5-1.5B-Instruct", "~4 GB", "fast smoke / laptops"},
      {"qwen-7b", "Qwen/Qwen2.5-7B-Instruct", "~16 GB LoRA", "strong small frontier open"},
      {"qwen-32b", "Qwen/Qwen2.5-32B-Instruct", "~48+ GB LoRA", "large open coder/agent"},
      {"llama-8b", "meta-llama/Llama-3.1-8B-Instruct", "~16 GB LoRA", "Meta open frontier 8B"},
      {"llama-70b", "meta-llama/Llama-3.1-70B-Instruct", "~2×A100 LoRA", "large open frontier"},
      {"gemma-9b", "google/gemma-2-9b-it", "~20 GB LoRA", "Google open instruct"},
      {"phi-14b", "microsoft/Phi-3-medium-4k-instruct", "~24 GB LoRA", "compact MS open"},
      {"deepseek-7b", "deepseek-ai/deepseek-llm-7b-chat", "~16 GB LoRA", "DeepSeek open chat"},
  };
  return kPresets;
}

// Accepts surrounding blanks and either letter case: " Qwen-7B " finds qwen-7b. An unknown name
// resets *out to an empty preset, so values from an earlier lookup do not linger. out must not be
// null.
bool ResolvePreset(const std::string& name, ModelPreset* out) {
  std::string id = LowerASCII(TrimSpace(name));
  for (const ModelPreset& p : FrontierPresets()) {
    if (p.ID == id) {
      *out = p;
      return true;
    }
  }
  *out = ModelPreset{};
  return false;
}

void PrintPresets() {
  auto row = [](const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    char line[512];
    // The widths pad but do not cut: with fields that fit, the notes start after 2+12+1+42+1+14+1
    // = 73 bytes, and a longer field pushes the rest right. snprintf does cut at the buffer size,
    // and a row that long would lose its newline.
    std::snprintf(line, sizeof line, "  %-12s %-42s %-14s %s\n", a.c_str(), b.c_str(), c.c_str(),
                  d.c_str());
    vorn::StdOut() << line;
  };
  vorn::StdOut() << "Private frontier presets (local LoRA — training data never uploaded):\n\n";
  row("PRESET", "MODEL", "VRAM", "NOTES");
  for (const ModelPreset& p : FrontierPresets()) row(p.ID, p.Model, p.VRAMHint, p.Description);
  vorn::StdOut() << "\nUsage:\n"
                    "  vorn train finetune --private --preset qwen-7b\n"
                    "  vorn train finetune --private --model /path/to/local-weights\n"
                    "  vorn train offline -o vorn-airgap --expand   # USB / air-gapped GPU box\n\n"
                    "Cloud OpenAI fine-tune uploads chat.jsonl — not private. Use only with "
                    "--allow-upload.\n";
  vorn::StdOut().flush();
}

bool IsCloudOpenAI(const std::string& base) {
  std::string text = TrimSpace(base);
  // A blank base counts as the public service, so a caller that sets no base gets the cloud
  // answer.
  if (text.empty()) return true;
  netsafe::URL u;
  std::string err;
  if (!netsafe::ParseURL(text, &u, &err)) return false;
  // The whole host name is compared, without regard to case, so a longer name that merely contains
  // the public host does not match.
  return LowerASCII(u.Hostname()) == kOpenAIHost;
}

// Works in two phases: first gather, check and expand the rows, then write the files. Bad data
// therefore stops the run before the directory is made, while a failed write returns at once and
// leaves the files already written in place.
HostErr PrepareTrainBundle(const PrepareOptions& opts) {
  const std::string dirText = opts.OutDir.empty() ? "vorn-sft" : opts.OutDir;
  const std::filesystem::path dir(dirText);
  std::vector<Example> rows = Examples();
  if (rows.empty()) return runtime::MakeError("empty training corpus");
  // ValidateAll takes no rows and runs before the merge, so the rows from opts.From need their own
  // check below. Its failures are all printed, and the caller gets one general error.
  if (std::vector<HostErr> errs = ValidateAll(); !errs.empty()) {
    for (const HostErr& e : errs) vorn::StdErr() << e->Message() << "\n";
    return runtime::MakeError("corpus validation failed");
  }
  size_t privateRows = 0;
  if (!opts.From.empty()) {
    std::vector<Example> extra;
    if (HostErr err = LoadExamplesFile(opts.From, &extra)) {
      return runtime::MakeError("private data --from: " + err->Message());
    }
    // Stops at the first bad row, and nothing is merged unless the whole file passes.
    for (const Example& ex : extra) {
      if (HostErr err = ValidateExample(ex)) {
        return runtime::MakeError("private data --from: " + err->Message());
      }
    }
    privateRows = extra.size();
    rows.insert(rows.end(), extra.begin(), extra.end());
    vorn::StdErr() << "merged " << privateRows << " private examples from " << opts.From << "\n";
  }
  // Counted after the merge, so private rows belong to the base and are handed to Expand along
  // with the others.
  const size_t base = rows.size();
  if (opts.Expand) rows = Expand(rows);

  if (HostErr err = MakeDirs(dirText)) return err;

  Stats st = ComputeStats(rows);
  // With 100 built-in and 20 private rows, base is 120; if Expand returns 300 rows, 180 are
  // counted as added. The subtraction is unsigned, so it relies on Expand never returning fewer
  // rows than it was given.
  st.Expanded = static_cast<int>(rows.size() - base);
  // Zero or a negative count selects the default of 8.
  const int few = opts.FewShot <= 0 ? 8 : opts.FewShot;
  if (HostErr err = writeFile(dir, "SYSTEM.md", SystemCard())) return err;
  if (HostErr err = writeFile(dir, "fewshot.md", FewShot(few))) return err;
  // The five writers receive the same final row list, private and expanded rows included.
  if (HostErr err = writeJSONL(dir, "sft.jsonl", WriteInstructionJSONL, rows)) return err;
  if (HostErr err = writeJSONL(dir, "chat.jsonl", WriteChatJSONL, rows)) return err;
  if (HostErr err = writeJSONL(dir, "alpaca.jsonl", WriteAlpacaJSONL, rows)) return err;
  if (HostErr err = writeJSONL(dir, "sharegpt.jsonl", WriteShareGPTJSONL, rows)) return err;
  if (HostErr err = writeJSONL(dir, "completions.jsonl", WriteCompletionsJSONL, rows)) return err;
  if (HostErr err = writeFile(dir, "stats.json", StatsJSON(st) + "\n")) return err;
  if (HostErr err = writeFile(dir, "README.md", DatasetCard(st))) return err;
  if (HostErr err = writeFile(dir, "train.axolotl.yml", kAxolotl)) return err;
  if (HostErr err = writeFile(dir, "train_trl.py", kTrainTRL, 0755)) return err;
  if (HostErr err = writeFile(dir, "requirements-train.txt", kTrainRequirements)) return err;
  // Gets the directory as the caller gave it, or the default, so that the printed commands can be
  // pasted from the same working directory.
  if (HostErr err = writeFile(dir, "QUICKSTART.md", quickstart(dirText, st.Count))) return err;

  // Reached only after the last file is written, so a failed run prints no summary. With the
  // numbers above it reads "300 examples (120 rows before expand + 180 paraphrases)".
  vorn::StdOut() << "prepared " << dirText << "/\n  " << rows.size() << " examples";
  if (st.Expanded > 0) {
    vorn::StdOut() << " (" << base << " rows before expand + " << st.Expanded << " paraphrases)";
  }
  if (privateRows > 0) vorn::StdOut() << "  [+" << privateRows << " private domain]";
  vorn::StdOut() << "\n  formats: sft, chat, alpaca, sharegpt, completions\n"
                    "  private (data stays on-box):\n"
                    "    vorn train finetune --private --data "
                 << dirText
                 << " --preset qwen-7b\n"
                    "    vorn train offline -o vorn-airgap --expand   # air-gapped GPU kit\n"
                    "  cloud OpenAI (uploads chat.jsonl — needs --allow-upload):\n"
                    "    vorn train finetune --backend openai --allow-upload --data "
                 << dirText
                 << " --wait\n"
                    "  see QUICKSTART.md · PRIVACY path: --private\n";
  vorn::StdOut().flush();
  return nullptr;
}

HostErr PrepareOfflinePack(const OfflinePackOptions& opts) {
  // The default is settled here and passed on; an empty OutDir would make PrepareTrainBundle
  // choose its own vorn-sft, and the two extra files would go to a different folder.
  const std::string dirText = opts.OutDir.empty() ? "vorn-airgap" : opts.OutDir;
  PrepareOptions prep;
  prep.OutDir = dirText;
  prep.Expand = opts.Expand;
  prep.FewShot = 8;
  prep.From = opts.From;
  // Must come first, since it creates the directory that the next two writes need. It prints its
  // own summary, so a successful run shows both reports.
  if (HostErr err = PrepareTrainBundle(prep)) return err;
  const std::filesystem::path dir(dirText);
  if (HostErr err = writeFile(dir, "PRIVACY.md", kAirgapPrivacy)) return err;
  if (HostErr err = writeFile(dir, "train_private.sh", kTrainPrivateSh, 0755)) return err;
  vorn::StdOut() << "offline private pack → " << dirText
                 << "/\n"
                    "  PRIVACY.md · train_private.sh · chat.jsonl · train_trl.py\n"
                    "  copy this folder to a GPU box; training data stays private\n"
                    "  then: vorn train finetune --private --skip-prepare --data "
                 << dirText << " --preset qwen-7b\n";
  vorn::StdOut().flush();
  return nullptr;
}

}  // namespace vorn::llmpack
