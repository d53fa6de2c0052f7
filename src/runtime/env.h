// The environment one program or one imported module runs in: globals, declared types,
// output streams, host services, the call hook, the cancellation context and import and
// coverage bookkeeping.
//
// Threads: many machines may run on one Env at once (tasks, list workers, handlers).
// Each global is a stable cell with its own lock, so machines can cache cell pointers
// per instruction site; the name table, types, host-shared set and coverage set have
// their own locks. Envs are created through `NewEnv` as shared objects so that threads
// which outlive their caller (tasks) can keep them alive.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace vorn::runtime {

// A text output stream whose `Write` is atomic per call: the text of one call is never
// interleaved with another thread's.
class OutStream {
 public:
  virtual ~OutStream() = default;
  virtual void Write(std::string_view text) = 0;
};
std::shared_ptr<OutStream> FdStream(int fd);  // the process's stdout (1) or stderr (2)

// Collects everything written, for tests and captured runs.
class StringStream : public OutStream {
 public:
  void Write(std::string_view text) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Cancellation context of a run. `Done` is one relaxed atomic load so the machine can
// check it before every instruction; a deadline is enforced by a timer that sets it.
class Context {
 public:
  static std::shared_ptr<Context> Background();  // never ends
  static std::shared_ptr<Context> WithCancel();
  // Ends with "context deadline exceeded" once `d` has passed (at once when d <= 0).
  static std::shared_ptr<Context> WithTimeout(std::chrono::nanoseconds d);
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool Done() const { return state_.load(std::memory_order_relaxed) != 0; }
  // Ends the context with "context canceled" unless it has already ended; the
  // background context ignores it.
  void Cancel();
  // "context canceled", "context deadline exceeded", or empty while live.
  std::string Err() const;
  bool HasDeadline() const { return has_deadline_; }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

  // Blocking waits register a wake to notice the end: `wake` runs once, on the thread
  // that ends the context, under a lock of the context's (so it may take the waited-on
  // object's lock, but a waiter must not hold that lock while adding or removing). The
  // id is 0, and nothing is registered, when the context never ends or has already
  // ended: check Done after adding.
  uint64_t AddWake(std::function<void()> wake);
  // After it returns, the wake is neither running nor will it run.
  void RemoveWake(uint64_t id);

 private:
  friend class ContextTimer;
  void End(int state);
  std::atomic<int> state_{0};  // 0 live, 1 canceled, 2 deadline exceeded
  std::mutex wake_mu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakes_;  // guarded by wake_mu_
  uint64_t next_wake_ = 0;                                         // guarded by wake_mu_
  bool has_deadline_ = false;
  bool never_ends_ = false;
  uint64_t timer_id_ = 0;  // registration with the shared deadline timer, 0 when none
  std::chrono::steady_clock::time_point deadline_{};
};

// The context that blocking waits on this thread (channel sends, receives and selects)
// give up on when it ends: the one a ThreadContext in scope set, else Background.
std::shared_ptr<Context> CurrentContext();

// The same context as a plain pointer, null when none is set or it never ends, so that
// the machine's check before every instruction stays a load. A run that is cancelled on
// its own (a supervised child) sets it on its thread while its environment's context
// goes on.
extern thread_local constinit const Context* t_thread_context;

// Sets the calling thread's context for its lifetime, restoring the previous one after.
class ThreadContext {
 public:
  explicit ThreadContext(std::shared_ptr<Context> c);
  ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  std::shared_ptr<Context> saved_;
};

// The HTTP client the network packages use; defined by the address guard.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
};

struct LLMReply {
  std::string text;
  std::vector<ToolCall> calls;
  HostErr err;
};
using LLMHook = std::function<LLMReply(std::string_view body)>;

// Runs a script function or builtin to completion on the calling thread.
using CallFunc = std::function<Outcome(const Value& callee, Args args)>;

// Compiled path modules shared by a program and all its modules; owns the module Envs.
struct ModuleCache {
  std::mutex mu;
  std::unordered_map<std::string, Value> modules;  // cleaned path -> exported value
  std::vector<std::shared_ptr<Env>> envs;
  // The program's Env, which owns the cache: named packages take their standard
  // packages from it.
  Env* root = nullptr;
};

// Names of called functions (coverage and profiling).
struct CoverageSet {
  void Add(const std::string& key);
  size_t Size() const;
  std::vector<std::string> Keys() const;  // sorted

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

// Hash for string-keyed tables that are looked up by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Env : public std::enable_shared_from_this<Env> {
 public:
  // A global's storage. Cells are never freed while the Env lives; a revoked global
  // keeps its cell, marked unbound.
  struct GlobalCell {
    explicit GlobalCell(std::string n) : name(std::move(n)) {}
    const std::string name;
    // Writers hold mu alone; readers hold it shared (std::shared_lock), so the many
    // threads that read a global at once never wait for each other. A reader copies
    // `value`, taking its reference with an atomic increment, while no writer can be
    // inside; a writer swaps the old value out only once every reader has left, and
    // releases it after unlocking, so no reader can retain an object being freed.
    mutable SpinLock mu;
    Value value;
    bool bound = false;
    // Moves (under mu) whenever value or bound changes, so that a reader holding a copy
    // from some version knows it is still current.
    std::atomic<uint64_t> version{0};
    Value Load() const;
    // Copies the value into `out` when bound.
    bool Read(Value* out) const;
    void Store(Value v);
  };

  Env();
  ~Env();

  // Unique among all Envs of the process, also one later made at the same address; caches
  // kept outside an Env (per instruction site) are keyed by it.
  const uint64_t Serial;

  // Globals.
  bool Get(std::string_view name, Value* out) const;
  Value Get(std::string_view name) const;  // null when unbound
  void Set(std::string_view name, Value v);
  void SetShared(std::string_view name, Value v);
  // SetShared for each pair in turn, under one taking of the locks.
  void SetShared(std::span<std::pair<std::string_view, Value>> globals);
  bool Has(std::string_view name) const;
  void Delete(std::string_view name);
  // Bound names in the order their cells were made, then the pending lazy ones sorted.
  std::vector<std::string> GlobalNames() const;
  // The cell for a name, made unbound when missing; stable for the Env's life.
  GlobalCell* Cell(std::string_view name);
  GlobalCell* FindCell(std::string_view name) const;  // null when never made

  // Globals built on first use. A host-shared global whose value `build` makes the first
  // time the name is looked up (`Get`, `FindCell`, `Cell`, a machine's load), so a run
  // pays only for what it uses. Concurrent first lookups build once; environments that
  // receive the name through `CopyHostSharedInto` share the pending build, so they all
  // see one value. `Set` and `Delete` drop a pending build without running it. When the
  // name already has a cell, the value is built and stored at once. A build runs without
  // any lock of this Env held, and must not look up its own name.
  using LazyBuild = std::function<Value()>;
  void SetSharedLazy(std::string_view name, LazyBuild build);
  // The same for each pair in turn, the pending builds made in one allocation.
  void SetSharedLazy(std::span<std::pair<std::string_view, LazyBuild>> builds);
  // Whether `name` is bound to a build that has not run yet.
  bool IsLazyPending(std::string_view name) const;

  // Host-shared names.
  void MarkShared(std::initializer_list<std::string_view> names);
  void MarkShared(std::string_view name);
  void MarkAllGlobalsShared();
  bool IsHostShared(std::string_view name) const;
  void CopyHostSharedInto(Env* dst) const;
  void RevokeHost(std::string_view name);
  std::vector<std::string> HostSharedNames() const;

  // Declared and built-in types.
  Ref<TypeInfo> GetType(std::string_view name) const;
  void SetType(std::string_view name, Ref<TypeInfo> t);
  std::vector<std::string> TypeNames() const;  // sorted

  // Cancellation.
  std::shared_ptr<Context> GetContext() const;  // Background when none
  std::string ContextErr() const;               // of the one ContextDone saw; empty while live
  // Whether the current context, or the calling thread's, has ended: the machine's
  // per-instruction check, a few loads. Safe while another thread calls SetContext.
  [[gnu::always_inline]] bool ContextDone() const {
    // Never null: SetContext stores Background for none.
    if (ctx_raw_.load(std::memory_order_acquire)->Done()) return true;
    const Context* t = t_thread_context;
    return t != nullptr && t->Done();
  }
  void SetContext(std::shared_ptr<Context> c);

  void RegisterPrelude();

  // Streams and host services. Set before machines start running on the Env.
  std::shared_ptr<OutStream> Stdout;
  std::shared_ptr<OutStream> Stderr;
  std::shared_ptr<HttpClient> HTTPClient;
  std::shared_ptr<std::map<std::string, std::string>> Environ;  // null: process env
  std::string LLMBaseURL;
  CallFunc Call;
  LLMHook LLMDo;
  std::shared_ptr<ModuleCache> Modules;
  std::vector<std::string> ImportStack;
  std::string ProjectDir;
  std::string PackageRoot;
  std::shared_ptr<CoverageSet> Coverage;
  std::atomic<bool> RaceDetect{false};
  std::mutex RaceMu;
  std::vector<std::string> RaceLog;  // guarded by RaceMu

 private:
  friend std::shared_ptr<Env> NewEnv();
  // About the number of globals a new environment gets (prelude, list operations,
  // packages).
  static constexpr size_t kStartGlobals = 96;
  struct LazyGlobal;
  using LazyMap =
      std::unordered_map<std::string, std::shared_ptr<LazyGlobal>, NameHash, std::equal_to<>>;
  // Runs the pending build of `name` and binds its value in a new cell; null when the
  // entry was dropped meanwhile.
  GlobalCell* BindLazy(std::string_view name, std::shared_ptr<LazyGlobal> pending) const;
  void AdoptLazy(std::string_view name, std::shared_ptr<LazyGlobal> pending);
  // The cell for a name, made when missing; globals_mu_ held exclusively.
  GlobalCell* NewCellLocked(std::string_view name);
  // Marks a name leaving lazy_ host-shared; globals_mu_ held exclusively.
  void MarkSharedLocked(std::string_view name) const;
  // Whether no global was ever bound or made pending.
  bool HasNoGlobals() const;

  // Guards cells_, cell_order_ and lazy_. A name is in at most one of cells_ and lazy_;
  // lookups move it from lazy_ to cells_, so those are mutable behind const lookups.
  // A name in lazy_ is host-shared without being in host_shared_; it enters
  // host_shared_ when it leaves lazy_ other than by RevokeHost. shared_mu_ may be taken
  // while globals_mu_ is held, never the other way round.
  mutable std::shared_mutex globals_mu_;
  // Cells live in the map's nodes, which stay put as it grows.
  mutable std::unordered_map<std::string, GlobalCell, NameHash, std::equal_to<>> cells_;
  mutable std::vector<GlobalCell*> cell_order_;
  mutable LazyMap lazy_;
  mutable std::mutex shared_mu_;
  mutable std::unordered_set<std::string, NameHash, std::equal_to<>> host_shared_;
  mutable std::shared_mutex types_mu_;
  std::unordered_map<std::string, Ref<TypeInfo>, NameHash, std::equal_to<>> types_;
  mutable std::mutex ctx_mu_;
  std::shared_ptr<Context> ctx_;
  // Contexts replaced by SetContext stay alive with the Env, because a machine on another
  // thread may still be reading them through ctx_raw_.
  std::vector<std::shared_ptr<Context>> retired_ctx_;
  // The context's address, never null: the background context's while none is set.
  std::atomic<Context*> ctx_raw_{Context::Background().get()};
};

// A new environment with the built-in types and the prelude, writing to the process's
// standard streams.
std::shared_ptr<Env> NewEnv();

// The environment variable as scripts see it: the Env's map when set, else the process.
bool Getenv(const Env* env, std::string_view name, std::string* out);

}  // namespace vorn::runtime
