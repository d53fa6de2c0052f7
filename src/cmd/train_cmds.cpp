/*
 * Reads the words of the training and prompt commands into option values, hands them to llmpack
 * and turns the outcome into an exit code. The training command picks a helper by its first word
 * and passes the whole list on, so the helpers begin at index 1. Helpers with value flags share
 * one scanner: they advance it, try the flags that may take a following word, and only then test
 * the plain switches. Flags that are not recognised are passed over without an error.
 */
#include "cmd/train_cmds.h"

#include <charconv>

#include "diag/diag.h"
#include "llmpack/llmpack.h"
#include "runtime/quote.h"
#include "vorn/std_streams.h"
#include "vorn/usage.h"

namespace vorn::cmd {

namespace {

using Args = std::vector<std::string>;

// Adds no newline, so each caller ends the text with its own.
int usage(std::string_view text) {
  vorn::StdErr() << text;
  return 2;
}

// An operation's error on standard error and 1; none is success.
int report(const runtime::HostErr& err) {
  if (err == nullptr) return 0;
  vorn::StdErr() << err->Message() << "\n";
  return 1;
}

// The decimal integer at the start of the text (a sign allowed) into *n; text that does
// not start with one leaves *n unchanged.
void readInt(std::string_view text, int* n) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand: "+5" gives
  // 5 and "-3" gives -3.
  if (first != last && *first == '+') ++first;
  int v = 0;
  auto res = std::from_chars(first, last, v);
  // Digits followed by other text still count, so "12abc" gives 12. A number too large for int is
  // an error as well and leaves *n as it was.
  if (res.ec == std::errc()) *n = v;
}

// Scans the words for flags: a value flag takes the next word (ignored when it is the
// last), and its joined "--flag=" form when given.
class Scanner {
 public:
  // Keeps a reference, not a copy, so the list must outlive the scanner.
  explicit Scanner(const Args& words) : words_(words) {}
  // Steps before it tests, so the first call lands on index 1. Word() may be read only after this
  // has returned true.
  bool Next() { return ++i_ < words_.size(); }
  const std::string& Word() const { return words_[i_]; }
  // Whether the word is one of `names`; a following word is taken as *value.
  bool Value(std::initializer_list<std::string_view> names, std::string* value) {
    if (!Is(names)) return false;
    // Takes the next word whatever it looks like and makes it the current one, so the following
    // Next() goes past it. With no next word *value stays as it was, yet the flag still counts as
    // matched.
    if (i_ + 1 < words_.size()) *value = words_[++i_];
    return true;
  }
  bool Joined(std::string_view prefix, std::string* value) {
    if (!Word().starts_with(prefix)) return false;
    *value = Word().substr(prefix.size());
    return true;
  }
  // Compares whole words, which keeps "--private" apart from "--private-endpoint".
  bool Is(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names) {
      if (Word() == n) return true;
    }
    return false;
  }

 private:
  const Args& words_;
  size_t i_ = 0;  // words_[0] is the subcommand
};

// Reads a text flag in both forms into *out; true when the word was that flag.
bool textFlag(Scanner& s, std::initializer_list<std::string_view> names, std::string_view joined,
              std::string* out) {
  // An empty `joined` means the flag has no "--flag=" form. It must be tested first, because every
  // word starts with the empty string and would be taken as this flag.
  return s.Value(names, out) || (!joined.empty() && s.Joined(joined, out));
}

// Reads an integer flag likewise; a value that is no integer leaves *out unchanged.
bool intFlag(Scanner& s, std::initializer_list<std::string_view> names, std::string_view joined,
             int* out) {
  // Stays empty when the flag is the last word, and readInt then leaves *out alone. The result is
  // still true, so "--limit=x" is consumed and the limit keeps its earlier value.
  std::string v;
  if (!s.Value(names, &v) && (joined.empty() || !s.Joined(joined, &v))) return false;
  readInt(v, out);
  return true;
}

int trainChat(const Args& args) {
  std::string prompt = "Write a Vorn script that prints hello, vorn";
  std::string model;
  Scanner s(args);
  while (s.Next()) {
    // The continue matters: after "--model x" the scanner's current word is "x", which the next
    // line would take as the prompt.
    if (textFlag(s, {"--model", "-m"}, "--model=", &model)) continue;
    if (!s.Word().starts_with("-")) prompt = s.Word();
  }
  return report(llmpack::TrainChat(prompt, model));
}

int trainEval(const Args& args) {
  llmpack::TrainEvalOptions opts;
  Scanner s(args);
  while (s.Next()) {
    // The || stops at the first flag that matches. A match may have moved the scanner on to the
    // flag's value, so the switches below must not see that word.
    if (textFlag(s, {"--from", "-f"}, "--from=", &opts.From) ||
        intFlag(s, {"--limit", "-n"}, "--limit=", &opts.Limit)) {
      continue;
    }
    if (s.Is({"--run"})) opts.Run = true;
    if (s.Is({"--live"})) opts.Live = true;
    if (s.Is({"--quiet", "-q"})) opts.Quiet = true;
  }
  llmpack::TrainEvalReport rep;
  // An evaluation that could not run exits with 1 here; otherwise the exit code is whatever
  // printing the report returns.
  if (runtime::HostErr err = llmpack::TrainEval(opts, &rep)) return report(err);
  return llmpack::PrintTrainEval(&rep);
}

int trainStats(const Args& args) {
  bool expand = false;
  for (size_t i = 1; i < args.size(); ++i)
    expand = expand || args[i] == "--expand" || args[i] == "-e";
  return report(llmpack::TrainStats(expand));
}

int trainStatus(const Args& args) {
  std::string job;
  Scanner s(args);
  while (s.Next()) {
    if (textFlag(s, {"--job", "-j"}, "--job=", &job)) continue;
    // The job may be given bare or with its flag, and the last one given wins.
    if (!s.Word().starts_with("-")) job = s.Word();
  }
  if (job.empty()) return usage(CommandUsage("train", "status") + "\n");
  return report(llmpack::FinetuneStatus("", "", job));
}

int trainExport(const Args& args) {
  bool chat = false;
  for (size_t i = 1; i < args.size(); ++i) chat = chat || args[i] == "--chat";
  // The data goes to standard output and a failure's message to standard error, so redirected
  // output holds no error text.
  return report(chat ? llmpack::WriteTrainChatJSONL(vorn::StdOut())
                     : llmpack::WriteTrainJSONL(vorn::StdOut()));
}

int trainOffline(const Args& args) {
  llmpack::OfflinePackOptions opts;
  Scanner s(args);
  while (s.Next()) {
    if (textFlag(s, {"--out", "-o"}, "--out=", &opts.OutDir) ||
        textFlag(s, {"--from", "--private-data"}, "--from=", &opts.From)) {
      continue;
    }
    if (s.Is({"--expand", "-e"})) opts.Expand = true;
  }
  return report(llmpack::PrepareOfflinePack(opts));
}

int trainPrepare(const Args& args) {
  llmpack::PrepareOptions opts;
  Scanner s(args);
  while (s.Next()) {
    // Here -f is short for --few, while in trainEval it is short for --from.
    if (textFlag(s, {"--out", "-o"}, "--out=", &opts.OutDir) ||
        intFlag(s, {"--few", "-f"}, "", &opts.FewShot) ||
        textFlag(s, {"--from", "--private-data"}, "--from=", &opts.From)) {
      continue;
    }
    if (s.Is({"--expand", "-e"})) opts.Expand = true;
  }
  return report(llmpack::PrepareTrainBundle(opts));
}

int trainFinetune(const Args& args) {
  llmpack::FinetuneOptions opts;
  Scanner s(args);
  while (s.Next()) {
    if (textFlag(s, {"--backend", "-b"}, "--backend=", &opts.Backend) ||
        textFlag(s, {"--data", "-d"}, "--data=", &opts.DataDir) ||
        textFlag(s, {"--model", "-m"}, "--model=", &opts.Model) ||
        textFlag(s, {"--preset", "-p"}, "--preset=", &opts.Preset) ||
        textFlag(s, {"--out", "-o"}, "", &opts.OutDir) ||
        intFlag(s, {"--epochs"}, "", &opts.Epochs) ||
        textFlag(s, {"--from", "--private-data"}, "", &opts.From)) {
      continue;
    }
    // From here on the word is not a value flag, and since each test compares the whole word, at
    // most one of these switches is set per round.
    if (s.Is({"--dry-run"})) opts.DryRun = true;
    if (s.Is({"--wait"})) opts.Wait = true;
    if (s.Is({"--skip-prepare"})) opts.SkipPrepare = true;
    if (s.Is({"--expand", "-e"})) opts.Expand = true;
    if (s.Is({"--install-deps"})) opts.InstallDeps = true;
    if (s.Is({"--private"})) opts.Private = true;
    if (s.Is({"--allow-upload"})) opts.AllowUpload = true;
    if (s.Is({"--private-endpoint"})) opts.PrivateEndpoint = true;
  }
  return report(llmpack::Finetune(opts));
}

// Takes no flags, and gives only the exit code: unlike report, it does not print the error's
// message.
int trainValidate() { return llmpack::ValidateTrainCorpus() == nullptr ? 0 : 1; }

}  // namespace

int cmdTrain(std::string_view, const Args& args) {
  if (args.empty()) {
    return usage(CommandUsage("train") + "\n");
  }
  // The empty check above makes args[0] valid.
  const std::string& sub = args[0];
  if (sub == "chat" || sub == "try") return trainChat(args);
  if (sub == "eval" || sub == "score") return trainEval(args);
  if (sub == "stats") return trainStats(args);
  if (sub == "presets" || sub == "models") {
    llmpack::PrintPresets();
    return 0;
  }
  if (sub == "status") return trainStatus(args);
  if (sub == "export") return trainExport(args);
  if (sub == "offline" || sub == "airgap" || sub == "pack") return trainOffline(args);
  if (sub == "prepare") return trainPrepare(args);
  if (sub == "finetune" || sub == "ft") return trainFinetune(args);
  if (sub == "validate") return trainValidate();
  // This text brings its own newline, since usage adds none here; the exit code is 2, as for a
  // missing subcommand.
  return usage("unknown train subcommand " + runtime::QuoteString(sub) + "\n");
}

int cmdPrompt(std::string_view, const Args& args) {
  int few = 0;
  // Starts at 0, unlike the training helpers, because no subcommand word comes first.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Requiring a next word keeps args[++i] in range; a "--few" in last place is ignored and few
    // stays 0.
    if ((w == "--few" || w == "-f") && i + 1 < args.size()) {
      readInt(args[++i], &few);
    } else if (w.starts_with("--few=")) {
      // 6 is the length of "--few=", so "--few=3" reads "3".
      readInt(std::string_view(w).substr(6), &few);
    }
  }
  return report(llmpack::WritePrompt(vorn::StdOut(), few));
}

}  // namespace vorn::cmd
