/*
 * Turns the words of three commands into llmpack calls, and their results into printed lines and
 * an exit code. Errors travel as HostErr, where null means success; results go to standard output
 * and error messages to standard error. Chat with either server shares one path, which passes its
 * settings through the process environment and so must set them before the client is built.
 * Pulling a model is the one case that starts another program and waits for it.
 */
#include "cmd/llm_cmds.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "llmpack/llmpack.h"
#include "runtime/quote.h"
#include "vorn/std_streams.h"
#include "vorn/usage.h"

// POSIX leaves this declaration to the program. Handing it to the spawn call gives the child our
// current environment.
extern char** environ;

namespace vorn::cmd {

namespace {

using Args = std::vector<std::string>;
using llmpack::HostErr;

constexpr std::string_view kDefaultChatPrompt = "Say hello in one short sentence.";

// Adds the newline itself, so the text must come without one.
int usage(std::string_view text) {
  vorn::StdErr() << text << "\n";
  return 2;
}

// Takes null as well, so a caller can return an operation's result through it directly, as cmdGen
// does.
int report(const HostErr& err) {
  if (err == nullptr) return 0;
  vorn::StdErr() << err->Message() << "\n";
  return 1;
}

// Runs `ollama pull MODEL` from the search path, by argv and with our own standard
// streams; the failure to start it or its unsuccessful end, else empty.
std::string runOllamaPull(const std::string& model) {
  // Owns the characters that cargv points into, so it must stay unchanged and alive until the
  // spawn call has returned.
  std::vector<std::string> argv = {"ollama", "pull", model};
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  // posix_spawnp finds the end of the arguments only by this null pointer.
  cargv.push_back(nullptr);
  // The child writes straight to the shared descriptors, so text still buffered here would
  // otherwise appear after its output.
  vorn::StdOut().flush();
  vorn::StdErr().flush();
  pid_t pid = -1;
  // The error number is the return value, not errno. No shell is involved, so the model name stays
  // one argument even with spaces in it.
  int rc = ::posix_spawnp(&pid, "ollama", nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    return rc == ENOENT ? "exec: \"ollama\": executable file not found in $PATH"
                        : "exec: \"ollama\": " + std::string(std::strerror(rc));
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would still be 0 and read as a
  // successful exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // Empty stands for success; an exit code of 3 gives "exit status 3".
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  // Without WUNTRACED the wait reports only children that have ended, so one that did not exit was
  // killed by a signal.
  return "signal: " + std::string(strsignal(WTERMSIG(status)));
}

// The `chat` subcommand of both servers: the words after "chat" give the model ("-m" or
// "--model" and a word) and the prompt (the last word not beginning with "-").
int chatWith(const Args& args, const char* provider, const char* modelVar) {
  // Empty means no model was named; the environment's model setting and the client's own choice
  // are then left alone.
  std::string model;
  std::string prompt(kDefaultChatPrompt);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-m" || a == "--model") {
      // Moving i past the value keeps it from being taken as the prompt below. A flag in last
      // place is ignored.
      if (i + 1 < args.size()) model = args[++i];
    } else if (!a.starts_with("-")) {
      // Each bare word replaces the one before: `chat say hello` sends only "hello", so a longer
      // prompt has to be quoted.
      prompt = a;
    }
  }
  // The client built next reads the provider from the process environment.
  ::setenv("VORN_PROVIDER", provider, 1);
  if (!model.empty()) ::setenv(modelVar, model.c_str(), 1);
  llmpack::LLMClient client;
  if (HostErr err = llmpack::NewLLMClientFromEnv(&client)) return report(err);
  // Set on the client too, so the model from the command line wins over whatever the environment
  // gave.
  if (!model.empty()) client.Model = model;
  HostErr err;
  std::string reply = client.Chat({{"user", prompt}}, &err);
  if (err) return report(err);
  vorn::StdOut() << reply << "\n";
  return 0;
}

}  // namespace

int cmdGen(const Args& args) {
  llmpack::GenOptions opts;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value flag in last place has nothing to take and is passed over without an error.
    bool hasNext = i + 1 < args.size();
    if (a == "-o" || a == "--out") {
      if (hasNext) opts.Out = args[++i];
    } else if (a.starts_with("--out=")) {
      // 6 is the length of "--out=", so "--out=a.vorn" gives "a.vorn".
      opts.Out = a.substr(6);
    } else if (a == "--model" || a == "-m") {
      if (hasNext) opts.Model = args[++i];
    } else if (a == "--run") {
      opts.RunAfter = true;
    } else if (a == "--dry-run") {
      opts.DryRun = true;
    } else if (a == "-q" || a == "--quiet") {
      // The catch-all for "-" comes after this, the last known flag; a new flag must be tested
      // before it or it is refused as unknown.
      opts.Quiet = true;
    } else if (a.starts_with("-")) {
      vorn::StdErr() << "unknown flag " << runtime::QuoteString(a) << "\n";
      return 2;
    } else {
      words.push_back(a);
    }
  }
  // Joins the bare words with single spaces, so `gen print primes` and `gen "print primes"` give
  // the same task.
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) opts.Task += " ";
    opts.Task += words[i];
  }
  // Catches both no words at all and a single empty quoted one.
  if (opts.Task.empty()) return usage(CommandUsage("gen"));
  opts.MaxRetries = 2;
  return report(llmpack::Gen(opts));
}

int cmdOllama(const Args& args) {
  if (args.empty()) return usage(CommandUsage("ollama"));
  const std::string& sub = args[0];
  if (sub == "list" || sub == "ls" || sub == "tags") {
    std::vector<std::string> names;
    if (HostErr err = llmpack::OllamaListTags("", &names)) {
      vorn::StdErr() << err->Message() << "\n"
                     << "hint: start ollama (ollama serve) and pull a model\n";
      return 1;
    }
    // Having no models is not an error: the note goes to standard output and the exit code is 0.
    if (names.empty()) vorn::StdOut() << "(no models — ollama pull llama3.2)\n";
    for (const std::string& n : names) vorn::StdOut() << n << "\n";
    return 0;
  }
  if (sub == "ps") {
    std::vector<llmpack::OllamaRunningModel> models;
    if (HostErr err = llmpack::OllamaPS(llmpack::OllamaNativeBase(), &models)) {
      vorn::StdErr() << "ollama unreachable: " << err->Message() << "\n";
      return 1;
    }
    if (models.empty()) {
      vorn::StdOut() << "(no models loaded — chat once to warm, or: ollama run llama3.2)\n";
    }
    for (const llmpack::OllamaRunningModel& m : models) {
      vorn::StdOut() << m.Name;
      if (m.VRAMb > 0) vorn::StdOut() << "  vram=" << m.VRAMb;
      vorn::StdOut() << "\n";
    }
    return 0;
  }
  if (sub == "pull") {
    // Guards the read of args[1] below; words after the model are ignored.
    if (args.size() < 2) return usage(CommandUsage("ollama", "pull"));
    const std::string& model = args[1];
    // The name becomes an argument of another program: it must not read as its option.
    if (model.starts_with("-")) {
      vorn::StdErr() << "invalid model name " << runtime::QuoteString(model)
                     << ": must not begin with \"-\"\n";
      return 2;
    }
    vorn::StdErr() << "use: ollama pull " << model
                   << "   (or: vorn run with ollama.pull in script)\n"
                   << "CLI pull shells out if ollama binary exists…\n";
    std::string failure = runOllamaPull(model);
    if (failure.empty()) return 0;
    vorn::StdErr() << failure << "\n";
    return 1;
  }
  if (sub == "chat") return chatWith(args, "ollama", "OLLAMA_MODEL");
  vorn::StdErr() << "unknown ollama subcommand " << runtime::QuoteString(sub) << "\n";
  return 2;
}

int cmdVLLM(const Args& args) {
  if (args.empty()) return usage(CommandUsage("vllm"));
  const std::string& sub = args[0];
  // Worked out before the subcommand is known, because both list and health need it.
  std::string base = llmpack::VLLMOpenAIBase();
  if (sub == "list" || sub == "ls" || sub == "models") {
    // A variable that is set but empty counts as unset, and the null test must come before the
    // pointer is read.
    const char* key = std::getenv("VLLM_API_KEY");
    std::string k =
        key != nullptr && *key != '\0' ? key : std::string(llmpack::kVLLMPlaceholderKey);
    std::vector<std::string> ids;
    if (HostErr err = llmpack::ListOpenAIModels(base, k, &ids)) {
      vorn::StdErr() << err->Message() << "\n"
                     << "hint: start vLLM OpenAI server, set VLLM_BASE_URL\n";
      return 1;
    }
    if (ids.empty()) vorn::StdOut() << "(no models reported)\n";
    for (const std::string& id : ids) vorn::StdOut() << id << "\n";
    return 0;
  }
  if (sub == "health") {
    // The health page sits beside "/v1", not under it: a base of "host/v1" is pinged at
    // "host/health". A base without that ending is used whole.
    std::string root = base.ends_with("/v1") ? base.substr(0, base.size() - 3) : base;
    HostErr first = llmpack::PingURL(root + "/health");
    // The model list is tried only when the health page fails, and the server counts as
    // unreachable only when both do. The message is then the first error.
    if (first && llmpack::PingURL(base + "/models")) {
      vorn::StdErr() << "vllm unreachable: " << first->Message() << "\n";
      return 1;
    }
    vorn::StdOut() << "vllm ok: " << base << "\n";
    return 0;
  }
  if (sub == "chat") return chatWith(args, "vllm", "VLLM_MODEL");
  vorn::StdErr() << "unknown vllm subcommand " << runtime::QuoteString(sub) << "\n";
  return 2;
}

}  // namespace vorn::cmd
