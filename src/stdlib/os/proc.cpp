// The `proc` package: the running process's own description, signals to other
// processes, and the machine's process listing (read from `ps`).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "proc";

struct ProcInfo {
  int64_t pid;
  std::string name;
  std::string cmd;
};

// The signal for a name or number text; names outside the table become SIGTERM.
int64_t parseSignal(std::string_view text) {
  std::string rest(text);
  if (rest.size() >= 3 && rest.compare(0, 3, "SIG") == 0) rest = rest.substr(3);
  for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, int> kTable[] = {
      {"1", SIGHUP},   {"HUP", SIGHUP},   {"2", SIGINT},   {"INT", SIGINT},
      {"9", SIGKILL},  {"KILL", SIGKILL}, {"10", SIGUSR1}, {"USR1", SIGUSR1},
      {"12", SIGUSR2}, {"USR2", SIGUSR2}, {"15", SIGTERM}, {"TERM", SIGTERM},
  };
  for (const auto& [name, sig] : kTable) {
    if (rest == name) return sig;
  }
  int64_t n = 0;
  std::string err;
  if (runtime::AsInt(runtime::Str(text), &n, &err)) return n;
  return SIGTERM;
}

bool decimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string programName(const std::string& cmd) {
  std::string word = cmd.substr(0, cmd.find_first_of(" \t"));
  while (word.size() > 1 && word.back() == '/') word.pop_back();
  if (word == "/") return word;
  size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The records of `ps -eo pid=,command=` output, in its order.
std::vector<ProcInfo> parsePSOutput(const std::string& text) {
  std::vector<ProcInfo> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = trimSpace(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line.starts_with("PID")) continue;
    size_t gap = line.find_first_of(" \t\r\v\f");
    if (gap == std::string::npos) continue;
    std::string first = line.substr(0, gap);
    if (!decimalInt(first)) continue;
    std::string cmd = trimSpace(std::string_view(line).substr(first.size()));
    if (cmd.empty()) continue;
    int64_t pid = 0;
    std::string err;
    runtime::AsInt(runtime::Str(first), &pid, &err);
    out.push_back({pid, programName(cmd), cmd});
  }
  return out;
}

bool listProcessesPSCommand(std::vector<ProcInfo>* out, std::string* err) {
  std::string text;
  std::string cause;
  if (!captureProgram({"ps", "-eo", "pid=,command="}, &text, &cause)) {
    *err = "ps: " + cause;
    return false;
  }
  *out = parsePSOutput(text);
  return true;
}

Value procMap(const ProcInfo& p) {
  Value m = runtime::NewMap();
  m.AsMap()->Set("pid", runtime::Int(p.pid));
  m.AsMap()->Set("name", runtime::Str(p.name));
  m.AsMap()->Set("cmd", runtime::Str(p.cmd));
  return m;
}

Value procList(const std::vector<ProcInfo>& list) {
  std::vector<Value> items;
  for (const ProcInfo& p : list) items.push_back(procMap(p));
  return runtime::List(std::move(items));
}

// A process id that kill(2) reads as one process: positive and within pid_t, so no
// value ever reaches the process-group or broadcast forms by conversion.
bool validPid(const Value& v, int64_t* pid, Outcome* fail) {
  std::string err;
  if (!runtime::AsInt(v, pid, &err)) {
    *fail = errRes("pid must be int", kKind);
    return false;
  }
  if (*pid <= 0 || *pid > INT_MAX) {
    *fail = errRes("pid must be a positive process id", kKind);
    return false;
  }
  return true;
}

// Set before any script runs, so that a later chdir does not change the answer.
const std::string kExecutable = [] {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}();

}  // namespace

Value packageProc() {
  Value m = pkg();
  set(
      m, "self",
      [](Args) -> Outcome {
        Value s = runtime::NewMap();
        auto* mp = s.AsMap();
        mp->Set("pid", runtime::Int(::getpid()));
        mp->Set("ppid", runtime::Int(::getppid()));
        mp->Set("uid", runtime::Int(::getuid()));
        mp->Set("gid", runtime::Int(::getgid()));
        Account account;
        if (accountOf(::getuid(), &account) && !account.name.empty()) {
          mp->Set("user", runtime::Str(account.name));
        }
        std::string grp = groupNameOf(::getgid());
        if (!grp.empty()) mp->Set("group", runtime::Str(grp));
        if (!kExecutable.empty()) mp->Set("executable", runtime::Str(kExecutable));
        std::string wd;
        int err = 0;
        if (workingDir(&wd, &err)) mp->Set("cwd", runtime::Str(wd));
        return s;
      },
      0);
  set(
      m, "kill",
      [](Args args) -> Outcome {
        if (args.empty()) return errRes("proc.kill(pid, signal?)", kKind);
        int64_t pid = 0;
        Outcome fail;
        if (!validPid(args[0], &pid, &fail)) return fail;
        int64_t sig = args.size() >= 2 ? parseSignal(args[1].String()) : SIGTERM;
        if (sig < 0) return errRes("signal must be non-negative", kKind);
        if (sig > INT_MAX) return errRes(errnoText(EINVAL), kKind);
        if (::kill(static_cast<pid_t>(pid), static_cast<int>(sig)) != 0) {
          if (errno == ESRCH) return errRes("os: process already finished", kKind);
          return errRes(errnoText(errno), kKind);
        }
        return runtime::Ok(runtime::Unit());
      },
      2);
  set(
      m, "exists",
      [](Args args) -> Outcome {
        int64_t pid = 0;
        Outcome fail;
        if (args.empty() || !validPid(args[0], &pid, &fail)) return runtime::Bool(false);
        return runtime::Bool(::kill(static_cast<pid_t>(pid), 0) == 0);
      },
      1);
  set(
      m, "list",
      [](Args) -> Outcome {
        std::vector<ProcInfo> list;
        std::string err;
        if (!listProcessesPSCommand(&list, &err)) return errRes(err, kKind);
        return runtime::Ok(procList(list));
      },
      0);
  set(
      m, "find",
      [](Args args) -> Outcome {
        if (args.empty()) return errRes("proc.find(name)", kKind);
        std::string needle = trimSpace(args[0].String());
        if (needle.empty()) return errRes("proc.find(name): name cannot be empty", kKind);
        auto lower = [](std::string s) {
          for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return s;
        };
        needle = lower(needle);
        std::vector<ProcInfo> list;
        std::string err;
        if (!listProcessesPSCommand(&list, &err)) return errRes(err, kKind);
        std::vector<ProcInfo> hits;
        for (const ProcInfo& p : list) {
          if (lower(p.name).find(needle) != std::string::npos ||
              lower(p.cmd).find(needle) != std::string::npos) {
            hits.push_back(p);
          }
        }
        return runtime::Ok(procList(hits));
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
