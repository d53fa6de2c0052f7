// Git sources: the argument rule and the shallow clone, run as a child process with
// prompts and the "ext::" transport switched off and a time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkgman/internal.h"
#include "pkgman/pkgman.h"

extern char** environ;

namespace vorn::pkgman {

namespace {

// A clone that takes longer than this is ended: a stalled server must not hang an
// installation or a run forever.
constexpr auto kGitTimeLimit = std::chrono::minutes(10);

}  // namespace

// Starts git without a shell, collects its output through a pipe until end of file or the
// deadline, then reaps it. `output` is appended to and is filled even on failure, which lets
// gitClone quote git's own message.
bool runGit(const std::vector<std::string>& args, std::string* output, std::string* err,
            bool passStderr) {
  std::vector<std::string> argv = {"git", "-c", "protocol.ext.allow=never"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of `argv`, so that vector must not change or go out of
  // scope before the spawn. The same holds for `envs` and `cenv`.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    // An inherited setting is dropped first; otherwise the environment would hold the variable
    // twice and git might read the wrong one. The 20 characters compared include the "=", so
    // longer variable names do not match.
    if (std::strncmp(*e, "GIT_TERMINAL_PROMPT=", 20) != 0) envs.emplace_back(*e);
  }
  envs.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> cenv;
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copies that the dup2
  // actions make as its descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = "pipe: " + errnoText(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Reading from /dev/null gives git an immediate end of file instead of the caller's terminal or
  // input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (!passStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new process group whose id is its own pid. The kill of
  // `-pid` below relies on this to reach the helpers git starts as well.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "git", &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno. The parent's write end is
  // closed by now, without which the read loop would never see end of file.
  if (rc != 0) {
    ::close(fds[0]);
    *err = "exec: \"git\": " + errnoText(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  bool timedOut = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The wait is capped at one second, after which the loop works out the remaining time afresh;
    // a silent child thus cannot hold it past the deadline.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that every holder of the write end, helpers included, has closed it.
    if (got <= 0) break;
    output->append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped on the timeout path too, so that it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    *err = "git timed out after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kGitTimeLimit).count()) +
           "s";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *err = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal: " + std::string(strsignal(WTERMSIG(status)));
  return false;
}

// Checks a value meant for git's command line. Empty passes because tag and branch are optional; a
// leading dash is refused because git could take the value for an option.
std::string gitSafeArg(std::string_view kind, std::string_view value) {
  if (value.empty()) return "";
  if (value[0] == '-') return "git " + std::string(kind) + " must not start with '-'";
  // The explicit length of 3 is needed: built from the bare literal, the view would end at the
  // leading NUL and be empty.
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return "git " + std::string(kind) + " contains illegal characters";
  }
  return "";
}

std::string gitClone(const std::string& repo, const std::string& dest, const std::string& tag,
                     const std::string& branch) {
  for (auto [kind, value] : {std::pair<std::string_view, std::string_view>{"repo", repo},
                             {"tag", tag},
                             {"branch", branch}}) {
    if (std::string err = gitSafeArg(kind, value); !err.empty()) return err;
  }
  if (startsWith(repo, "http://") || startsWith(repo, "https://")) {
    if (std::string err = checkURL(repo); !err.empty()) return "git clone rejected: " + err;
  }
  std::vector<std::string> args = {"clone", "--depth", "1"};
  // A tag wins over a branch when both are given. Both go through "--branch", which in git accepts
  // tags too; with neither, the remote's default branch is cloned.
  if (!tag.empty()) {
    args.insert(args.end(), {"--branch", tag});
  } else if (!branch.empty()) {
    args.insert(args.end(), {"--branch", branch});
  }
  // The "--" ends option parsing, leaving repository and destination as plain operands.
  args.insert(args.end(), {"--", repo, dest});
  std::string out, err;
  if (!runGit(args, &out, &err, false)) return "git clone: " + err + "\n" + out;
  return "";
}

}  // namespace vorn::pkgman
