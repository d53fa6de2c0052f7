#include "vorn/run_cmd.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "vorn/vorn.h"
#include "vorn/usage.h"

namespace vorn {

namespace fs = std::filesystem;

using runtime::HostErr;
using runtime::OutStream;

namespace {

struct Streams {
  std::shared_ptr<OutStream> out;
  std::shared_ptr<OutStream> err;
};

Streams resolve(const CommandIO& io) {
  return {io.Stdout ? io.Stdout : runtime::FdStream(1),
          io.Stderr ? io.Stderr : runtime::FdStream(2)};
}

int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string clockTime() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

bool skippedDir(const std::string& name) {
  return name == "vendor" || name == ".git" || name == "node_modules";
}

// The state the watch loop keeps between polls.
struct WatchState {
  std::map<std::string, int64_t> modTimes;
  int64_t lastRun = 0;
  bool ran = false;
  bool changed = false;
};

// One directory of the walk, entries in lexical order; unreadable entries are skipped.
void walk(const fs::path& dir, WatchState* st) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      if (!skippedDir(p.filename().string())) walk(p, st);
      continue;
    }
    const std::string path = p.string();
    if (!S_ISREG(sb.st_mode) || !path.ends_with(".vorn")) continue;
    int64_t mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    auto found = st->modTimes.find(path);
    if (found != st->modTimes.end() && mtime <= found->second) continue;
    st->modTimes[path] = mtime;
    if (mtime > st->lastRun) st->changed = true;
  }
}

// One run of the script, its outcome as an exit code. `ctx` (null: one that never ends)
// is the run's context; `env`, when given, receives the run's environment, which the
// run's tasks keep alive for as long as they run.
int runScript(const std::vector<std::string>& words, const CommandIO& io,
              std::shared_ptr<runtime::Context> ctx, std::weak_ptr<runtime::Env>* env) {
  Streams s = resolve(io);
  if (words.empty()) {
    s.err->Write(CommandUsage("run") + "\n");
    return 2;
  }
  const std::string& path = words[0];
  std::vector<std::string> args{path};
  size_t from = words.size() > 1 && words[1] == "--" ? 2 : 1;
  args.insert(args.end(), words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
  std::string abs;
  std::string absErr;
  if (!AbsolutePath(path, &abs, &absErr)) {
    s.err->Write(absErr + "\n");
    return 1;
  }
  Options opts;
  opts.Stdout = s.out;
  opts.Stderr = s.err;
  opts.Args = std::move(args);
  opts.ProjectFromWorkingDir = false;  // RunFile searches from the script's directory
  Context run = New(std::move(opts));
  if (env != nullptr) *env = run.SharedEnv();
  HostErr err = run.RunFile(std::move(ctx), abs);
  if (err == nullptr) return 0;
  if (const ExitError* exit = AsExitError(err)) {
    std::string text = exit->Message();
    if (!exit->Silent() && !text.empty()) s.err->Write(text + "\n");
    return static_cast<int>(exit->Code);
  }
  s.err->Write(err->Message() + "\n");
  return 1;
}

// What is left of a watch-mode run once its `main` returned: tasks it started may still
// be running.
struct LastRun {
  std::shared_ptr<runtime::Context> ctx;
  std::weak_ptr<runtime::Env> env;
};

// How long ending a run waits for its tasks; one stuck in a wait that does not watch
// the context (a sleep, a read) is left behind after it.
constexpr auto kEndWait = std::chrono::seconds(2);

// Ends the run's tasks through its context (at their next instruction or blocking
// channel wait) and waits until the last of them let go of the run's environment.
void endRun(LastRun* run) {
  if (!run->ctx) return;
  run->ctx->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  while (!run->env.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  *run = LastRun{};
}

bool stopped(const WatchOptions& opts) {
  return opts.Stop != nullptr && opts.Stop->load(std::memory_order_relaxed);
}

// Sleeps for the poll interval, waking early when the loop is stopped.
void pause(const WatchOptions& opts) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  auto left = opts.Interval;
  while (left.count() > 0 && !stopped(opts)) {
    auto step = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kSlice));
    std::this_thread::sleep_for(step);
    left -= step;
  }
}

}  // namespace

int cmdRun(const std::vector<std::string>& words, const CommandIO& io) {
  std::vector<std::string> rest;
  bool watch = false;
  for (const std::string& w : words) {
    if (w == "--watch" || w == "-w") {
      watch = true;
    } else {
      rest.push_back(w);
    }
  }
  if (rest.empty()) {
    resolve(io).err->Write(CommandUsage("run") + "\n");
    return 2;
  }
  if (watch) {
    WatchOptions opts;
    opts.IO = io;
    return cmdRunWatch(rest, opts);
  }
  return cmdRunOnce(rest, io);
}

int cmdRunOnce(const std::vector<std::string>& words, const CommandIO& io) {
  return runScript(words, io, nullptr, nullptr);
}

int cmdRunWatch(const std::vector<std::string>& words, const WatchOptions& opts) {
  Streams s = resolve(opts.IO);
  if (words.empty()) {
    s.err->Write(CommandUsage("run") + "\n");
    return 2;
  }
  std::string abs;
  std::string absErr;
  if (!AbsolutePath(words[0], &abs, &absErr)) {
    s.err->Write(absErr + "\n");
    return 1;
  }
  const fs::path dir = fs::path(abs).parent_path();
  s.err->Write("watching " + dir.string() + " (press Ctrl-C to stop)\n");
  CommandIO runIO{s.out, s.err};
  WatchState st;
  LastRun last;
  for (int64_t poll = 0; opts.MaxPolls == 0 || poll < opts.MaxPolls; poll++) {
    if (stopped(opts)) break;
    st.changed = false;
    walk(dir, &st);
    if (st.changed || !st.ran) {
      // The previous run ends before the next one starts: nothing of it keeps running
      // (or holding threads) across reruns.
      endRun(&last);
      st.ran = true;
      st.lastRun = nowNanos();
      s.err->Write("\n--- run " + clockTime() + " ---\n");
      last.ctx = runtime::Context::WithCancel();
      runScript(words, runIO, last.ctx, &last.env);
    }
    if (opts.AfterPoll) opts.AfterPoll(poll);
    if (opts.MaxPolls != 0 && poll + 1 >= opts.MaxPolls) break;
    pause(opts);
  }
  endRun(&last);
  return 0;
}

HostErr MCPServe(const std::string& path) {
  Context ctx = New();
  HostErr err = ctx.RunFile(nullptr, path);
  if (err == nullptr) return nullptr;
  if (const ExitError* exit = AsExitError(err); exit != nullptr && exit->Silent()) return nullptr;
  return runtime::MakeError("mcp serve " + path + ": " + err->Message());
}

}  // namespace vorn
