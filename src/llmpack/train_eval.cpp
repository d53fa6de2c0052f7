// Gold-corpus evaluation: whether every gold script parses, compiles and (on request)
// runs, and, live, whether the configured model writes valid scripts for the same tasks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "compile/compiler.h"
#include "llmpack/llmpack.h"
#include "parse/parser.h"
#include "vorn/llm_mock.h"
#include "vorn/std_streams.h"
#include "vorn/vorn.h"

namespace vorn::llmpack {

namespace {

HostErr errorf(std::string msg) { return runtime::MakeError(std::move(msg)); }

// Output of scored scripts, which nobody reads.
class Discard : public runtime::OutStream {
 public:
  void Write(std::string_view) override {}
};

// A scratch directory that goes away with its owner.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
    std::string tmpl = base + "/vorn-eval-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs `code` in this (child) process with the mock model; the failure text, or "".
// With a package root, the script runs as a named package rooted there without grants,
// so the restricted packages are withheld from it.
std::string runHere(const std::string& code, const std::string& packageRoot,
                    std::chrono::milliseconds limit) {
  Options opts;
  auto sink = std::make_shared<Discard>();
  opts.Stdout = sink;
  opts.Stderr = sink;
  opts.LLMDo = defaultEvalLLMMock;
  Context ctx = New(std::move(opts));
  if (!packageRoot.empty()) compile::RunAsNamedPackage(ctx.Env(), packageRoot, {});
  HostErr err = ctx.RunSource(runtime::Context::WithTimeout(limit), "gold.vorn", code);
  if (err == nullptr) return "";
  if (const ExitError* exit = AsExitError(err); exit != nullptr && exit->Silent()) return "";
  std::string text = err->Message();
  return text.empty() ? "failed" : text;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs the script in a child process so that a script that hangs, or blocks in a
// server, fails its case when the limit passes instead of stopping the evaluation.
HostErr runScript(const std::string& code, bool restricted, std::chrono::milliseconds limit) {
  // The parent owns the package root, so it goes away also when the child is killed.
  std::unique_ptr<TempDir> root;
  if (restricted) {
    root = std::make_unique<TempDir>();
    if (root->Path().empty()) return errorf("cannot make a scratch directory");
  }
  const std::string packageRoot = root ? root->Path() : "";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errorf(std::string("pipe: ") + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  vorn::StdOut().flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    int code0 = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errorf(std::string("fork: ") + std::strerror(code0));
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = runHere(code, packageRoot, limit);
    writeAll(fds[1], result.empty() ? "ok" : "err" + result);
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string result;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return errorf("time limit of " + std::to_string(limit.count()) + " ms exceeded");
  }
  if (result == "ok") return nullptr;
  if (result.starts_with("err")) return errorf(result.substr(3));
  if (WIFSIGNALED(status)) {
    return errorf("script process ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return errorf("script process ended without a result");
}

// Whether the reply or script is a valid program: it parses, compiles and, with `run`,
// runs without error.
HostErr scoreVorn(const std::string& text, bool run, bool restricted,
                  std::chrono::milliseconds limit) {
  std::string code = TrimSpace(ExtractVornCode(text));
  if (code.empty()) return errorf("empty vorn");
  parse::FileResult parsed = parse::ParseFile("gold.vorn", code);
  if (parsed.errs.HasErrors()) return errorf("parse: " + parsed.errs.Error());
  {
    Context ctx = New(Options{});
    compile::CompileResult compiled = compile::CompileFile(parsed.file, ctx.Env());
    if (compiled.errs.HasErrors()) return errorf("compile: " + compiled.errs.Error());
  }
  if (run && code.find("fn main") != std::string::npos) {
    if (HostErr err = runScript(code, restricted, limit)) return errorf("run: " + err->Message());
  }
  return nullptr;
}

std::string generateForEval(LLMClient& client, const std::string& instruction, HostErr* err) {
  std::string reply =
      client.Chat({{"system", SystemCard()},
                   {"user", instruction + "\n\nRespond with a single complete Vorn program only."}},
                  err);
  if (*err != nullptr) return "";
  return ExtractVornCode(reply);
}

void printTrainCase(const TrainEvalCase& c, bool live) {
  if (!live) {
    if (c.GoldOK) {
      vorn::StdOut() << "PASS  " << c.ID << "\n";
    } else {
      vorn::StdOut() << "FAIL  " << c.ID << " — " << c.Err << "\n";
    }
    vorn::StdOut().flush();
    return;
  }
  std::string msg = c.Err;
  if (!c.LiveErr.empty()) {
    if (!msg.empty()) msg += "; ";
    msg += "live: " + c.LiveErr;
  }
  char head[512];
  std::snprintf(head, sizeof head, "%-24s gold=%s live=%s", c.ID.c_str(), c.GoldOK ? "ok" : "FAIL",
                c.LiveOK ? "ok" : "FAIL");
  vorn::StdOut() << head;
  if (!msg.empty()) vorn::StdOut() << "  " << msg;
  vorn::StdOut() << "\n";
  vorn::StdOut().flush();
}

HostErr loadGold(const std::string& from, std::vector<Example>* out) {
  if (from.empty()) {
    *out = Examples();
    return nullptr;
  }
  return LoadExamplesFile(from, out);
}

}  // namespace

HostErr TrainEval(const TrainEvalOptions& opts, TrainEvalReport* report) {
  std::vector<Example> gold;
  if (HostErr err = loadGold(opts.From, &gold)) return err;
  size_t n = gold.size();
  if (opts.Limit > 0 && static_cast<size_t>(opts.Limit) < n) n = static_cast<size_t>(opts.Limit);
  if (n == 0) return errorf("no gold examples");
  LLMClient client;
  if (opts.Live) {
    if (HostErr err = NewLLMClientFromEnv(&client)) return errorf("live eval: " + err->Message());
  }
  TrainEvalReport rep;
  rep.Total = static_cast<int>(n);
  for (size_t i = 0; i < n; ++i) {
    const Example& ex = gold[i];
    TrainEvalCase c;
    c.ID = ex.ID;
    if (HostErr err = scoreVorn(ex.Output, opts.Run, false, opts.CaseTimeout)) {
      c.Err = err->Message();
    } else {
      c.GoldOK = true;
      ++rep.GoldOK;
    }
    if (opts.Live) {
      ++rep.LiveN;
      HostErr err;
      std::string code = generateForEval(client, ex.Instruction, &err);
      if (err == nullptr) err = scoreVorn(code, opts.Run, true, opts.CaseTimeout);
      if (err != nullptr) {
        c.LiveErr = err->Message();
      } else {
        c.LiveOK = true;
        ++rep.LiveOK;
      }
    }
    if (!opts.Quiet) printTrainCase(c, opts.Live);
    rep.Cases.push_back(std::move(c));
  }
  rep.GoldAcc = static_cast<double>(rep.GoldOK) / rep.Total;
  if (rep.LiveN > 0) rep.LiveAcc = static_cast<double>(rep.LiveOK) / rep.LiveN;
  *report = std::move(rep);
  return nullptr;
}

int PrintTrainEval(const TrainEvalReport* report) {
  if (report == nullptr) return 1;
  char line[128];
  std::snprintf(line, sizeof line, "\ngold validity %d/%d (%.1f%%)\n", report->GoldOK,
                report->Total, 100 * report->GoldAcc);
  vorn::StdOut() << line;
  if (report->LiveN > 0) {
    std::snprintf(line, sizeof line, "live validity %d/%d (%.1f%%)\n", report->LiveOK,
                  report->LiveN, 100 * report->LiveAcc);
    vorn::StdOut() << line;
  }
  vorn::StdOut().flush();
  return report->GoldOK >= report->Total ? 0 : 1;
}

}  // namespace vorn::llmpack
