// The process-wide state the operating-system packages share: the one lock over the
// process environment and the host's overlay map, and the error texts of system calls.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::stdlib {

// Readers of the process environment or the overlay hold it shared, writers exclusive.
std::shared_mutex& environMu();

// setenv/unsetenv under the lock; false with errno's text in *err when refused.
bool setProcessEnv(std::string_view key, std::string_view value, std::string* err);
bool unsetProcessEnv(std::string_view key, std::string* err);
// The "NAME=value" entries of the process environment, in its order.
std::vector<std::string> processEnviron();
// The process variable's value; false when unset.
bool processGetenv(std::string_view key, std::string* out);

// The system's description of an errno value in lower case ("no such file or directory").
std::string errnoText(int err);
// "op path: description".
std::string pathError(std::string_view op, std::string_view path, int err);

// The whole file; false with errno in *err when it cannot be opened or read.
bool readFile(const std::string& path, std::string* out, int* err);

// Runs a program found on PATH with the given arguments (no shell), standard input
// from the null device, and collects its standard output. False with the cause in *err:
// the failed start, or "exit status N".
bool captureProgram(const std::vector<std::string>& argv, std::string* out, std::string* err);

// The text without ASCII white space at either end.
std::string trimSpace(std::string_view s);

// One entry of the account database.
struct Account {
  std::string name;
  std::string gecos;
  std::string home;
  unsigned uid = 0;
  unsigned gid = 0;
};
// The account of `uid`; false when the database has none.
bool accountOf(unsigned uid, Account* out);
// The name of group `gid`; empty when the database has none.
std::string groupNameOf(unsigned gid);

// The machine's host name; false with the error text when the system cannot tell it.
bool hostName(std::string* out, std::string* err);

// Logical processors usable by the process, counted once.
int cpuCount();

// Lexical path cleaning: one "/" per run, no "." steps, ".." folded into its parent,
// no trailing "/" except on the root; "." for an empty result.
std::string cleanPath(std::string_view p);

// The working directory, preferring PWD when it is absolute and names the same place;
// false with errno in *err.
bool workingDir(std::string* out, int* err);

// The lower-case names of the build's operating system and architecture.
const char* buildOS();
const char* buildArch();

}  // namespace vorn::stdlib
