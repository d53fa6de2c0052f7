// Frames, calls, deferred calls, runtime errors, the debugger hook and the call hook.
// The instruction loop itself is in run.cpp.
//
// Depth: every frame entered on a thread, on any machine, counts against kMaxFrames, so
// recursion through nested machines (other environments, deferred calls, callbacks
// through the call hook) ends in the same stack-overflow error as plain recursion. The
// machines that nest on the native stack also check its remaining room, which keeps
// threads with small stacks (the process's main thread) safe at any depth.
#include "vm/vm.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/errors.h"
#include "vm/code.h"

namespace vorn::vm {

using runtime::FuncObj;
using runtime::Kind;
using runtime::MakeError;

namespace {

std::atomic<bool> fast_loop{true};

thread_local uintptr_t t_stack_floor = 0;  // lowest address a nested run may start at

const char kOverflowMsg[] = "stack overflow: call depth exceeds 10000 frames";
static_assert(kMaxFrames == 10000);

// Room kept free below the last nested machine for the builtins and library code it
// calls into.
constexpr size_t kNativeReserve = size_t{1} << 20;

uintptr_t StackFloor(const void* low, size_t size) {
  return reinterpret_cast<uintptr_t>(low) + std::min(kNativeReserve, size / 4);
}

uintptr_t MeasureStackFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* base = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || base == nullptr) return 1;
  return StackFloor(base, size);
}

bool NativeStackLow() {
  if (t_stack_floor == 0) t_stack_floor = MeasureStackFloor();
  char probe;
  return reinterpret_cast<uintptr_t>(&probe) < t_stack_floor;
}

HostErr OverflowErr() {
  return std::make_shared<RuntimeError>(kOverflowMsg, std::vector<FrameLoc>{});
}

// "wrong number of arguments to %s: have %d, want %d" when fewer arguments than the
// arity were passed; extra arguments are never an error.
HostErr ArityErr(const FuncObj* fn, size_t n) {
  if (fn->arity < 0 || n >= static_cast<size_t>(fn->arity)) return nullptr;
  return MakeError("wrong number of arguments to " + (fn->name.empty() ? "<fn>" : fn->name) +
                   ": have " + std::to_string(n) + ", want " + std::to_string(fn->arity));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Runtime errors --------------------------------------------------------------------

std::string RuntimeError::Error() const {
  if (Stack.empty()) return Msg;
  const FrameLoc& top = Stack.front();
  std::string out;
  if (top.Line > 0 && !top.File.empty()) {
    out = top.File + ":" + std::to_string(top.Line) + ": " + Msg;
  } else if (top.Line > 0) {
    out = "line " + std::to_string(top.Line) + ": " + Msg;
  } else {
    out = Msg;
  }
  if (Stack.size() == 1) return out;
  out += "\nstack:";
  for (const FrameLoc& loc : Stack) {
    out += "\n  ";
    if (!loc.File.empty()) out += loc.File + ":";
    if (loc.Line > 0) out += std::to_string(loc.Line) + " ";
    if (!loc.Func.empty()) out += "in " + loc.Func;
  }
  return out;
}

const RuntimeError* AsRuntimeError(const HostErr& err) {
  return dynamic_cast<const RuntimeError*>(err.get());
}

// ---- Breakpoints -----------------------------------------------------------------------

void BreakpointSet::Add(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto next = std::make_shared<Keys>(*keys_);
  next->insert(key);
  keys_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

void BreakpointSet::Remove(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto next = std::make_shared<Keys>(*keys_);
  next->erase(key);
  keys_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

void BreakpointSet::Replace(Keys keys) {
  std::lock_guard<std::mutex> g(mu_);
  keys_ = std::make_shared<const Keys>(std::move(keys));
  version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const BreakpointSet::Keys> BreakpointSet::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return keys_;
}

std::shared_ptr<DebugState> NewDebugState() { return std::make_shared<DebugState>(); }

// ---- Machine -----------------------------------------------------------------------------

VM::VM(runtime::Env* env) : env_(env), env_serial_(env->Serial) { stack_.resize(256); }

void VM::Retarget(runtime::Env* env) {
  env_ = env;
  if (env->Serial == env_serial_) return;
  env_serial_ = env->Serial;
  globals_.clear();
  globals_used_ = 0;
  global_names_.clear();
  cached_.clear();
  cached_data_ = nullptr;
  members_.clear();
  uncached_reads_ = 0;
}

// Machines that nested calls, deferred calls and the call hook take and give back on
// this thread, so that each such call does not allocate a stack and warm its caches anew.
class SpareMachines {
 public:
  static constexpr size_t kMax = 8;

  std::unique_ptr<VM> Take(runtime::Env* env) {
    if (spare_.empty()) return std::make_unique<VM>(env);
    // One that last ran on this Env keeps its caches.
    auto it = std::find_if(spare_.begin(), spare_.end(), [env](const std::unique_ptr<VM>& vm) {
      return vm->env_serial_ == env->Serial;
    });
    if (it == spare_.end()) it = spare_.end() - 1;
    std::unique_ptr<VM> vm = std::move(*it);
    spare_.erase(it);
    vm->Retarget(env);
    return vm;
  }

  void Give(std::unique_ptr<VM> vm) {
    if (spare_.size() == kMax) return;
    vm->Reset();
    spare_.push_back(std::move(vm));
  }

  // Exchanges the machines kept with `other`'s (for FreshThreadScope).
  void Swap(std::vector<std::unique_ptr<VM>>* other) { spare_.swap(*other); }

 private:
  std::vector<std::unique_ptr<VM>> spare_;
};

namespace {
thread_local SpareMachines t_spare_machines;
}  // namespace

FreshThreadScope::FreshThreadScope(const void* low, size_t size)
    : frames_(std::exchange(VM::thread_frames_, 0)),
      floor_(std::exchange(t_stack_floor, StackFloor(low, size))) {
  t_spare_machines.Swap(&spares_);
}

FreshThreadScope::~FreshThreadScope() {
  t_spare_machines.Swap(&spares_);
  spares_.clear();
  t_stack_floor = floor_;
  VM::thread_frames_ = frames_;
}

// Inlined into its callers: each call hook level of a deep recursion adds no frame of
// its own to the native stack.
[[gnu::always_inline]] inline Outcome VM::RunOnSpareMachine(runtime::Env* env, FuncObj* fn,
                                                            Args args) {
  std::unique_ptr<VM> vm = t_spare_machines.Take(env);
  Outcome out = vm->RunFunc(fn, args);
  t_spare_machines.Give(std::move(vm));
  return out;
}

VM::~VM() = default;

void VM::Reset() {
  frames_.clear();
  Cut(0);
  fatal_ = nullptr;
  // No frame is left that could run a function lent from a retired value.
  retired_.clear();
}

void VM::FrameStack::Grow() {
  const size_t n = size();
  const size_t room = n < 8 ? 16 : 2 * n;
  auto* grown = static_cast<Frame*>(::operator new(room * sizeof(Frame)));
  for (size_t i = 0; i < n; ++i) {
    ::new (&grown[i]) Frame(std::move(begin_[i]));
    begin_[i].~Frame();
  }
  ::operator delete(begin_);
  begin_ = grown;
  end_ = grown + n;
  cap_ = grown + room;
}

void VM::Reserve(size_t extra) {
  if (sp_ + extra <= stack_.size()) return;
  stack_.resize(std::max(stack_.size() * 2, sp_ + extra));
}

void VM::Underflow(size_t need) {
  const size_t work = frames_.back().work();
  if (!fatal_) fatal_ = Errf("stack underflow");
  // The operands that were missing read as null, below those that were there.
  const size_t missing = need - (sp_ - work);
  Reserve(missing);
  for (size_t i = sp_; i-- > work;) stack_[i + missing] = std::move(stack_[i]);
  for (size_t i = work; i < work + missing; ++i) stack_[i] = Value();
  sp_ += missing;
}

Outcome VM::RunFunc(FuncObj* fn, Args args) {
  const compile::Chunk* chunk =
      fn == nullptr ? nullptr : dynamic_cast<const compile::Chunk*>(fn->chunk.get());
  if (chunk == nullptr) return Outcome(MakeError("invalid function chunk"));
  if (HostErr e = ArityErr(fn, args.size())) return Outcome(e);
  Reset();
  if (thread_frames_ >= kMaxFrames || NativeStackLow()) return Outcome(OverflowErr());
  const int depth = thread_frames_;
  Reserve(args.size() + 1);
  stack_[sp_++] = Value::FromObject(Kind::Fn, fn);
  for (const Value& a : args) stack_[sp_++] = a;
  EnterFrame(fn, chunk, 0, args.size());
  Outcome out;
  try {
    if (Debug) {
      dbg_frames_.clear();
      step_frame_ = 0;
      step_depth_ = 0;
      out = Run<true>();
      if (!out.ok()) DebugFailure(out.err);
    } else if (const Code* code = CodeFor(chunk);
               code->fast && fast_loop.load(std::memory_order_relaxed)) {
      frames_.back().code = code;
      frames_.back().pc = code->insts.data();
      out = Exec();
    } else {
      out = Run<false>();
    }
  } catch (const std::bad_alloc&) {
    // An allocation of the loop itself failed (builtins and operators report their own
    // at the instruction). Values the loop held above the synced stack top are lost.
    out = Outcome(Errf("out of memory"));
  }
  // Frames left behind by a failed run no longer count.
  thread_frames_ = depth;
  return out;
}

void VM::EnterFrame(FuncObj* fn, const compile::Chunk* chunk, size_t c, size_t n) {
  const size_t locals = SlotCount(chunk);
  const size_t arity = fn->arity < 0 ? 0 : static_cast<size_t>(fn->arity);
  const size_t keep = std::min({n, arity, locals});
  const size_t slots = c + 1;
  for (size_t i = slots + keep; i < slots + n; ++i) stack_[i] = Value();
  sp_ = slots + keep;
  Reserve(locals - keep);
  for (size_t i = slots + keep; i < slots + locals; ++i) stack_[i] = Value();
  for (size_t j = 0; j < fn->upvalues.size() && arity + j < locals; ++j) {
    stack_[slots + arity + j] = fn->upvalues[j];
  }
  sp_ = slots + locals;
  frames_.emplace_back(fn, slots);
  ++thread_frames_;
}

bool VM::ReturnFrom(Value result, Outcome* done) {
  Frame& f = frames_.back();
  if (f.defers) {
    if (HostErr e = RunDefers(f)) {
      *done = Outcome(WrapErr(e));
      return true;
    }
  }
  Cut(f.bp());
  frames_.pop_back();
  --thread_frames_;
  if (frames_.empty()) {
    *done = Outcome(std::move(result));
    return true;
  }
  Push(std::move(result));
  return false;
}

VM::CallResult VM::Call(size_t c, size_t n, HostErr* err) {
  if (thread_frames_ >= kMaxFrames) {
    *err = Errf(kOverflowMsg);
    return CallResult::kError;
  }
  const Value& callee = stack_[c];
  if (callee.IsBuiltin()) {
    const runtime::BuiltinObj* b = callee.AsBuiltin();
    if (!b->Callable()) {
      *err = Errf("cannot call builtin");
      return CallResult::kError;
    }
    Outcome out = RunBuiltin(b, Args(stack_.data() + c + 1, n));
    if (!out.ok()) {
      *err = WrapErr(out.err);
      return CallResult::kError;
    }
    Cut(c);
    Push(std::move(out.value));
    return CallResult::kValue;
  }
  if (!callee.IsFn()) {
    *err = Errf(std::string("cannot call ") + callee.KindName());
    return CallResult::kError;
  }
  FuncObj* fn = callee.AsFunc();
  const compile::Chunk* chunk = compile::ChunkOf(fn);
  if (chunk == nullptr) {
    *err = Errf("invalid function chunk");
    return CallResult::kError;
  }
  if (HostErr e = ArityErr(fn, n)) {
    *err = WrapErr(e);
    return CallResult::kError;
  }
  if (runtime::CoverageSet* cov = env_->Coverage.get(); cov != nullptr && !fn->name.empty()) {
    cov->Add(chunk->File.empty() ? fn->name : chunk->File + ":" + fn->name);
  }
  if (fn->env != nullptr && fn->env != env_) {
    Outcome out = RunOnSpareMachine(fn->env, fn, Args(stack_.data() + c + 1, n));
    if (!out.ok()) {
      *err = AsRuntimeError(out.err) ? AppendStack(std::move(out.err)) : WrapErr(out.err);
      return CallResult::kError;
    }
    Cut(c);
    Push(std::move(out.value));
    return CallResult::kValue;
  }
  EnterFrame(fn, chunk, c, n);
  return CallResult::kFrame;
}

HostErr VM::RunDefers(Frame& f) {
  std::unique_ptr<std::vector<DeferredCall>> calls = std::move(f.defers);
  for (size_t i = calls->size(); i-- > 0;) {
    if (HostErr e = InvokeDeferred((*calls)[i])) return e;
  }
  return nullptr;
}

HostErr VM::InvokeDeferred(const DeferredCall& d) {
  if (d.callee.IsFn()) {
    FuncObj* fn = d.callee.AsFunc();
    return WrapErr(RunOnSpareMachine(fn->env != nullptr ? fn->env : env_, fn, d.args).err);
  }
  if (d.callee.IsBuiltin()) {
    const runtime::BuiltinObj* b = d.callee.AsBuiltin();
    if (!b->Callable()) return Errf("defer: cannot call builtin");
    return WrapErr(RunBuiltin(b, d.args).err);
  }
  return Errf(std::string("defer: cannot call ") + d.callee.KindName());
}

// ---- Errors and locations ----------------------------------------------------------------

HostErr VM::Errf(std::string msg) const {
  return std::make_shared<RuntimeError>(std::move(msg), StackTrace());
}

HostErr VM::AppendStack(HostErr err) const {
  std::vector<FrameLoc> mine = StackTrace();
  const RuntimeError* re = AsRuntimeError(err);
  if (err.use_count() == 1) {
    // Nobody else sees this error yet: extend it in place rather than copying a stack
    // that grows with every nested machine it passes.
    auto* owned = const_cast<RuntimeError*>(re);
    owned->Stack.insert(owned->Stack.end(), mine.begin(), mine.end());
    return err;
  }
  std::vector<FrameLoc> stack = re->Stack;
  stack.insert(stack.end(), mine.begin(), mine.end());
  return std::make_shared<RuntimeError>(re->Msg, std::move(stack));
}

HostErr VM::WrapErr(const HostErr& err) const {
  if (!err) return nullptr;
  if (dynamic_cast<const runtime::ExitSignal*>(err.get()) != nullptr) return err;
  if (const RuntimeError* re = AsRuntimeError(err)) {
    if (!re->Stack.empty()) return err;
    return std::make_shared<RuntimeError>(re->Msg, StackTrace());
  }
  return std::make_shared<RuntimeError>(err->Message(), StackTrace());
}

FrameLoc VM::FrameLocOf(const Frame& f, bool waiting) {
  FrameLoc loc;
  const compile::Chunk* chunk = f.chunk();
  if (chunk == nullptr) {
    loc.Func = "?";
    return loc;
  }
  loc.File = chunk->File;
  if (!f.fn->name.empty()) {
    loc.Func = f.fn->name;
  } else if (!chunk->Name.empty()) {
    loc.Func = chunk->Name;
  } else {
    loc.Func = "?";
  }
  const size_t ip = waiting && f.code != nullptr && f.pc != nullptr ? f.pc[-1].ip : f.ip;
  if (ip > 0 && ip <= chunk->Lines.size()) loc.Line = chunk->Lines[ip - 1];
  return loc;
}

std::vector<FrameLoc> VM::StackTrace() const {
  std::vector<FrameLoc> out;
  out.reserve(frames_.size());
  for (size_t i = frames_.size(); i-- > 0;) {
    out.push_back(FrameLocOf(frames_[i], i + 1 < frames_.size()));
  }
  return out;
}

// ---- Globals -------------------------------------------------------------------------------

runtime::Env::GlobalCell* VM::CachedCell(const Value& name, bool create) {
  if (!name.IsStr()) {
    std::string text = name.String();
    return create ? env_->Cell(text) : env_->FindCell(text);
  }
  const runtime::StrObj* key = name.AsStrObj();
  if (!globals_.empty()) {
    const size_t mask = globals_.size() - 1;
    for (size_t h = (reinterpret_cast<uintptr_t>(key) >> 4) & mask;; h = (h + 1) & mask) {
      if (globals_[h].name == key) return globals_[h].cell;
      if (globals_[h].name == nullptr) break;
    }
  }
  runtime::Env::GlobalCell* cell = create ? env_->Cell(name.S()) : env_->FindCell(name.S());
  if (cell == nullptr) return nullptr;
  if (2 * (globals_used_ + 1) > globals_.size()) {
    std::vector<GlobalSlot> old = std::move(globals_);
    globals_.assign(std::max<size_t>(16, old.size() * 2), GlobalSlot{});
    globals_used_ = 0;
    for (const GlobalSlot& s : old) {
      if (s.name != nullptr) InsertCell(s.name, s.cell);
    }
  }
  InsertCell(key, cell);
  // The cache is keyed by the name's string object, so that object must outlive it.
  global_names_.push_back(name);
  return cell;
}

bool VM::LoadGlobal(const Value& name, Value* out) {
  if (runtime::Env::GlobalCell* cell = CachedCell(name, false);
      cell != nullptr && cell->Read(out)) {
    return true;
  }
  const std::string text = name.IsStr() ? std::string(name.S()) : name.String();
  if (runtime::Ref<runtime::TypeInfo> t = env_->GetType(text)) {
    *out = runtime::TypeInfoValue(std::move(t));
    return true;
  }
  return false;
}

runtime::Env::GlobalCell* VM::SiteCell(GlobalSite* site, const Value& name, bool create) {
  runtime::Env::GlobalCell* cell = CachedCell(name, create);
  if (cell != nullptr && site->env.load(std::memory_order_relaxed) == 0) {
    uint64_t free = 0;
    if (site->env.compare_exchange_strong(free, env_->Serial, std::memory_order_relaxed)) {
      site->cell.store(cell, std::memory_order_release);
    }
  }
  return cell;
}

void VM::InsertCell(const runtime::StrObj* key, runtime::Env::GlobalCell* cell) {
  const size_t mask = globals_.size() - 1;
  size_t h = (reinterpret_cast<uintptr_t>(key) >> 4) & mask;
  while (globals_[h].name != nullptr) h = (h + 1) & mask;
  globals_[h] = GlobalSlot{key, cell};
  ++globals_used_;
}

// ---- Debugger hook ---------------------------------------------------------------------------

namespace {

// Whether the code from `ip` on does nothing but make a result and return it.
bool OnlyReturns(const std::vector<uint8_t>& code, size_t ip) {
  for (; ip < code.size(); ++ip) {
    if (code[ip] == compile::OP_RETURN) return true;
    if (code[ip] != compile::OP_UNIT && code[ip] != compile::OP_WRAP_RESULT) return false;
  }
  return false;
}

}  // namespace

size_t VM::SyncDebugFrames() {
  const size_t depth = frames_.size();
  if (dbg_frames_.size() > depth) dbg_frames_.resize(depth);
  // Every call and return is an instruction checked at its own depth, so only the
  // innermost record can belong to a frame that is gone.
  if (!dbg_frames_.empty() && dbg_frames_.size() == depth) {
    const DebugFrame& top = dbg_frames_.back();
    const Frame& f = frames_.back();
    if (top.chunk != f.chunk() || top.slots != f.slots) dbg_frames_.pop_back();
  }
  while (dbg_frames_.size() < depth) {
    const Frame& f = frames_[dbg_frames_.size()];
    DebugFrame df;
    df.serial = ++dbg_serial_;
    df.chunk = f.chunk();
    df.slots = f.slots;
    const size_t n = f.work() - f.slots;
    size_t given = 0;
    if (f.fn != nullptr)
      given = static_cast<size_t>(std::max(f.fn->arity, 0)) + f.fn->upvalues.size();
    df.stored.assign(n, false);
    std::fill_n(df.stored.begin(), std::min(given, n), true);
    dbg_frames_.push_back(std::move(df));
  }
  return depth - 1;
}

Locals VM::DebugLocals(const Frame& f, const DebugFrame& df) const {
  Locals locals;
  const std::vector<std::string>& names = f.chunk()->LocalNames;
  for (size_t i = 0; i < f.work() - f.slots; ++i) {
    if (i < df.stored.size() && !df.stored[i]) continue;
    std::string name = i < names.size() ? names[i] : "local_" + std::to_string(i);
    locals[std::move(name)] = stack_[f.slots + i];
  }
  return locals;
}

void VM::DebugPause(const FrameLoc& loc, const Frame& f, const DebugFrame& df, PauseCause cause,
                    HostErr failure) {
  DebugState& d = *Debug;
  step_frame_ = df.serial;
  step_depth_ = frames_.size();
  Locals locals = DebugLocals(f, df);
  d.LastStack = StackTrace();
  if (!d.LastStack.empty()) d.LastStack.front().Line = loc.Line;
  d.Cause = cause;
  d.Failure = std::move(failure);
  // A copy, so that the hook may replace itself while it runs.
  PauseHook hook = d.OnPause;
  d.Paused.store(true);
  hook(loc, locals);
  d.Paused.store(false);
  d.Failure = nullptr;
}

void VM::DebugCheck(Frame& f) {
  DebugState& d = *Debug;
  if (!d.OnPause) return;
  const size_t at = SyncDebugFrames();
  const size_t ip = f.ip;
  const std::vector<uint8_t>& code = f.chunk()->Code;
  const uint8_t op = code[ip];
  // A jump carries the line of the statement it closes (an if, a loop): the machine
  // passes it as if it were not there, so that line is not shown a second time.
  if (op == compile::OP_JUMP) return;
  const int64_t line = ip < f.chunk()->Lines.size() ? f.chunk()->Lines[ip] : 0;
  bool starts = false;
  {
    DebugFrame& df = dbg_frames_[at];
    starts = line > 0 && (line != df.line || ip <= df.lastIP);
    // The return the compiler adds after a function's last statement carries an
    // earlier line (the function's own, or an if's); it starts nothing to stop at.
    if (starts && line < df.line && OnlyReturns(code, ip)) starts = false;
    df.lastIP = ip;
    if (line > 0) df.line = line;
  }
  bool pause = false;
  PauseCause cause = PauseCause::kStep;
  const size_t depth = frames_.size();
  if (line > 0 && d.StepMode.load(std::memory_order_relaxed)) {
    const bool fresh = step_frame_ == 0;
    switch (d.Step) {
      case StepKind::kIn:
        pause = starts;
        break;
      case StepKind::kOver:
        pause = starts && (fresh || depth < step_depth_ ||
                           (depth == step_depth_ && dbg_frames_[at].serial == step_frame_));
        break;
      case StepKind::kOut:
        pause = fresh ? starts : depth < step_depth_;
        break;
    }
  }
  FrameLoc loc;
  if (starts && !pause) {
    const uint64_t version = d.Breakpoints.Version();
    if (version != bp_version_ || !bp_keys_) {
      bp_keys_ = d.Breakpoints.Snapshot();
      bp_version_ = version;
    }
    if (!bp_keys_->empty() && !f.chunk()->File.empty()) {
      const std::string suffix = ":" + std::to_string(line);
      pause = bp_keys_->count(f.chunk()->File + suffix) != 0 ||
              bp_keys_->count(BaseName(f.chunk()->File) + suffix) != 0;
      cause = PauseCause::kBreakpoint;
    }
  }
  if (pause) {
    loc = FrameLocOf(f);
    loc.Line = line;
    DebugPause(loc, f, dbg_frames_[at], cause, nullptr);
  }
  // Marked once the pause before it is over: the store runs right after this check.
  if (op == compile::OP_STORE_LOCAL && ip + 2 < code.size()) {
    const size_t slot = static_cast<size_t>((code[ip + 1] << 8) | code[ip + 2]);
    std::vector<bool>& stored = dbg_frames_[at].stored;
    if (slot < stored.size()) stored[slot] = true;
  }
}

void VM::DebugFailure(const HostErr& err) {
  DebugState& d = *Debug;
  if (!d.OnPause || frames_.empty() || env_->ContextDone()) return;
  if (dynamic_cast<const runtime::ExitSignal*>(err.get()) != nullptr) return;
  const Frame& f = frames_.back();
  const size_t at = SyncDebugFrames();
  // The frame stands just past its failing instruction.
  DebugPause(FrameLocOf(f), f, dbg_frames_[at], PauseCause::kFailure, err);
}

// ---- Call hook -------------------------------------------------------------------------------

Outcome OutOfMemory() { return Outcome(MakeError("out of memory")); }

Outcome CallValue(runtime::Env* hookEnv, const Value& callee, Args args) {
  if (callee.IsFn()) {
    FuncObj* fn = callee.AsFunc();
    return VM::RunOnSpareMachine(fn->env != nullptr ? fn->env : hookEnv, fn, args);
  }
  if (callee.IsBuiltin()) {
    const runtime::BuiltinObj* b = callee.AsBuiltin();
    if (!b->Callable()) return Outcome(MakeError("not callable"));
    if (NativeStackLow()) return Outcome(OverflowErr());
    return RunBuiltin(b, args);
  }
  return Outcome(MakeError("not callable"));
}

void SetFastLoop(bool on) { fast_loop.store(on, std::memory_order_relaxed); }

void InstallCallHook(runtime::Env* env) {
  env->Call = [env](const Value& callee, Args args) { return CallValue(env, callee, args); };
}

}  // namespace vorn::vm
