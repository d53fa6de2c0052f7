/*
 * Starts a program with three pipes as its standard streams, feeds it the input text and gathers
 * what it prints in two strings. The constructor forks and writes the input; Pump then does one
 * round of poll and read, and ReadUntil and Wait are loops around it that differ in when they
 * stop. Pump sets a finished stream's descriptor to -1, which is how both loops learn that nothing
 * is left to read. Kill and Wait share reaped_, so the destructor's Kill does nothing after a
 * finished Wait.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace vorn::clitest {
namespace {

// The -1 left behind makes a second call harmless and tells Pump to skip the stream.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const RunSpec& spec) {
  // A child that ends before reading its input must not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children, which could otherwise hold a stream open
  // past its end. The dup2 copies in the child do not carry the flag, so 0, 1 and 2 survive the
  // exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_s, so it must not change from here until the exec; env_s and envp
  // are tied in the same way.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // Entries given for the child replace inherited ones of the same name.
  auto overridden = [&spec](std::string_view entry) {
    // The name keeps its '=', so an entry for "HOME=" does not replace an inherited "HOMEDIR=x".
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& e : spec.env) {
      if (std::string_view(e).substr(0, name.size()) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; e++) {
    if (!overridden(*e)) env_s.emplace_back(*e);
  }
  env_s.insert(env_s.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Code 127 reports a failed chdir or exec; _exit skips the exit handlers and stream buffers
    // copied from the parent.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // The input is small: it fits the pipe, so writing it whole cannot block.
  std::string_view in = spec.stdin_text;
  while (!in.empty()) {
    ssize_t n = ::write(in_pipe[1], in.data(), in.size());
    if (n <= 0) break;
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in_pipe[1]);
}

Child::~Child() {
  Kill();
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool Child::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  if (n == 0) return false;
  // A timeout gives true as well, since the streams are still open.
  if (::poll(fds, n, static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < n; i++) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of output or a real error closes the stream; an interrupted read leaves it for the
      // next round.
      CloseFd(fds[i].fd == out_fd_ ? out_fd_ : err_fd_);
    }
  }
  return true;
}

bool Child::ReadUntil(const std::function<bool(const std::string&, const std::string&)>& done,
                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so output already gathered counts even with a limit
  // of zero.
  while (!done(out_, err_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(std::min(left, std::chrono::milliseconds(100)))) return done(out_, err_);
  }
  return true;
}

RunResult Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Output is drained before the exit is awaited: a child blocked on a full pipe would not end.
  while (Pump(std::chrono::milliseconds(100))) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      break;
    }
  }
  // A child may close its output and run on, so the wait polls and the deadline still applies.
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      Kill();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  RunResult r;
  r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  r.out = out_;
  r.err = err_;
  return r;
}

void Child::Kill() {
  // After reaping, the pid may belong to another process, and kill with -1 would signal far more
  // than one child.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
}

RunResult RunVorn(const RunSpec& spec, std::chrono::milliseconds limit) {
  Child child(spec);
  return child.Wait(limit);
}

}  // namespace vorn::clitest
