/*
 * Turns the words of a command line into an exit code. run first looks for an application packed
 * into the executable, then matches the first word against kCommands, then tries it as a script
 * path, and finally reports it as unknown. The handlers share one signature: they get the matched
 * word and the words after it, and either parse those here or pass them on. Code 0 stands for
 * success, 1 for an error reported here and 2 for wrong usage; other codes come straight from the
 * called command. Requested text goes to standard output, complaints to standard error.
 */
#include "cmd/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "cmd/llm_cmds.h"
#include "cmd/train_cmds.h"
#include "dap/dap.h"
#include "diag/diag.h"
#include "jsonrpc/framing.h"
#include "llmpack/llmpack.h"
#include "lsp/lsp.h"
#include "runtime/quote.h"
#include "stdlib/common/catalog.h"
#include "vorn/bench_cmd.h"
#include "vorn/bundle.h"
#include "vorn/check.h"
#include "vorn/debug_cmd.h"
#include "vorn/doc_cmd.h"
#include "vorn/eval_suite.h"
#include "vorn/fmt_cmd.h"
#include "vorn/large_stack.h"
#include "vorn/lint_cmd.h"
#include "vorn/notebook.h"
#include "vorn/ops_cmd.h"
#include "vorn/pkg_cmd.h"
#include "vorn/repl.h"
#include "vorn/run_cmd.h"
#include "vorn/std_streams.h"
#include "vorn/stdlib_cmd.h"
#include "vorn/test_cmd.h"
#include "vorn/usage.h"
#include "vorn/vorn.h"

namespace vorn::cmd {
namespace {

using Args = std::vector<std::string>;
using Handler = int (*)(std::string_view word, const Args& rest);

// The language's web site, named by the suggestions for docs and the playground.
constexpr std::string_view kSite = "https://vorn-lang.org";

constexpr std::string_view kDebugUsage = "usage: vorn debug [--dap] [file.vorn]";

// Writes by length, so the text needs no terminating zero, and adds no newline; callers append
// their own.
void Print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// A usage error: the usage text on standard error, code 2.
int Usage(std::string_view text) {
  Print(stderr, text);
  Print(stderr, "\n");
  return 2;
}

// Names the offending flag first, then shows the usage text; the code is 2 as for any usage error.
int UnknownFlag(std::string_view flag, std::string_view usage) {
  Print(stderr, "unknown flag " + runtime::QuoteString(flag) + "\n");
  return Usage(usage);
}

// The reporting convention of handlers that give an error: its text on standard
// error and code 1; none is success.
int Report(const runtime::HostErr& err) {
  if (err == nullptr) return 0;
  Print(stderr, err->Message());
  Print(stderr, "\n");
  return 1;
}

// A protocol server's failure, reported like a handler's error.
int ReportProtocol(const jsonrpc::Error& err) {
  if (!err) return 0;
  Print(stderr, err.text + "\n");
  return 1;
}

int Lsp(std::string_view, const Args&) { return ReportProtocol(lsp::StartStdio()); }

// Declared early because Help needs it. The unnamed namespace further down, where it is defined,
// is the same one within this source file.
int UnknownCommand(std::string_view word);

// Without a word the whole help text; with one, that command's usage.
int Help(std::string_view, const Args& rest) {
  if (rest.empty()) {
    Print(stdout, kHelpText);
    return 0;
  }
  // A second word selects a subcommand, so `vorn help registry search` asks for the usage of
  // "registry" with "search". An empty answer means the first word is no known command, and it
  // gets the same message and code 2 as a mistyped one.
  std::string usage = CommandUsage(rest[0], rest.size() > 1 ? rest[1] : "");
  if (usage.empty()) return UnknownCommand(rest[0]);
  Print(stdout, usage + "\n");
  return 0;
}

int Version(std::string_view, const Args&) {
  Print(stdout, "vorn " + std::string(vorn::kVersion) + "\n");
  return 0;
}

// The REPL's error is printed like any handler's; ending it normally is success.
int Repl(std::string_view, const Args&) { return Report(StartREPL()); }

int Run(std::string_view, const Args& rest) {
  if (rest.empty()) return Usage("usage: vorn run <file.vorn>");
  return cmdRun(rest);
}

// Words may come in any order, and the last of each sort wins. `vorn build app x.vorn -o out`
// gives directory app, entry x.vorn and output out; without words it is "." and main.vorn.
int BuildCmd(std::string_view, const Args& rest) {
  std::string dir = ".";
  std::string entry = "main.vorn";
  std::string output;
  for (size_t i = 0; i < rest.size(); i++) {
    const std::string& w = rest[i];
    if (w == "-o" && i + 1 < rest.size()) {
      // Takes the next word too, so that the output name isn't read as the directory on the next
      // round. The bounds test before it keeps this access inside the list.
      output = rest[++i];
    } else if (w.starts_with("-")) {
      continue;
    } else if (w.ends_with(".vorn")) {
      entry = w;
    } else {
      dir = w;
    }
  }
  return Report(Build(dir, entry, output));
}

int Check(std::string_view, const Args& rest) {
  const std::string usage = CommandUsage("check");
  if (rest.empty()) return Usage(usage);
  bool show_types = false;
  bool strict = false;
  std::vector<std::string> paths;
  for (const std::string& w : rest) {
    if (w == "--types" || w == "-t") {
      show_types = true;
    } else if (w == "--strict" || w == "-s") {
      strict = true;
    } else if (w.starts_with("-")) {
      return UnknownFlag(w, usage);
    } else {
      paths.push_back(w);
    }
  }
  // Flags alone, as in `vorn check --strict`, get past the first test but leave nothing to check.
  if (paths.empty()) return Usage(usage);
  return cmdCheckPaths(paths, show_types, strict);
}

int Debug(std::string_view word, const Args& rest) {
  bool dap = false;
  std::string path;
  for (const std::string& w : rest) {
    if (w == "--dap") {
      dap = true;
    } else if (w.starts_with("-")) {
      return UnknownFlag(w, kDebugUsage);
    } else {
      path = w;
    }
  }
  // Only the terminal debugger insists on a file; with --dap the path may stay empty and is handed
  // on like that.
  if (!dap && path.empty()) return Usage(kDebugUsage);
  // The stream is a temporary of this full expression, so it lives until RunDebug has returned.
  if (!dap) return Report(RunDebug(path, STDIN_FILENO, *runtime::FdStream(STDOUT_FILENO)));
  dap::Host host;
  // The debugged script's environment is the one `run` gives it.
  host.MakeEnv = [](const std::string& script, std::shared_ptr<runtime::OutStream> out,
                    std::shared_ptr<runtime::OutStream> err) {
    Options opts;
    opts.Stdout = std::move(out);
    opts.Stderr = std::move(err);
    opts.Args = {script};
    // This New builds a script context from Options; the handler of the `new` command further down
    // has the same name but takes other arguments.
    Context c = New(std::move(opts));
    // The search for the project starts at the script's own directory, not the working directory:
    // app/main.vorn starts at app.
    c.Env()->ProjectDir = DetectProjectDir(std::filesystem::path(script).parent_path().string());
    return c.SharedEnv();
  };
  host.RunMain = RunOnLargeStack;
  return ReportProtocol(dap::StartStdio(path, host));
}

int Profile(std::string_view, const Args& rest) {
  if (rest.empty()) return Usage(CommandUsage("profile"));
  return Report(RunProfile(rest[0]));
}

int DocCmd(std::string_view, const Args& rest) { return Report(Doc(rest, vorn::StdOut())); }

// Member signatures and descriptions come from the editor's member catalog.
int Stdlib(std::string_view, const Args& rest) {
  // The callback answers one key at a time. On a miss it returns false and leaves sig and detail
  // untouched, so they may be read only after true.
  return cmdStdlib(rest, [](std::string_view key, std::string* sig, std::string* detail) {
    stdlib::MemberHelp h;
    if (!stdlib::LookupMemberHelp(key, &h)) return false;
    *sig = std::move(h.Sig);
    *detail = std::move(h.Detail);
    return true;
  });
}

int Notebook(std::string_view, const Args& rest) { return cmdNotebook(rest); }

int Info(std::string_view, const Args&) { return cmdInfo(); }

int DoctorCmd(std::string_view, const Args&) {
  // Passes on two sizes from the built-in language-model material. The code is 0 whatever Doctor
  // prints.
  Doctor({llmpack::Examples().size(), llmpack::SystemCard().size()});
  return 0;
}

int Update(std::string_view, const Args&) { return Report(SelfUpdate()); }

int EvalCmd(std::string_view, const Args& rest) {
  std::vector<EvalCase> cases;
  // An error from EvalDir ends the command with code 1 and no report, even if some cases were
  // already collected. Otherwise the report's own result becomes the exit code.
  if (runtime::HostErr err = EvalDir(rest.empty() ? "examples" : rest[0], Options{}, &cases)) {
    return Report(err);
  }
  return PrintEvalReport(cases);
}

// This handler and most of those below only drop the word to fit the Handler signature; flags,
// messages and exit codes are up to the function they call.
int Fmt(std::string_view, const Args& rest) { return cmdFmt(rest); }

int Test(std::string_view, const Args& rest) { return cmdTest(rest); }

int Bench(std::string_view, const Args& rest) { return cmdBench(rest); }

int Lint(std::string_view, const Args& rest) { return cmdLint(rest); }

int Mcp(std::string_view, const Args& rest) {
  // The size test comes first because both rest[0] and rest[1] are read; words after the second
  // are ignored.
  if (rest.size() < 2 || rest[0] != "serve") return Usage(CommandUsage("mcp"));
  return Report(MCPServe(rest[1]));
}

int Get(std::string_view, const Args& rest) { return cmdGet(rest); }
int Init(std::string_view, const Args& rest) { return cmdInit(rest); }
int Install(std::string_view, const Args& rest) { return cmdInstall(rest); }
int List(std::string_view, const Args& rest) { return cmdList(rest); }
int New(std::string_view, const Args& rest) { return cmdNew(rest); }
int Mod(std::string_view, const Args& rest) { return cmdMod(rest); }
int Packages(std::string_view, const Args& rest) { return cmdPackages(rest); }
int Publish(std::string_view, const Args& rest) { return cmdPublish(rest); }
int Registry(std::string_view, const Args& rest) { return cmdRegistry(rest); }
int Outdated(std::string_view, const Args& rest) { return cmdOutdated(rest); }
int Upgrade(std::string_view, const Args& rest) { return cmdUpgrade(rest); }
int GenCmd(std::string_view, const Args& rest) { return cmdGen(rest); }
int Ollama(std::string_view, const Args& rest) { return cmdOllama(rest); }
int VLLM(std::string_view, const Args& rest) { return cmdVLLM(rest); }

// One spelling of a command. The handler is given the spelling that was typed, so aliases can
// share a function and still be told apart.
struct Command {
  std::string_view word;
  Handler handler;
};

// Searched from the top for an exact, case-sensitive match. An alias is simply another row with
// the same handler. cmdTrain and cmdPrompt stand here without a wrapper, so their signature has to
// stay that of Handler. A word listed here wins over a script path of the same name.
constexpr Command kCommands[] = {
    {"repl", Repl},
    {"help", Help},
    {"-h", Help},
    {"--help", Help},
    {"version", Version},
    {"-v", Version},
    {"--version", Version},
    {"run", Run},
    {"build", BuildCmd},
    {"check", Check},
    {"debug", Debug},
    {"profile", Profile},
    {"test", Test},
    {"bench", Bench},
    {"fmt", Fmt},
    {"lint", Lint},
    {"doc", DocCmd},
    {"eval", EvalCmd},
    {"notebook", Notebook},
    {"nb", Notebook},
    {"stdlib", Stdlib},
    {"info", Info},
    {"sysinfo", Info},
    {"doctor", DoctorCmd},
    {"update", Update},
    {"lsp", Lsp},
    {"mcp", Mcp},
    {"new", New},
    {"mod", Mod},
    {"init", Init},
    {"get", Get},
    {"install", Install},
    {"list", List},
    {"deps", List},
    {"outdated", Outdated},
    {"upgrade", Upgrade},
    {"packages", Packages},
    {"pkgs", Packages},
    {"catalog", Packages},
    {"registry", Registry},
    {"publish", Publish},
    {"gen", GenCmd},
    {"train", cmdTrain},
    {"prompt", cmdPrompt},
    {"teach", cmdPrompt},
    {"ollama", Ollama},
    {"vllm", VLLM},
};

// Runs the entry script of an application packed into the executable with all of
// the user's arguments, removing its unpacked directory afterwards.
int RunEmbedded(const EmbeddedApp& app, const Args& args) {
  // No command word was taken off, so all arguments follow the script path: entry main.vorn and
  // the argument -v give the list {dir/main.vorn, -v}.
  Args list{app.dir + "/" + app.entry};
  list.insert(list.end(), args.begin(), args.end());
  int code = cmdRun(list);
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing, so the
  // script's exit code is returned either way. The removal has to wait for cmdRun, which runs the
  // script from this directory.
  std::filesystem::remove_all(app.dir, ec);
  return code;
}

}  // namespace

// Maps words people may try from habit to the command that does the job, by exact match; nullopt
// means there is no hint. The table is built on each call because some texts are joined with the
// site address. It is consulted only for words that were not recognized, so a row for an existing
// command would not be shown when that command is typed.
std::optional<std::string> suggestionFor(std::string_view word) {
  const std::string site(kSite);
  const std::pair<std::string_view, std::string> table[] = {
      {"system", "vorn info  (comprehensive system information)"},
      {"search", "vorn registry search"},
      {"login", "vorn registry keygen <name>  (Vorn uses ed25519 keys, not login)"},
      {"add", "vorn registry install <name>"},
      {"remove", "vorn packages  (then remove from vorn.json)"},
      {"start", "vorn run <file.vorn>"},
      {"exec", "vorn run <file.vorn>"},
      {"serve", "vorn run server.vorn"},
      {"compile", "vorn build -o <name>  (Vorn is interpreted; build bundles a standalone binary)"},
      {"shell", "vorn  (REPL)"},
      {"test-race", "vorn test --race"},
      {"format", "vorn fmt"},
      {"linter", "vorn lint"},
      {"type-check", "vorn check --types"},
      {"typecheck", "vorn check --types"},
      {"types", "vorn check --types"},
      {"stale", "vorn outdated  (check for newer package versions)"},
      {"docs", "vorn doc <path>  (or visit: " + site + "/docs.html)"},
      {"playground", "visit: " + site + "/playground.html"},
      {"website", "visit: " + site},
      {"site", "visit: " + site},
  };
  for (const auto& [w, text] : table) {
    if (w == word) return text;
  }
  return std::nullopt;
}

namespace {

// Whether the words ask for the command's usage: "-h" or "--help" anywhere before a
// "--", except after the script path of `run`, where they are the script's own.
bool AsksForHelp(std::string_view word, const Args& rest) {
  // For these words Help does the work itself, and the words that follow name what it should
  // explain.
  if (word == "help" || word == "-h" || word == "--help") return false;
  for (const std::string& w : rest) {
    if (w == "--") return false;
    if (w == "-h" || w == "--help") return true;
    // Only the watch flags may stand before the script path, so any other word ends the search.
    // `run -w -h` asks for help, while in `run -w a.vorn -h` the flag belongs to the script.
    if (word == "run" && w != "--watch" && w != "-w") return false;
  }
  return false;
}

// The usage of the command, or of its subcommand when the first word that is no flag
// names one; it is what was asked for, so it goes to standard output and the code is 0.
int PrintUsage(std::string_view word, const Args& rest) {
  // A view into an element of rest, which outlives it. For `registry --help search` it becomes
  // "search"; with flags only it stays empty and the usage of the whole command is printed.
  std::string_view sub;
  for (const std::string& w : rest) {
    if (!w.starts_with("-")) {
      sub = w;
      break;
    }
  }
  Print(stdout, CommandUsage(word, sub) + "\n");
  return 0;
}

int UnknownCommand(std::string_view word) {
  if (std::optional<std::string> hint = suggestionFor(word)) {
    Print(stderr,
          "unknown command " + runtime::QuoteString(word) + " — did you mean:\n  " + *hint + "\n");
  } else {
    Print(stderr, "unknown command " + runtime::QuoteString(word) + "\nrun: vorn help\n");
  }
  return 2;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Comes before any word is looked at, so a packed application receives even `help` or
  // `--version` as its own arguments.
  EmbeddedApp app = CheckEmbeddedApp();
  if (app.found) return RunEmbedded(app, args);

  // No words at all start the REPL; this also makes args[0] below valid.
  if (args.empty()) return Repl("repl", {});
  const std::string& first = args[0];
  for (const Command& c : kCommands) {
    if (c.word != first) continue;
    Args rest(args.begin() + 1, args.end());
    // Asked before the handler runs, so a handler needs no help flag of its own and a request for
    // help doesn't start the command.
    if (AsksForHelp(first, rest)) return PrintUsage(first, rest);
    return c.handler(first, rest);
  }
  // The full list is passed because its first word is the script, which matches what `run` passes
  // after dropping its own word. AsksForHelp isn't consulted here, so a -h after the script
  // reaches cmdRun.
  if (IsScriptPath(first)) return cmdRun(args);
  return UnknownCommand(first);
}

}  // namespace vorn::cmd
