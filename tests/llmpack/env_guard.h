// Clears every provider variable of the process environment for one test and puts the
// old values back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vorn::llmtest {

// An EnvGuard saves and unsets the variables listed here when it is built and restores them when
// it is destroyed, so in between a test sees only the provider settings it makes itself through
// Set.
inline const char* const kProviderVars[] = {
    "VORN_PROVIDER",      "LLM_PROVIDER",   "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "VORN_API_KEY",
    "LLM_API_KEY",        "OLLAMA_HOST",    "OLLAMA_BASE_URL",   "VLLM_BASE_URL",  "VLLM_HOST",
    "OPENAI_BASE_URL",    "VORN_API_BASE",  "LLM_BASE_URL",      "VLLM_API_KEY",   "OLLAMA_API_KEY",
    "VLLM_MODEL",         "VORN_MODEL",     "LLM_MODEL",         "OPENAI_MODEL",   "OLLAMA_MODEL",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"};

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kProviderVars) {
      const char* v = std::getenv(name);
      // An unset variable is stored as nullopt, which differs from an empty value, so the
      // destructor can unset it again.
      saved_[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Only names listed in kProviderVars are put back by the destructor; a value set under another
  // name outlives the guard.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vorn::llmtest
