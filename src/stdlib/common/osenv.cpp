// The shared process-state helpers of the operating-system packages.
#include "stdlib/common/osenv.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vorn::stdlib {

// The mutex is allocated once and not destroyed, so code running during static destruction at exit
// can still lock it.
std::shared_mutex& environMu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

namespace {

// The platform refuses these names itself, but glibc's setenv accepts a NUL-cut name
// silently, so they are checked here.
bool validName(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// Counted while the process starts, before any script can change the affinity.
const int kCPUs = [] {
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. If the call fails, the hardware count stands in, and 1 when that is unknown (0),
  // so the result is at least 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}();

}  // namespace

bool setProcessEnv(std::string_view key, std::string_view value, std::string* err) {
  if (!validName(key) || value.find('\0') != std::string_view::npos) {
    *err = errnoText(EINVAL);
    return false;
  }
  std::unique_lock lock(environMu());
  // A string_view need not end in NUL, so copies supply the C strings. The final 1 makes setenv
  // replace an existing value.
  if (::setenv(std::string(key).c_str(), std::string(value).c_str(), 1) != 0) {
    *err = errnoText(errno);
    return false;
  }
  return true;
}

bool unsetProcessEnv(std::string_view key, std::string* err) {
  if (!validName(key)) {
    *err = errnoText(EINVAL);
    return false;
  }
  std::unique_lock lock(environMu());
  // Removing a name that is not set counts as success.
  if (::unsetenv(std::string(key).c_str()) != 0) {
    *err = errnoText(errno);
    return false;
  }
  return true;
}

// Returns copies taken under the shared lock, so the caller can use them after a writer has
// changed the environment.
std::vector<std::string> processEnviron() {
  std::shared_lock lock(environMu());
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, which gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool processGetenv(std::string_view key, std::string* out) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  // getenv returns a pointer into the environment, so the lock is held until the value has been
  // copied to *out; a concurrent setenv could otherwise invalidate it.
  std::shared_lock lock(environMu());
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return false;
  *out = v;
  return true;
}

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so the
  // returned pointer is used instead of buf.
  std::string text = strerror_r(err, buf, sizeof(buf));
  // glibc capitalises its descriptions; a leading acronym ("RPC ...") keeps its case.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    // "No such file or directory" becomes "no such file or directory".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string pathError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += errnoText(err);
  return out;
}

bool readFile(const std::string& path, std::string* out, int* err) {
  // O_CLOEXEC keeps a program started by another thread meanwhile from inheriting the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  out->clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is retried. For other errors
      // errno is saved before close, which may overwrite it.
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// argv[0] names the program and must be present. *out is filled even when the program then exits
// with a failure, since the status is known only after its output ends.
bool captureProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = errnoText(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it survives into the
  // program while both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A child inherits the calling thread's signal mask. Starting it with an empty one keeps signals
  // blocked here from being blocked in the program too.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // The spawn call takes arrays of non-const char pointers ending in null. args and envv own the
  // text behind those pointers and must outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envv = processEnviron();
  std::vector<char*> cenv;
  for (std::string& e : envv) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc is examined below and not errno.
  int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *err = rc == ENOENT ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                        : "exec: \"" + argv[0] + "\": " + errnoText(rc);
    return false;
  }
  out->clear();
  char buf[65536];
  // End of file comes only when no write end is left open, which is why the parent closed its own
  // above. The output is drained before waitpid because a program facing a full pipe would block
  // and never exit.
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *err = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "signal: " + std::string(strsignal(WTERMSIG(status)));
    return false;
  }
  return true;
}

// Blanks inside stay: "  a b " gives b = 2 and e = 5, hence "a b". A text of white space only ends
// with b equal to e and gives an empty string.
std::string trimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool accountOf(unsigned uid, Account* out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing account is no error to getpwuid_r: it returns 0 and leaves found null, so both are
  // tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  // The pw fields point into buf, which dies with this call, so they are copied into *out.
  out->name = pw.pw_name != nullptr ? pw.pw_name : "";
  out->gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  return true;
}

std::string groupNameOf(unsigned gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return gr.gr_name != nullptr ? gr.gr_name : "";
}

bool hostName(std::string* out, std::string* err) {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof(buf)) != 0) {
    *err = errnoText(errno);
    return false;
  }
  // gethostname need not terminate a name it had to truncate, so the last byte is set to NUL
  // before buf is read as a string.
  buf[HOST_NAME_MAX] = '\0';
  *out = buf;
  return true;
}

int cpuCount() { return kCPUs; }

const char* buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Fixed when the program is compiled, so it describes the build and not the machine running it.
// RISC-V counts only with 64-bit registers; other widths give "unknown".
const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace vorn::stdlib
