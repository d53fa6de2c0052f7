// The `sh` package: runs programs directly (no shell unless `shell` is asked for),
// feeding standard input and collecting both output streams, with an optional time
// limit that kills the child's whole process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/task.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/osenv.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// Passed with each error this package builds, so that its failures carry the same kind.
constexpr const char* kKind = "sh";

// The defaults mean: current directory, inherited environment, no limit, a non-zero exit is not an
// error, no input and separate output streams.
struct ShOpts {
  std::string dir;
  // Entries in the form NAME=value. startChild puts them after the inherited ones, so they win
  // where a name repeats.
  std::vector<std::string> env;
  int64_t timeout = 0;  // nanoseconds; 0 or less: none
  bool check = false;
  // Empty means the child reads /dev/null and sees end of input at once, with no pipe made for it.
  std::string stdinText;
  // Sends the child's standard error into the standard output pipe, which leaves RunResult::err
  // empty.
  bool mergeOut = false;
};

// What parseShArgs fills and runCmd reads. The words exclude the name, which startChild puts in
// front as argv[0].
struct Command {
  std::string name;
  std::vector<std::string> words;
  ShOpts opts;
};

// ---- Durations -------------------------------------------------------------------------

// Reads texts such as "1m30s", "1.5s", "250ms"; false when the text does not read.
bool parseDuration(std::string_view s, int64_t* out) {
  // One sign covers the whole text: "-1m30s" is minus 90 seconds. It is applied only after the
  // sum.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return false;
  // Each pass takes one number and its unit and adds them in nanoseconds: "1m30s" gives 60e9, then
  // 30e9, so 90e9.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // Each digit weighs a tenth of the one before: ".25" is 2 * 0.1 + 5 * 0.01. Digits on either
    // side of the point are enough, so ".5s" and "1.s" read but ".s" does not.
    long double frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    // The unit runs up to the next digit or point, so in "1m30s" it is "m". A number with no unit
    // gives an empty one, which is refused below.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return false;
    }
    total += (whole + frac) * scale;
    // Checked after each addition and kept just under the int64_t maximum of about 9.223e18, so
    // the final cast cannot overflow.
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  *out = static_cast<int64_t>(neg ? -total : total);
  return true;
}

// The integer part of v / 10^prec and its fraction without trailing zeros.
std::string withFraction(uint64_t v, int prec) {
  // With v = 1050 and prec = 3 the whole part is 1 and the remainder 50. It is padded to "050",
  // then stripped to "05", giving "1.05". Without the padding it would read as 1.5.
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// Writes nanoseconds in a form such as "1m30s" for the timeout message. Below one second a single
// smaller unit is used; from one second up, hours and minutes go in front of the seconds.
std::string formatDuration(int64_t d) {
  if (d == 0) return "0s";
  std::string sign = d < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit in the signed type.
  uint64_t u = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + withFraction(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // Seconds and leftover nanoseconds are joined before formatting: 90.5 s has secs = 90, so this
  // gives "30.5s" and the minutes make it "1m30.5s". A full hour reads "1h0m0s", as the lower
  // units are kept.
  std::string out = withFraction((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

// ---- Arguments -------------------------------------------------------------------------

ShOpts parseShOpts(const Value& v) {
  ShOpts o;
  // Anything but a map gives the defaults, with no error.
  if (!v.IsMap()) return o;
  o.dir = mapGetStr(v, "dir", "");
  // "cwd" is read only when "dir" is absent or empty.
  if (o.dir.empty()) o.dir = mapGetStr(v, "cwd", "");
  o.stdinText = mapGetStr(v, "stdin", "");
  Value t;
  if (mapGet(v, "timeout", &t)) {
    int64_t secs = mapGetInt(v, "timeout", 0);
    // A positive number counts as seconds. Above 9223372036 the product would overflow int64_t, so
    // the limit becomes INT64_MAX.
    if (secs > 0) {
      o.timeout = secs > INT64_MAX / 1000000000 ? INT64_MAX : secs * 1000000000;
    } else {
      // Otherwise the value is tried as a text such as "250ms". One that does not read, or is not
      // above zero, leaves the run without a limit.
      std::string text = t.IsNull() ? "" : t.String();
      int64_t d = 0;
      if (!text.empty() && parseDuration(text, &d) && d > 0) o.timeout = d;
    }
  }
  Value b;
  if (mapGet(v, "check", &b) && b.IsBool()) o.check = b.B();
  if (mapGet(v, "merge", &b) && b.IsBool()) o.mergeOut = b.B();
  Value e;
  if (mapGet(v, "env", &e)) {
    if (e.IsMap()) {
      // A map gives one NAME=value entry per pair; a list is taken as ready-made entries, in its
      // order.
      for (const auto& [k, val] : e.AsMap()->Entries()) o.env.push_back(k.String() + "=" + val.String());
    } else if (e.IsList()) {
      for (const Value& item : e.AsList()->Snapshot()) o.env.push_back(item.String());
    }
  }
  return o;
}

// The command form: a list (name first) with options; or a name with a list of words
// and options; or a name with options.
bool parseShArgs(Args args, Command* cmd, Outcome* fail) {
  if (args.empty()) {
    *fail = errRes("sh.run needs command", kKind);
    return false;
  }
  // A Secret would reach the program as its display form: refused, so that nothing runs
  // with "***" in place of a credential.
  if (holdsSecret(args)) {
    *fail = secretAsData(kKind);
    return false;
  }
  // In the list form the options are the second argument. When the name stands alone they are the
  // third after a word list, or the second without one.
  if (args[0].IsList()) {
    std::vector<Value> items = args[0].AsList()->Snapshot();
    if (items.empty()) {
      *fail = errRes("empty command list", kKind);
      return false;
    }
    cmd->name = items[0].String();
    for (size_t i = 1; i < items.size(); ++i) cmd->words.push_back(items[i].String());
    if (args.size() >= 2) cmd->opts = parseShOpts(args[1]);
    return true;
  }
  cmd->name = args[0].String();
  if (args.size() >= 2) {
    if (args[1].IsList()) {
      for (const Value& w : args[1].AsList()->Snapshot()) cmd->words.push_back(w.String());
      if (args.size() >= 3) cmd->opts = parseShOpts(args[2]);
    } else if (args[1].IsMap() || args[1].IsStruct()) {
      cmd->opts = parseShOpts(args[1]);
    }
  }
  return true;
}

// ---- Starting --------------------------------------------------------------------------

bool executableFile(const std::string& p) {
  // Directories are ruled out explicitly because they usually carry the execute permission too,
  // where it means search.
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The program's path: a name with "/" as given; any other name searched on PATH, where
// a match relative to the working directory counts as not found.
bool lookPath(const std::string& name, std::string* out, std::string* err) {
  if (name.find('/') != std::string::npos) {
    if (executableFile(name)) {
      *out = name;
      return true;
    }
    *err = "exec: \"" + name + "\": not an executable file";
    return false;
  }
  std::string path;
  processGetenv("PATH", &path);
  size_t start = 0;
  // An empty name skips the search and ends in the not-found error; otherwise the first match in
  // PATH order wins.
  while (!name.empty()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry stands for the working directory. The candidate then starts with "./",
    // so the test for a leading "/" below passes it over.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executableFile(candidate) && candidate[0] == '/') {
      *out = candidate;
      return true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  *err = "exec: \"" + name + "\": executable file not found in $PATH";
  return false;
}

// Filled by pump and setStatus. When failure is not empty the other fields are not a usable
// result, and runCmd returns an error instead.
struct RunResult {
  std::string failure;  // a start or drain failure
  bool exited = false;  // ended by exit (else by a signal)
  int status = 0;
  std::string out;
  std::string err;
};

// A started child: its process (also its process group) and our ends of its pipes.
struct Child {
  // startChild hands over these descriptors and pump closes them. A value of -1 means not open: in
  // without input text, err when the outputs are merged.
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Builds the null-terminated pointer array that execve expects. The pointers lead into the strings
// of v, so v must outlive the result and stay unchanged.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Setting the descriptor to -1 makes a second call harmless; otherwise it could close an unrelated
// file that has since been given the same number.
void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Forks and execs; the child leads a process group of its own so that a timeout can
// end everything it started. Exec failures come back through a close-on-exec pipe.
bool startChild(const std::string& path, const Command& cmd, Child* c, std::string* failure) {
  // The program sees its name as the caller wrote it, not the path found on PATH.
  std::vector<std::string> argv = {cmd.name};
  argv.insert(argv.end(), cmd.words.begin(), cmd.words.end());
  std::vector<std::string> envv = processEnviron();
  std::string absDir;
  if (!cmd.opts.dir.empty()) {
    int e = 0;
    std::string wd;
    // PWD must be absolute: "app" under a working directory of "/srv" becomes "/srv/app". The
    // chdir in the child still uses the directory as given.
    absDir = cmd.opts.dir[0] == '/' ? cleanPath(cmd.opts.dir)
                                    : (workingDir(&wd, &e) ? cleanPath(wd + "/" + cmd.opts.dir) : cmd.opts.dir);
    envv.push_back("PWD=" + absDir);
  }
  envv.insert(envv.end(), cmd.opts.env.begin(), cmd.opts.env.end());
  // Where a name repeats the last occurrence wins.
  std::vector<std::string> deduped;
  // Keeps an entry only if no later one has the same name. As the order is inherited, PWD, then
  // the caller's, a caller's own PWD replaces the one set here.
  for (size_t i = 0; i < envv.size(); ++i) {
    std::string key = envv[i].substr(0, envv[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < envv.size() && !later; ++j) {
      later = envv[j].substr(0, envv[j].find('=')) == key;
    }
    if (!later) deduped.push_back(envv[i]);
  }
  // Built before the fork, because allocating memory in the child is not async-signal-safe:
  // another thread may have held the allocator's lock at the fork.
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(deduped);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};
  bool feed = !cmd.opts.stdinText.empty();
  // Close-on-exec from the moment of creation keeps these ends out of programs that other threads
  // start meanwhile. A stray copy of a write end would hold back the end of file that pump waits
  // for.
  if ((feed && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      (!cmd.opts.mergeOut && ::pipe2(errPipe, O_CLOEXEC) != 0) || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    *failure = "pipe: " + errnoText(errno);
    // Pipes not yet made still hold -1, which closeFd skips.
    for (int* p : {inPipe, outPipe, errPipe, execPipe}) {
      closeFd(&p[0]);
      closeFd(&p[1]);
    }
    return false;
  }
  const char* dir = cmd.opts.dir.empty() ? nullptr : cmd.opts.dir.c_str();
  // Child and parent both call setpgid, so the group exists whichever runs first, before anything
  // signals it through the negative pid.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    // The signal mask survives exec. Without this the program would start with whatever signals
    // the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // new program.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Tells the parent which step failed: 1 the redirection, 2 the chdir, 3 the exec.
    int stage = 0;
    int inFd = feed ? inPipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Copies made by dup2 do not carry close-on-exec, so the standard streams stay open in the
    // program while the original pipe ends close.
    if (inFd < 0 || ::dup2(inFd, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(cmd.opts.mergeOut ? outPipe[1] : errPipe[1], 2) < 0) {
      stage = 1;
    } else if (dir != nullptr && ::chdir(dir) != 0) {
      stage = 2;
    } else {
      ::execve(path.c_str(), cargv.data(), cenv.data());
      stage = 3;
    }
    // Reached only on failure, since a successful execve does not return. The report is far below
    // the size up to which pipe writes are atomic, so the parent gets it whole.
    int report[2] = {stage, errno};
    ssize_t ignored = ::write(execPipe[1], report, sizeof(report));
    (void)ignored;
    ::_exit(127);
  }
  // Saved now because the closes below may change errno.
  int forkErr = errno;
  // The parent drops the child's ends. If it kept the write ends, its own reads of the outputs and
  // of execPipe would not reach end of file.
  closeFd(&inPipe[0]);
  closeFd(&outPipe[1]);
  closeFd(&errPipe[1]);
  closeFd(&execPipe[1]);
  if (pid < 0) {
    closeFd(&inPipe[1]);
    closeFd(&outPipe[0]);
    closeFd(&errPipe[0]);
    closeFd(&execPipe[0]);
    *failure = "fork/exec " + path + ": " + errnoText(forkErr);
    return false;
  }
  ::setpgid(pid, pid);
  // Blocks until the child either reports a failure or execs, which closes the last write end and
  // makes the read return 0.
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(execPipe[0], report, sizeof(report));
  } while (n < 0 && errno == EINTR);
  closeFd(&execPipe[0]);
  // A full report means no program ran. The child is already on its way out, so it is reaped here
  // and leaves no zombie.
  if (n == static_cast<ssize_t>(sizeof(report))) {
    ::waitpid(pid, nullptr, 0);
    closeFd(&inPipe[1]);
    closeFd(&outPipe[0]);
    closeFd(&errPipe[0]);
    if (report[0] == 2) {
      *failure = "chdir " + cmd.opts.dir + ": " + errnoText(report[1]);
    } else {
      *failure = "fork/exec " + path + ": " + errnoText(report[1]);
    }
    return false;
  }
  // From here the caller owns the process and the pipe ends: it must drain or close them and wait
  // for the pid.
  c->pid = pid;
  c->in = inPipe[1];
  c->out = outPipe[0];
  c->err = errPipe[0];
  // With a blocking write a large input could deadlock: the child stuck on a full output pipe, and
  // pump stuck writing input the child is not reading.
  if (c->in >= 0) ::fcntl(c->in, F_SETFL, O_NONBLOCK);
  return true;
}

// Feeds standard input and drains both outputs until they close. A child that stops
// reading its input only loses what it did not read: SIGPIPE is held back on this
// thread and the broken pipe closes our end.
void pump(Child* c, const std::string& input, RunResult* r) {
  sigset_t pipeSet;
  sigset_t saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  size_t written = 0;
  if (c->in >= 0 && input.empty()) closeFd(&c->in);
  char buf[65536];
  // Ends when the outputs close, not when the child exits. A background process that inherited
  // them keeps the loop going, while input still unwritten at the end is dropped.
  while (c->out >= 0 || c->err >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed descriptors are left out of the poll set, so positions shift; -1 marks a stream that
    // is not polled this round.
    int idxIn = -1;
    int idxOut = -1;
    int idxErr = -1;
    if (c->in >= 0) {
      idxIn = n;
      fds[n++] = {c->in, POLLOUT, 0};
    }
    if (c->out >= 0) {
      idxOut = n;
      fds[n++] = {c->out, POLLIN, 0};
    }
    if (c->err >= 0) {
      idxErr = n;
      fds[n++] = {c->err, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      r->failure = "poll: " + errnoText(errno);
      break;
    }
    // Error events count too: the write then fails with a broken pipe, and that closes our end.
    if (idxIn >= 0 && fds[idxIn].revents != 0) {
      ssize_t w = ::write(c->in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte is what gives the child its end of input. A full pipe or an
      // interrupted call just waits for the next round.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(&c->in);
    }
    for (auto [idx, fd, dst] : {std::tuple{idxOut, &c->out, &r->out}, std::tuple{idxErr, &c->err, &r->err}}) {
      // A hang-up also leads to a read, so data still in the pipe is collected before a read of 0
      // closes it.
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t got = ::read(*fd, buf, sizeof(buf));
      if (got > 0) {
        dst->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
  }
  closeFd(&c->in);
  closeFd(&c->out);
  closeFd(&c->err);
  // Takes any pending SIGPIPE off this thread without waiting. Left pending, it would be delivered
  // as soon as the old mask is restored.
  timespec zero{0, 0};
  while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// An end by signal is recorded as -1, and which signal it was is not kept.
void setStatus(int status, RunResult* r) {
  r->exited = WIFEXITED(status);
  r->status = r->exited ? WEXITSTATUS(status) : -1;
}

// What the waiter of a timed run shares with the builtin that may have stopped waiting.
struct Timed {
  // Guards exited, done and result. Both sides hold the struct through a shared_ptr, so the waiter
  // can still write to it after the builtin has returned on a timeout.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // the child has ended; its pid may no longer be signalled
  bool done = false;
  RunResult result;
};

// The text with Unicode white space trimmed from both ends.
std::string_view trimWhite(std::string_view s) {
  // Relies on textWords giving views into s: the result spans from the start of the first word to
  // the end of the last, so inner white space stays. " a  b\n" gives "a  b".
  std::vector<std::string_view> words = textWords(s);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  return {begin, static_cast<size_t>(words.back().data() + words.back().size() - begin)};
}

Value strVal(const std::string& s) { return runtime::Str(s); }

// Finds the program, starts it, collects its output and builds the result map. Without a limit all
// this happens on the calling thread; with one, a waiter thread pumps and reaps while this one
// waits for it or the deadline.
Outcome runCmd(const Command& cmd, bool forceCheck) {
  std::string path;
  std::string lookErr;
  RunResult r;
  bool haveLimit = cmd.opts.timeout > 0;
  if (cmd.name.empty()) {
    r.failure = "exec: no command";
  } else if (cmd.name.find('/') != std::string::npos) {
    // Started as given: the system's own refusal says why it cannot run.
    path = cmd.name;
  } else if (!lookPath(cmd.name, &path, &lookErr)) {
    return errRes(lookErr, kKind);
  }
  Child child;
  // A program that could not start never ran: no exit code stands for that.
  if (!r.failure.empty() || !startChild(path, cmd, &child, &r.failure)) return errRes(r.failure, kKind);
  if (!haveLimit) {
    pump(&child, cmd.opts.stdinText, &r);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    setStatus(status, &r);
  } else {
    auto shared = std::make_shared<Timed>();
    // The thread gets its own copy because cmd belongs to the caller and may be gone while the
    // waiter still runs after a timeout.
    std::string input = cmd.opts.stdinText;
    std::string threadErr;
    bool started = runtime::StartThread(
        [shared, child, input]() mutable {
          RunResult res;
          pump(&child, input, &res);
          // WNOWAIT sees the exit but leaves the zombie, so the pid cannot be reused yet. Setting
          // exited under the lock before the real waitpid ensures that the timeout path does not
          // signal a pid that was handed to another process.
          siginfo_t info{};
          while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
          }
          {
            std::lock_guard lock(shared->mu);
            shared->exited = true;
          }
          int status = 0;
          while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
          }
          setStatus(status, &res);
          std::lock_guard lock(shared->mu);
          shared->result = std::move(res);
          shared->done = true;
          shared->cv.notify_all();
        },
        &threadErr);
    // The lambda did not run, so the descriptors and the child are still ours: end the group,
    // close the pipes and reap.
    if (!started) {
      ::kill(-child.pid, SIGKILL);
      closeFd(&child.in);
      closeFd(&child.out);
      closeFd(&child.err);
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return errRes("cannot start the waiter: " + threadErr, kKind);
    }
    // Waiting releases the lock, so the waiter can record its progress; it is held again when the
    // wait returns, which makes the check of exited and the kill one step.
    std::unique_lock lock(shared->mu);
    bool finished = shared->cv.wait_until(lock, runtime::DeadlineAfter(cmd.opts.timeout),
                                          [&] { return shared->done; });
    // The waiter is not joined. Once the pipes close it reaps the child and stores a result that
    // is not read, so output gathered before the deadline is lost.
    if (!finished) {
      // The whole group: programs the child started go too, so none keeps running
      // (or keeps the output pipes, and with them the waiter, alive).
      if (!shared->exited) ::kill(-child.pid, SIGKILL);
      return errRes("timeout after " + formatDuration(cmd.opts.timeout), kKind);
    }
    r = std::move(shared->result);
  }
  // Output that could not be read in full leaves no result to stand on, limit or not.
  if (!r.failure.empty()) return errRes(r.failure, kKind);
  // A program ended by a signal gets code -1, so "ok" is false for it as well.
  int64_t code = r.exited ? r.status : -1;
  Value res = runtime::NewMap();
  res.AsMap()->Set("code", runtime::Int(code));
  res.AsMap()->Set("ok", runtime::Bool(code == 0));
  res.AsMap()->Set("stdout", strVal(r.out));
  res.AsMap()->Set("stderr", strVal(r.err));
  // The same text as "stdout", which holds both streams when they are merged.
  if (cmd.opts.mergeOut) res.AsMap()->Set("output", strVal(r.out));
  // For display only: words are joined without quoting, so one word containing a space looks like
  // two.
  std::string line = cmd.name + " ";
  for (size_t i = 0; i < cmd.words.size(); ++i) {
    if (i > 0) line += ' ';
    line += cmd.words[i];
  }
  res.AsMap()->Set("cmd", strVal(line));
  // The error text is the trimmed standard error, else the trimmed standard output, else the exit
  // code. The result map, and the code with it, is not returned in this case.
  if ((cmd.opts.check || forceCheck) && code != 0) {
    std::string msg(trimWhite(r.err));
    if (msg.empty()) msg = trimWhite(r.out);
    if (msg.empty()) msg = "command exited " + std::to_string(code);
    return errRes(msg, kKind);
  }
  return runtime::Ok(res);
}

// Shared by the entries that treat a bad argument and a failed run alike.
Outcome runArgs(Args args, bool forceCheck) {
  Command cmd;
  Outcome fail;
  if (!parseShArgs(args, &cmd, &fail)) return fail;
  return runCmd(cmd, forceCheck);
}

// Sees a failure carried as a Result value. Callers test Outcome::ok() first, as that is a
// separate way to fail.
bool isErr(const Outcome& o) { return o.value.IsResult() && !o.value.AsResult()->ok; }

// Needs an outcome that holds a successful Result around runCmd's map, so callers rule out both
// kinds of failure first.
Value field(const Outcome& o, std::string_view key) {
  Value v;
  o.value.AsResult()->val.AsMap()->Get(key, &v);
  return v;
}

}  // namespace

Value packageSH(Env* /*env*/) {
  Value m = pkg();
  set(m, "run", [](Args args) { return runArgs(args, false); }, 3);
  set(
      m, "capture",
      [](Args args) -> Outcome {
        // Forces the check, so a non-zero exit gives an error and not partial output.
        Outcome o = runArgs(args, true);
        if (!o.ok() || isErr(o)) return o;
        return runtime::Ok(field(o, "stdout"));
      },
      2);
  set(
      m, "ok",
      [](Args args) -> Outcome {
        // Parsed apart from the run so that bad arguments stay errors, while a program that cannot
        // start or runs out of time simply gives false.
        Command cmd;
        Outcome fail;
        if (!parseShArgs(args, &cmd, &fail)) return fail;
        Outcome o = runCmd(cmd, false);
        if (!o.ok() || isErr(o)) return runtime::Ok(runtime::Bool(false));
        return runtime::Ok(field(o, "ok"));
      },
      2);
  set(
      m, "shell",
      [](Args args) -> Outcome {
        if (args.empty()) return errRes("sh.shell(line)", kKind);
        // This entry does not go through parseShArgs, so it has to refuse secrets itself.
        if (holdsSecret(args)) return secretAsData(kKind);
        Command cmd;
        cmd.name = "sh";
        // The line stays one argument, and the shell does the splitting, expansion and
        // redirection. "sh" itself is searched on PATH.
        cmd.words = {"-c", args[0].String()};
        if (args.size() >= 2) cmd.opts = parseShOpts(args[1]);
        return runCmd(cmd, false);
      },
      2);
  set(
      m, "which",
      [](Args args) -> Outcome {
        if (args.empty()) return Value();
        std::string path;
        std::string err;
        std::string name = args[0].String();
        // Not finding the program is an ordinary answer here, so the lookup's error text is
        // dropped and an empty Value returned.
        if (name.empty() || !lookPath(name, &path, &err)) return Value();
        return runtime::Str(path);
      },
      1);
  set(
      m, "lines",
      [](Args args) -> Outcome {
        Outcome o = runArgs(args, true);
        if (!o.ok() || isErr(o)) return o;
        std::string text(field(o, "stdout").S());
        // Only one final newline is dropped: "a\nb\n" gives two lines, "a\n\n" gives "a" and an
        // empty line, and a lone "\n" gives an empty list.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::vector<Value> lines;
        if (!text.empty()) {
          size_t start = 0;
          while (true) {
            size_t nl = text.find('\n', start);
            lines.push_back(runtime::Str(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
            if (nl == std::string::npos) break;
            start = nl + 1;
          }
        }
        return runtime::Ok(runtime::List(std::move(lines)));
      },
      3);
  set(
      m, "code",
      [](Args args) -> Outcome {
        // The exit code is the answer here, so a non-zero one is no error unless the caller sets
        // "check".
        Outcome o = runArgs(args, false);
        if (!o.ok() || isErr(o)) return o;
        return runtime::Ok(field(o, "code"));
      },
      3);
  return m;
}

}  // namespace vorn::stdlib
