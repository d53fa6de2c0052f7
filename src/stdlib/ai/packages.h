// The AI packages: LLM chat and agents, MCP clients and server, tokenizers, the local
// model servers (Ollama, vLLM) and the inference and speech services.
// This header declares their builders for the package table.
#pragma once

#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::stdlib {

runtime::Value packageDeepgram(runtime::Env* env);
runtime::Value packageElevenLabs(runtime::Env* env);
runtime::Value packageLLM(runtime::Env* env);
runtime::Value packageMCP(runtime::Env* env);
runtime::Value packageMLInfer(runtime::Env* env);
runtime::Value packageOllama(runtime::Env* env);
runtime::Value packageTokenizer();
runtime::Value packageVLLM(runtime::Env* env);

}  // namespace vorn::stdlib
