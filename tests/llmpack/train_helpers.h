// Helpers of the training-command tests: files, and the fake `python3` that stands in for
// the Python training stack.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vorn::llmtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Logs its arguments, working directory and the training variables to $FAKE_LOG, then
// exits as told: FAKE_PROBE_RC for the package probe, FAKE_PIP_RC for pip, FAKE_TRAIN_RC
// for the training run (which also makes its output directory).
inline constexpr const char* kFakePython = R"sh(#!/bin/bash
{
  echo "argv: $*"
  echo "cwd: $(pwd)"
  echo "env: WANDB_DISABLED=${WANDB_DISABLED:-} TOKENIZERS_PARALLELISM=${TOKENIZERS_PARALLELISM:-} HF_HUB_DISABLE_TELEMETRY=${HF_HUB_DISABLE_TELEMETRY:-}"
} >> "$FAKE_LOG"
case "$1" in
  -c) exit "${FAKE_PROBE_RC:-0}" ;;
  -m) exit "${FAKE_PIP_RC:-0}" ;;
  train_trl.py) mkdir -p "$7"; exit "${FAKE_TRAIN_RC:-0}" ;;
esac
exit 0
)sh";

}  // namespace vorn::llmtest
