// The `cli` package: the script's own command line, quick flag queries, the declared
// parser and its usage text, ending the run with an exit code, and a one-line prompt.
#include "stdlib/core/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

// Looks "args" up again on each call, so the members that use it see the list as it stands at that
// moment.
std::vector<std::string> argvStrings(const Env* env) {
  std::vector<std::string> out;
  Value args;
  if (!env->Get("args", &args) || !args.IsList()) return out;
  for (const Value& v : args.AsList()->Snapshot()) out.push_back(v.String());
  return out;
}

// The size check comes first because begin() + 1 is not valid on an empty list; a list holding
// just the program name gives an empty result too.
std::vector<std::string> argvVector(const Env* env) {
  std::vector<std::string> all = argvStrings(env);
  if (all.size() < 2) return {};
  return std::vector<std::string>(all.begin() + 1, all.end());
}

bool flagPresent(const std::vector<std::string>& args, std::string_view name) {
  const std::string longForm = "--" + std::string(name);
  const std::string shortForm = "-" + std::string(name);
  const std::string withValue = longForm + "=";
  for (const std::string& a : args) {
    if (a == longForm || a == shortForm || a.starts_with(withValue)) return true;
    // Looks for a one-byte name anywhere after the dash: "v" is found in "-xvf" at index 2.
    // Arguments with two dashes are kept out, or "v" would be found in "--verbose".
    if (name.size() == 1 && a.starts_with("-") && !a.starts_with("--") &&
        a.find(name, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// For a bool default, "false", "0" and the empty text read as false and any other text as true. A
// text that does not read as an int gives the default back instead of an error.
Value coerceFlag(std::string_view text, const Value& def) {
  if (def.IsBool()) return runtime::Bool(!(text == "false" || text == "0" || text.empty()));
  if (def.IsInt()) {
    int64_t n = 0;
    std::string err;
    if (runtime::AsInt(runtime::Str(text), &n, &err)) return runtime::Int(n);
    return def;
  }
  return runtime::Str(text);
}

namespace {

// A value that is no list gives no arguments, so a lookup over it ends at the default.
std::vector<std::string> valueToStringSlice(const Value& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.AsList()->Snapshot()) out.push_back(item.String());
  return out;
}

// The value of the flag "long" or "long|short" among `args`: the first argument that
// names it decides; the default when none does.
Value lookupFlag(const std::vector<std::string>& args, std::string_view name, const Value& def) {
  std::string longName(name);
  std::string shortName;
  // Splits "verbose|v" at index 7 into the long name "verbose" and the short name "v". Without a
  // bar, a one-byte name serves as both, so "v" matches "-v" and "--v".
  if (size_t bar = name.find('|'); bar != std::string_view::npos) {
    longName = std::string(name.substr(0, bar));
    shortName = std::string(name.substr(bar + 1));
  } else if (name.size() == 1) {
    shortName = longName;
  }
  const std::string withValue = "--" + longName + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A bool flag is true by its presence alone and leaves the next argument unread. Any other
    // flag takes the next argument even when it starts with a dash, and gives the default when it
    // stands last.
    if (a == "--" + longName || (!shortName.empty() && a == "-" + shortName)) {
      if (def.IsBool()) return runtime::Bool(true);
      if (i + 1 < args.size()) return coerceFlag(args[i + 1], def);
      return def;
    }
    if (a.starts_with(withValue))
      return coerceFlag(std::string_view(a).substr(withValue.size()), def);
  }
  return def;
}

// Nothing here ends the process: the exit code and message travel back to the caller as an Outcome
// holding an ExitSignal.
Outcome exitWith(int64_t code, std::string message) {
  return Outcome(std::make_shared<runtime::ExitSignal>(code, std::move(message)));
}

Outcome cliExit(Args args) {
  int64_t code = 0;
  if (!args.empty()) {
    std::string err;
    // An argument that does not read as an int ends the run with code 0, the same as no argument.
    if (!runtime::AsInt(args[0], &code, &err)) code = 0;
  }
  return exitWith(code, "");
}

// One line of the process's standard input, read byte by byte so that nothing past the
// line is taken from the descriptor. Tasks prompting at once get whole lines each.
Value readLine() {
  // One lock for the whole process, held until the line is complete; without it two tasks could
  // each take some bytes of the same line.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string line;
  std::string failure = "EOF";
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is no failure, so the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    // End of input after some bytes still gives those bytes as the last line, even without a
    // newline.
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  // Must come before the line ending is stripped: a blank line still holds its "\n" here and
  // becomes Ok of "", while end of input or a failed first read holds nothing and becomes an Err.
  if (line.empty()) return errRes(failure, "cli");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return runtime::Ok(runtime::Str(line));
}

}  // namespace

// The members keep the bare `env` pointer and use it when called, so the environment must outlive
// the package value.
Value packageCLI(Env* env) {
  Value m = pkg();
  set(
      m, "args", [env](Args) -> Outcome { return strList(argvStrings(env)); }, 0);
  set(
      m, "argv", [env](Args) -> Outcome { return strList(argvVector(env)); }, 0);
  set(
      m, "prog",
      [env](Args) -> Outcome {
        std::vector<std::string> all = argvStrings(env);
        return runtime::Str(all.empty() ? "vorn" : all[0]);
      },
      0);
  set(
      m, "parse",
      [env](Args args) -> Outcome {
        return cliParse(env, args.empty() ? runtime::NewMap() : args[0]);
      },
      1);
  set(
      m, "flag",
      [env](Args args) -> Outcome {
        if (args.size() < 2) {
          return errRes("cli.flag(name, default) or cli.flag(argv, name, default)", "cli");
        }
        // With two arguments the script's own command line is searched; with three, the first is
        // the list to search.
        if (args.size() == 2) return lookupFlag(argvVector(env), args[0].String(), args[1]);
        return lookupFlag(valueToStringSlice(args[0]), args[1].String(), args[2]);
      },
      3);
  set(
      m, "has",
      [env](Args args) -> Outcome {
        if (args.empty()) return runtime::Bool(false);
        return runtime::Bool(flagPresent(argvVector(env), args[0].String()));
      },
      1);
  set(
      m, "usage",
      [env](Args args) -> Outcome {
        if (args.empty()) return runtime::Str(defaultUsage(env, runtime::NewMap()));
        // A str is taken as finished usage text and returned as it is; any other value is treated
        // as a parser specification.
        if (args[0].IsStr()) return args[0];
        return runtime::Str(defaultUsage(env, args[0]));
      },
      1);
  set(m, "exit", cliExit, 1);
  set(
      m, "die",
      [env](Args args) {
        std::string msg = args.empty() ? "error" : args[0].String();
        // The message is written here and also carried in the exit signal with code 1.
        env->Stderr->Write(msg + "\n");
        return exitWith(1, msg);
      },
      1);
  set(
      m, "ok",
      [env](Args args) {
        if (!args.empty()) {
          std::string msg = args[0].String();
          if (!msg.empty()) env->Stdout->Write(msg + "\n");
        }
        return exitWith(0, "");
      },
      1);
  set(
      m, "prompt",
      [env](Args args) -> Outcome {
        if (!args.empty()) {
          std::string text = args[0].String();
          // The prompt goes to Stderr without a newline, so it stays out of what the script writes
          // to Stdout.
          if (!text.empty()) env->Stderr->Write(text);
        }
        return readLine();
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
