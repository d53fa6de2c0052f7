/*
 * Finds the usage text for a command word, or for a command and subcommand, in a constant table.
 * Aliases are turned into canonical words first, the command's before the subcommand's, and the
 * two words then form one key joined by a space. Both public functions use the same subcommand
 * lookup, so they agree on which pairs have a text of their own. When a pair has none, the text of
 * the command alone is the fallback. The tables are not changed at run time; a found text is
 * copied, and the default git host is filled into the copy.
 */
#include "vorn/usage.h"

#include "pkgman/pkgman.h"

namespace vorn {

namespace {

// One rewrite from a spelling the user may type to the key under which kUsage holds the text.
struct Alias {
  std::string_view word;
  std::string_view canonical;
};

// The right-hand word must itself be a key of kUsage, because the result of a rewrite is not
// looked up here a second time. For example "nb" becomes "notebook", which has an entry.
constexpr Alias kCommandAliases[] = {
    {"-h", "help"},      {"--help", "help"},     {"-v", "version"}, {"--version", "version"},
    {"deps", "list"},    {"nb", "notebook"},     {"pkgs", "packages"}, {"catalog", "packages"},
    {"teach", "prompt"}, {"sysinfo", "info"},
};

// Subcommand aliases, written "command sub".
constexpr Alias kSubAliases[] = {
    {"mod validate", "mod check"},     {"mod zip", "mod pack"},
    {"packages ls", "packages list"},  {"packages find", "packages search"},
    {"packages show", "packages info"}, {"registry list", "registry search"},
    {"registry get", "registry install"}, {"train try", "train chat"},
    {"train score", "train eval"},     {"train models", "train presets"},
    {"train airgap", "train offline"}, {"train pack", "train offline"},
    {"train ft", "train finetune"},    {"ollama ls", "ollama list"},
    {"ollama tags", "ollama list"},    {"vllm ls", "vllm list"},
    {"vllm models", "vllm list"},
};

// The key is a canonical command word, or a canonical command and subcommand joined by one space,
// the form findSub builds. An alias used as a key would not be reached, since it is rewritten
// before the search.
struct Entry {
  std::string_view key;
  std::string_view text;  // "{git}" stands for the default git host
};

// Keys must stay unique, because the search stops at the first match. A subcommand without an
// entry, such as "new app", is answered with the text of its command, so that text has to cover
// it.
constexpr Entry kUsage[] = {
    {"repl", "usage: vorn [repl]"},
    {"help", "usage: vorn help [command [subcommand]]"},
    {"version", "usage: vorn version"},
    {"run", "usage: vorn run <file.vorn> [--watch]"},
    {"build", "usage: vorn build [dir] [entry.vorn] [-o out]"},
    {"check", "usage: vorn check <file.vorn|dir>… [--types] [--strict]"},
    {"debug", "usage: vorn debug [--dap] [file.vorn]"},
    {"profile", "usage: vorn profile <file.vorn>"},
    {"test", "usage: vorn test [path…] [-q] [-run filter] [--race] [--mem] [--timeout N]"},
    {"bench",
     "usage: vorn bench [path…] [-n N] [-run filter] [--compare baseline.json] [--save out.json]"},
    {"fmt", "usage: vorn fmt [--check] <file.vorn|dir>…"},
    {"lint", "usage: vorn lint [file.vorn|dir]…"},
    {"doc", "usage: vorn doc [file.vorn|dir]…"},
    {"eval", "usage: vorn eval [dir]"},
    {"notebook", "usage: vorn notebook <file.vorn> [-o output.html]"},
    {"stdlib", "usage: vorn stdlib [pkg | pkg.member | pkg member]"},
    {"info", "usage: vorn info"},
    {"doctor", "usage: vorn doctor"},
    {"update", "usage: vorn update"},
    {"lsp", "usage: vorn lsp"},
    {"mcp", "usage: vorn mcp serve <file.vorn>"},
    {"new", "usage: vorn new module <name>\n       vorn new app <name>\n       vorn new cli <name>"},
    {"mod", "usage: vorn mod check [dir] [--tests] | pack [dir] [-o out.zip]"},
    {"mod check", "usage: vorn mod check [dir] [--tests] [--quiet]"},
    {"mod pack", "usage: vorn mod pack [dir] [-o out.zip]"},
    {"mod new", "usage: vorn mod new <name>"},
    {"init", "usage: vorn init [name]"},
    {"get",
     "usage: vorn get <name> [path|git|url]\n  vorn get greeter ./packages/greeter\n"
     "  vorn get util {git}/vorn-lang/util@v1.0.0"},
    {"install", "usage: vorn install"},
    {"list", "usage: vorn list [packages]"},
    {"outdated", "usage: vorn outdated"},
    {"upgrade", "usage: vorn upgrade [dir]"},
    {"packages",
     "usage: vorn packages list [query] | search <q> | info <name> | get <name[@constraint]>"},
    {"packages list", "usage: vorn packages list [query]"},
    {"packages search", "usage: vorn packages search <query>"},
    {"packages info", "usage: vorn packages info <name>"},
    {"packages get",
     "usage: vorn packages get <name[@constraint]>\n  vorn packages get ml\n"
     "  vorn packages get http_util@^1.2"},
    {"registry",
     "usage: vorn registry search|info|install|keygen|keys|trust|untrust|trusts|trust-rotate|serve"},
    {"registry search", "usage: vorn registry search [query] [--all]"},
    {"registry info", "usage: vorn registry info <name>"},
    {"registry install", "usage: vorn registry install <name[@constraint]>"},
    {"registry keygen", "usage: vorn registry keygen [name] [--force]"},
    {"registry keys", "usage: vorn registry keys"},
    {"registry trust",
     "usage: vorn registry trust <namespace> <pubkey-hex>\n"
     "       vorn registry trust <namespace> --key <keyname>"},
    {"registry untrust", "usage: vorn registry untrust <namespace> [pubkey-hex]"},
    {"registry trusts", "usage: vorn registry trusts"},
    {"registry trust-rotate",
     "usage: vorn registry trust-rotate <namespace> <new-pubkey> [--retire <old-pubkey>]"},
    {"registry serve", "usage: vorn registry serve [--addr host:port] [--data dir]"},
    {"publish", "usage: vorn publish [dir] [--key name]"},
    {"gen", "usage: vorn gen \"describe the script\" [-o out.vorn] [--run] [--model id]"},
    {"train",
     "usage: vorn train prepare|eval|finetune|offline|presets|status|validate|export|stats\n"
     "  vorn train finetune --private --preset qwen-7b   # data stays local\n"
     "  vorn train eval [--run] [--limit N] [--from gold.jsonl]\n"
     "  vorn train offline -o vorn-airgap --expand       # air-gapped pack\n"
     "  vorn train finetune --backend openai --allow-upload --wait"},
    {"train prepare", "usage: vorn train prepare [-o dir] [--expand] [--few N] [--from file.jsonl]"},
    {"train eval",
     "usage: vorn train eval [--run] [--limit N] [--from gold.jsonl] [--live] [--quiet]"},
    {"train finetune",
     "usage: vorn train finetune [--private] [--preset name] [--backend name] [--model id]\n"
     "       [--data dir] [--out dir] [--epochs N] [--from file.jsonl] [--expand]\n"
     "       [--allow-upload] [--private-endpoint] [--wait] [--dry-run] [--skip-prepare]\n"
     "       [--install-deps]"},
    {"train offline", "usage: vorn train offline [-o dir] [--expand] [--from file.jsonl]"},
    {"train presets", "usage: vorn train presets"},
    {"train status", "usage: vorn train status --job ftjob-..."},
    {"train chat", "usage: vorn train chat [\"prompt\"] [--model id]"},
    {"train validate", "usage: vorn train validate"},
    {"train export", "usage: vorn train export [--chat]"},
    {"train stats", "usage: vorn train stats [--expand]"},
    {"prompt", "usage: vorn prompt [--few N]"},
    {"ollama", "usage: vorn ollama list|chat|ps|pull [args]"},
    {"ollama list", "usage: vorn ollama list"},
    {"ollama ps", "usage: vorn ollama ps"},
    {"ollama pull", "usage: vorn ollama pull <model>"},
    {"ollama chat", "usage: vorn ollama chat [\"prompt\"] [--model name]"},
    {"vllm", "usage: vorn vllm list|chat|health [args]"},
    {"vllm list", "usage: vorn vllm list"},
    {"vllm health", "usage: vorn vllm health"},
    {"vllm chat", "usage: vorn vllm chat [\"prompt\"] [--model name]"},
};

// An unknown word passes through unchanged, so it is the later table search that finds out it is
// no command. The result may view the caller's own characters and is then valid just as long as
// they are.
std::string_view canonicalCommand(std::string_view word) {
  for (const Alias& a : kCommandAliases) {
    if (a.word == word) return a.canonical;
  }
  return word;
}

// The comparison is exact, upper and lower case included. The pointer leads into the constant
// table, so it stays valid for the whole run.
const Entry* find(std::string_view key) {
  for (const Entry& e : kUsage) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// The entry of "command sub", aliases resolved; null when there is none.
const Entry* findSub(std::string_view command, std::string_view sub) {
  // The key would otherwise end in a space and match no entry, so the answer is known before
  // building it.
  if (sub.empty()) return nullptr;
  // The command alias goes first because kSubAliases is written with canonical commands: "pkgs
  // find" becomes "packages find" here and "packages search" in the loop.
  std::string key = std::string(canonicalCommand(command)) + " " + std::string(sub);
  for (const Alias& a : kSubAliases) {
    if (a.word == key) {
      key = a.canonical;
      // One rewrite is enough: no canonical form in the list is also an alias in it.
      break;
    }
  }
  return find(key);
}

std::string expand(std::string_view text) {
  std::string out(text);
  // Replaces the first placeholder, whose length is the 5 below, so a text may hold it once, as
  // the one for "get" does.
  if (size_t at = out.find("{git}"); at != std::string::npos) {
    out.replace(at, 5, pkgman::DefaultGitHost());
  }
  return out;
}

}  // namespace

// ("registry", "get") gives the text of "registry install"; ("mod", "nosuch") finds no pair and
// gives the text of "mod"; ("deps", "") goes straight to "list".
std::string CommandUsage(std::string_view command, std::string_view sub) {
  if (const Entry* e = findSub(command, sub)) return expand(e->text);
  const Entry* e = find(canonicalCommand(command));
  return e == nullptr ? "" : expand(e->text);
}

// Lets a caller tell a subcommand's own text from the fallback that CommandUsage would return:
// true for ("packages", "ls"), false for ("new", "module").
bool HasSubcommandUsage(std::string_view command, std::string_view sub) {
  return findSub(command, sub) != nullptr;
}

}  // namespace vorn
