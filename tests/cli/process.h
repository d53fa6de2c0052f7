// Runs the built `vorn` executable as a child process for the end-to-end tests:
// arguments, working directory, extra environment and standard input in; exit code,
// standard output and standard error out.
#ifndef VORN_TESTS_CLI_PROCESS_H_
#define VORN_TESTS_CLI_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn::clitest {

struct RunSpec {
  std::vector<std::string> args;   // after the program name
  std::string cwd;                 // empty: the test's own
  std::vector<std::string> env;    // "NAME=value" entries added to the test's environment
  std::string stdin_text;          // fed to the child, then its input is closed
  std::string program = VORN_BIN;  // the executable to run
};

struct RunResult {
  int code = -1;  // the exit code; -1 when the child was killed by a signal
  std::string out;
  std::string err;
};

// A child process whose output is collected while it runs.
class Child {
 public:
  explicit Child(const RunSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until `done` holds for (stdout, stderr) or the deadline passes;
  // gives whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string&, const std::string&)>& done,
                 std::chrono::milliseconds limit);
  // Reads until the child closes its output and ends, killing it once `limit` passes.
  RunResult Wait(std::chrono::milliseconds limit);
  void Kill();
  pid_t pid() const { return pid_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading: false once both streams are closed.
  bool Pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs the executable to its end (at most `limit`, then it is killed).
RunResult RunVorn(const RunSpec& spec,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace vorn::clitest

#endif  // VORN_TESTS_CLI_PROCESS_H_
