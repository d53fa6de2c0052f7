// The virtual machine: runs compiled functions on one contiguous value stack with a
// stack of call frames, turns every failure into a runtime error that carries the
// script's call stack, offers a debugger hook before each instruction, and implements
// the host's call hook through which native code runs script functions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compile/bytecode.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::vm {

using runtime::Args;
using runtime::HostErr;
using runtime::Outcome;
using runtime::Value;

class Code;
struct FieldHint;
struct GlobalSite;
struct Inst;

// Active frames allowed on one thread, counted over every machine the thread runs
// (nested machines for other environments, deferred calls, call-hook callbacks).
inline constexpr int kMaxFrames = 10000;

// Where one frame stands: its file, function and current line (0 when unknown).
struct FrameLoc {
  std::string File;
  std::string Func;
  int64_t Line = 0;
};

// The error of a failed run: a message and the script's call stack, innermost first.
class RuntimeError : public runtime::HostError {
 public:
  RuntimeError(std::string msg, std::vector<FrameLoc> stack)
      : Msg(std::move(msg)), Stack(std::move(stack)) {}
  std::string Message() const override { return Error(); }
  std::string Reason() const override { return Msg; }
  // "file:line: msg" (or "line N: msg", or msg), then a "stack:" listing when more
  // than one frame was active.
  std::string Error() const;

  std::string Msg;
  std::vector<FrameLoc> Stack;
};

// The RuntimeError behind a host error, or null.
const RuntimeError* AsRuntimeError(const HostErr& err);

// Breakpoint keys "file:line", shared between a running machine and a debugger thread.
// Every change publishes a new immutable set and moves the version; the machine checks
// the version (one atomic load) and takes the lock only to fetch a set that changed.
class BreakpointSet {
 public:
  using Keys = std::unordered_set<std::string>;

  void Add(const std::string& key);
  void Remove(const std::string& key);
  void Replace(Keys keys);
  std::shared_ptr<const Keys> Snapshot() const;
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Keys> keys_ = std::make_shared<const Keys>();  // guarded by mu_
  std::atomic<uint64_t> version_{0};
};

// The locals of a paused frame by name; the values are the slots' own values.
using Locals = std::unordered_map<std::string, Value>;
using PauseHook = std::function<void(const FrameLoc& loc, const Locals& locals)>;

// Where a step ends once step mode is on, counted from the frame of the last pause.
enum class StepKind {
  kIn,    // the next line that starts anywhere, the first line of a call included
  kOver,  // the next line that starts in that frame or in one of its callers
  kOut,   // the first instruction back in one of its callers
};

// Why the machine called `OnPause`.
enum class PauseCause { kStep, kBreakpoint, kFailure };

// A debugger's view of one machine. The machine stops only where a line starts: on
// reaching another line of a frame, or its own line again by a jump backwards, never
// twice in one pass over a line. A breakpoint stops it where its line starts; step mode
// where the step ends; and a failed run stops at the failing instruction before the run
// ends. `OnPause` runs on the machine's thread, which stands still until it returns;
// `Step`, `LastStack` and `OnPause` may be changed from inside `OnPause` (or by a thread
// the hook is waiting for). `Breakpoints` and `StepMode` may be changed from any thread
// at any time. The locals handed to `OnPause` leave out slots the frame has not stored
// yet.
struct DebugState {
  BreakpointSet Breakpoints;
  std::atomic<bool> StepMode{false};
  std::atomic<bool> Paused{false};
  StepKind Step = StepKind::kIn;
  std::vector<FrameLoc> LastStack;
  PauseHook OnPause;
  // While `OnPause` runs: why, and after a failure the error the run ends with.
  PauseCause Cause = PauseCause::kStep;
  HostErr Failure;
};

std::shared_ptr<DebugState> NewDebugState();

// One interpreter, used by one thread at a time. Each run starts from a clean machine.
class VM {
 public:
  explicit VM(runtime::Env* env);
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Runs `fn` with `args` until its outermost frame returns. The error is a
  // RuntimeError, an exit signal passed through, the context's error when the run was
  // cancelled, or the plain "invalid function chunk" / wrong-argument-count error.
  Outcome RunFunc(runtime::FuncObj* fn, Args args);

  runtime::Env* env() const { return env_; }

  // Set by a debugger before RunFunc; null on every other machine.
  std::shared_ptr<DebugState> Debug;

 private:
  struct DeferredCall {
    Value callee;
    std::vector<Value> args;
  };
  // One active call. Its local slots live on the value stack from `slots`, one per local
  // of its chunk, working values above them; the callee value sits just below them at
  // bp() = slots - 1, keeping the function alive (or lent by whoever keeps it alive).
  struct Frame {
    Frame(runtime::FuncObj* fn, size_t slots, const Code* code = nullptr,
          const Inst* pc = nullptr)
        : fn(fn), code(code), pc(pc), slots(slots) {}

    const compile::Chunk* chunk() const { return compile::ChunkOf(fn); }
    // The stack height when the call was made; cut back to it on return.
    size_t bp() const { return slots - 1; }
    // The first working value, above the slots.
    size_t work() const { return slots + SlotCount(chunk()); }

    runtime::FuncObj* fn;  // its chunk is a compile::Chunk
    // On the fast loop: the chunk's decoded form and, while the frame waits for a call
    // to return, the instruction to resume at.
    const Code* code;
    const Inst* pc;
    size_t slots;
    // Where it stands in its chunk's code: kept by the byte-level loop, set by the fast
    // loop when the frame fails or calls out other than into a fast frame (a fast frame
    // waiting on one takes its place from pc).
    size_t ip = 0;
    std::unique_ptr<std::vector<DeferredCall>> defers;
  };
  // The active frames, innermost last: a vector whose push is small enough to stay
  // inline in the instruction loops.
  class FrameStack {
   public:
    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack() {
      clear();
      ::operator delete(begin_);
    }
    template <typename... A>
    [[gnu::always_inline]] Frame& emplace_back(A&&... a) {
      if (end_ == cap_) [[unlikely]] Grow();
      return *::new (end_++) Frame(std::forward<A>(a)...);
    }
    void pop_back() { (--end_)->~Frame(); }
    // The same for a frame whose deferred calls are known to be none.
    void PopWithoutDefers() { --end_; }
    void clear() {
      while (end_ != begin_) pop_back();
    }
    Frame& back() { return end_[-1]; }
    const Frame& back() const { return end_[-1]; }
    Frame& operator[](size_t i) { return begin_[i]; }
    const Frame& operator[](size_t i) const { return begin_[i]; }
    bool empty() const { return end_ == begin_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    Frame* begin() { return begin_; }
    Frame* end() { return end_; }

   private:
    [[gnu::noinline]] void Grow();
    Frame* begin_ = nullptr;
    Frame* end_ = nullptr;
    Frame* cap_ = nullptr;
  };
  // Local slots a frame of the chunk gets: operands address at most 65536 of them.
  static size_t SlotCount(const compile::Chunk* c) {
    return static_cast<size_t>(std::clamp<int64_t>(c->NumLocs, 0, 65536));
  }
  struct GlobalSlot {
    const runtime::StrObj* name = nullptr;
    runtime::Env::GlobalCell* cell = nullptr;
  };
  enum class CallResult { kValue, kFrame, kError };

  // The byte-level loop (run.cpp): runs any code, reports malformed code exactly, and
  // hosts the debugger.
  template <bool kDebug>
  Outcome Run();
  // The fast loop (exec.cpp) over decoded chunks. It hands the run to Run<false> when a
  // frame is entered whose chunk has no fast form.
  Outcome Exec();
  // The fast loop's out-of-line instruction bodies (exec.cpp).
  friend struct ExecOps;
  friend class SpareMachines;
  friend class FreshThreadScope;
  friend Outcome CallValue(runtime::Env* hookEnv, const Value& callee, Args args);

  // Runs fn with args on a machine for `env` with no debugger, as a fresh machine would:
  // one this thread used before and gave back, else a new one.
  static Outcome RunOnSpareMachine(runtime::Env* env, runtime::FuncObj* fn, Args args);
  // Moves this machine to `env`, forgetting what it cached about another one.
  void Retarget(runtime::Env* env);

  // Calls: CALL's callee sits at stack[c] with its `n` arguments above it.
  CallResult Call(size_t c, size_t n, HostErr* err);
  void EnterFrame(runtime::FuncObj* fn, const compile::Chunk* chunk, size_t c, size_t n);
  // Leaves the current frame with `result` after its deferred calls. True when the run
  // is over (*done then holds its outcome); else the result is pushed for the caller.
  bool ReturnFrom(Value result, Outcome* done);
  HostErr RunDefers(Frame& f);
  HostErr InvokeDeferred(const DeferredCall& d);

  // Errors and locations.
  HostErr Errf(std::string msg) const;
  HostErr WrapErr(const HostErr& err) const;
  // A nested machine's RuntimeError with this machine's frames appended.
  HostErr AppendStack(HostErr err) const;
  std::vector<FrameLoc> StackTrace() const;
  // `waiting` for a frame below the innermost: one on the fast loop stands at the call
  // before its resume point.
  static FrameLoc FrameLocOf(const Frame& f, bool waiting = false);
  void DebugCheck(Frame& f);

  // The debugger's record of an active frame: the line it is on, the last instruction
  // it was checked at, and the local slots it has stored (parameters and captures from
  // the start).
  struct DebugFrame {
    uint64_t serial = 0;
    const compile::Chunk* chunk = nullptr;
    size_t slots = 0;
    int64_t line = 0;
    size_t lastIP = 0;
    std::vector<bool> stored;
  };
  // The index of the innermost frame's record; records are made for the frames entered
  // since the last check and dropped for those left.
  size_t SyncDebugFrames();
  Locals DebugLocals(const Frame& f, const DebugFrame& df) const;
  void DebugPause(const FrameLoc& loc, const Frame& f, const DebugFrame& df, PauseCause cause,
                  HostErr failure);
  // Stops a failed debugging run at its failing instruction, before the frames go.
  void DebugFailure(const HostErr& err);

  // Stack access.
  void Reserve(size_t extra);
  [[gnu::always_inline]] void Push(Value v) {
    if (sp_ == stack_.size()) [[unlikely]]
      Reserve(1);
    // The slot above the top holds no object, so the value is built over it in place.
    new (&stack_[sp_++]) Value(std::move(v));
  }
  void Cut(size_t height) {
    while (sp_ > height) stack_[--sp_] = Value();
  }
  // Records "stack underflow" and makes `need` operands available, the missing ones null.
  void Underflow(size_t need);
  void Reset();
  uint16_t Truncated(Frame& f, size_t* ip);

  // Globals: the cell of a name, cached per name constant; null when `create` is false
  // and the name was never bound.
  runtime::Env::GlobalCell* CachedCell(const Value& name, bool create);
  // A global's value, else a declared type's descriptor; false when neither exists.
  bool LoadGlobal(const Value& name, Value* out);
  void InsertCell(const runtime::StrObj* key, runtime::Env::GlobalCell* cell);
  // The cell of a global-name instruction site: binds the site to this machine's Env when
  // it is still free; null when `create` is false and the name was never bound.
  runtime::Env::GlobalCell* SiteCell(GlobalSite* site, const Value& name, bool create);

  // Frames active on this thread, counted over every machine it runs.
  static inline constinit thread_local int thread_frames_ = 0;

  runtime::Env* env_;
  uint64_t env_serial_;
  std::vector<Value> stack_;  // its size is the capacity; [sp_, size) holds no objects
  size_t sp_ = 0;
  FrameStack frames_;
  HostErr fatal_;
  std::vector<GlobalSlot> globals_;  // open addressing on the name's string object
  size_t globals_used_ = 0;
  std::vector<Value> global_names_;  // keeps cached name objects (and so their keys) alive
  // Between the fast loop and its out-of-line bodies: a result, the error of a failed
  // instruction, and the value of a frame being left (null otherwise).
  Value scratch_;
  HostErr pending_;
  Value ret_;
  // The fast loop's safepoints left until it checks the context again (exec.cpp).
  static constexpr uint32_t kPollEvery = 256;
  uint32_t poll_ = kPollEvery;

  // Functions and scalars this machine read from globals, by instruction site, with the
  // version of the cell they were read at: while the cell keeps that version, a read
  // needs no lock, and a function that only a CALL reads is lent from here without a
  // reference of its own. Entries are replaced, never removed; replaced values wait in
  // retired_ until the next run, since a frame may still run a function lent from them.
  struct alignas(64) CachedGlobal {
    uint64_t site = 0;  // 0: empty
    uint64_t version = 0;
    const runtime::Env::GlobalCell* cell = nullptr;  // the site's, on this machine's Env
    Value value;
    // For a function value, its stand-in for a CALL that alone reads it (Value::Borrowed),
    // pushed as it is; else null.
    Value lent;
  };
  std::vector<CachedGlobal> cached_;  // direct-mapped on the site id
  CachedGlobal* cached_data_ = nullptr;  // cached_.data(), null while it is empty
  size_t uncached_reads_ = 0;         // the cache starts after a few reads
  std::vector<Value> retired_;
  // Members of maps that `pkg.member` sites read (code.h, GLOBAL), by field site: the map
  // (held, so no other map takes its address), its version when the member was read, and
  // the member, lent to a CALL that alone reads it while the map keeps that version.
  // Replaced members that were lent wait in retired_ as global values do.
  struct MemberMemo {
    const FieldHint* site = nullptr;
    Value map;
    uint64_t version = 0;
    Value member;
  };
  std::vector<MemberMemo> members_;  // direct-mapped on the field site's address
  uint64_t bp_version_ = ~uint64_t{0};
  std::shared_ptr<const BreakpointSet::Keys> bp_keys_;
  // Debugging runs only: a record per active frame, and the frame (by serial, 0 for
  // none) and depth of the last pause, where a step is counted from.
  std::vector<DebugFrame> dbg_frames_;
  uint64_t dbg_serial_ = 0;
  uint64_t step_frame_ = 0;
  size_t step_depth_ = 0;
};

// While it lives, the calling thread is to the machines what a new thread whose native
// stack is [low, low + size) would be: no frames counted, no spare machines, the stack
// check made against that region. The spare machines the run leaves go when it ends, as
// a thread's would, and the thread's own state comes back.
class FreshThreadScope {
 public:
  FreshThreadScope(const void* low, size_t size);
  ~FreshThreadScope();
  FreshThreadScope(const FreshThreadScope&) = delete;
  FreshThreadScope& operator=(const FreshThreadScope&) = delete;

 private:
  int frames_;
  uintptr_t floor_;
  std::vector<std::unique_ptr<VM>> spares_;
};

Outcome OutOfMemory();

// Calls a builtin. Running out of memory inside it is its failure "out of memory", never
// an exception that ends the process.
inline Outcome RunBuiltin(const runtime::BuiltinObj* b, Args args) {
  try {
    return b->Call(args);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

// Whether machines run decoded chunks on the fast loop (the default) or everything on the
// byte-level loop; for tests that compare the two. Applies to runs started afterwards.
void SetFastLoop(bool on);

// The host's call hook: a script function runs to completion on a fresh machine bound
// to its own environment (or to `hookEnv` when it has none), a builtin is called
// directly, anything else fails with "not callable". Runs on the calling thread.
Outcome CallValue(runtime::Env* hookEnv, const Value& callee, Args args);

// Sets env->Call to CallValue bound to env. Call it once, before any machine runs on
// the Env; module environments are given their importer's hook when they are made.
void InstallCallHook(runtime::Env* env);

}  // namespace vorn::vm
