// The `cli` package: the ways a script ends its own run with an exit code.
#include <memory>
#include <string>

#include "stdlib/pkg.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Nothing is terminated here: the exit travels back to the caller as an Outcome holding the signal
// and its code.
Outcome exitWith(int64_t code, std::string message) {
  return Outcome(std::make_shared<runtime::ExitSignal>(code, std::move(message)));
}

Outcome cliExit(Args args) {
  int64_t code = 0;
  if (!args.empty()) {
    std::string err;
    // An argument that is not an integer exits with 0, the same as no argument.
    if (!runtime::AsInt(args[0], &code, &err)) code = 0;
  }
  return exitWith(code, "");
}

}  // namespace

Value packageCLI(Env* env) {
  Value m = pkg();
  set(m, "exit", cliExit, 1);
  set(
      m, "die",
      [env](Args args) {
        std::string msg = args.empty() ? "error" : args[0].String();
        env->Stderr->Write(msg + "\n");
        // The message is both printed and carried in the signal.
        return exitWith(1, msg);
      },
      1);
  set(
      m, "ok",
      [env](Args args) {
        if (!args.empty()) {
          std::string msg = args[0].String();
          // An empty message prints nothing, not even a blank line.
          if (!msg.empty()) env->Stdout->Write(msg + "\n");
        }
        return exitWith(0, "");
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
