#include "runtime/env.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace vorn::runtime {

// ---- Output streams ---------------------------------------------------------------

namespace {

class FdOutStream final : public OutStream {
 public:
  explicit FdOutStream(int fd) : fd_(fd) {}

  // One loop of write(2) under the lock, so a call's text is never split by another
  // thread's. Errors other than interruption or a full non-blocking pipe drop the rest.
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> g(mu_);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
  }

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<OutStream> FdStream(int fd) {
  // One stream per descriptor for the whole process, so every Env writing to stdout
  // shares the lock that keeps lines whole. Never freed: tasks may print during exit.
  static std::mutex* mu = new std::mutex;
  static auto* streams = new std::unordered_map<int, std::shared_ptr<OutStream>>;
  std::lock_guard<std::mutex> g(*mu);
  auto& s = (*streams)[fd];
  if (!s) s = std::make_shared<FdOutStream>(fd);
  return s;
}

void StringStream::Write(std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  buf_.append(text);
}

std::string StringStream::Contents() const {
  std::lock_guard<std::mutex> g(mu_);
  return buf_;
}

// ---- Cancellation -------------------------------------------------------------------

// One detached thread serves every deadline of the process. It holds contexts only
// weakly, so a context dropped before its deadline simply unregisters itself. The
// timer is never destroyed: its thread may still be waiting when the process exits.
class ContextTimer {
 public:
  static ContextTimer& Get() {
    static ContextTimer* t = new ContextTimer;
    return *t;
  }

  uint64_t Add(std::chrono::steady_clock::time_point at, std::weak_ptr<Context> c) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = ++next_id_;
    pending_.emplace(Key{at, id}, std::move(c));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Remove(std::chrono::steady_clock::time_point at, uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = pending_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      std::vector<std::shared_ptr<Context>> due;
      auto now = std::chrono::steady_clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        if (auto c = pending_.begin()->second.lock()) due.push_back(std::move(c));
        pending_.erase(pending_.begin());
      }
      // The last reference to a context may be one of these; its destructor takes mu_.
      lk.unlock();
      for (auto& c : due) c->End(2);
      due.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> pending_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> bg = [] {
    auto c = std::make_shared<Context>();
    c->never_ends_ = true;
    return c;
  }();
  return bg;
}

std::shared_ptr<Context> Context::WithCancel() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithTimeout(std::chrono::nanoseconds d) {
  auto c = std::make_shared<Context>();
  auto now = std::chrono::steady_clock::now();
  c->has_deadline_ = true;
  if (d <= std::chrono::nanoseconds::zero()) {
    c->deadline_ = now;
    c->End(2);
    return c;
  }
  // A deadline beyond the clock's range never arrives; keep it at the clock's end
  // rather than overflow the time point.
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (d >= room) {
    c->deadline_ = std::chrono::steady_clock::time_point::max();
    return c;
  }
  c->deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  c->timer_id_ = ContextTimer::Get().Add(c->deadline_, c);
  return c;
}

Context::~Context() {
  if (timer_id_ != 0) ContextTimer::Get().Remove(deadline_, timer_id_);
}

void Context::End(int state) {
  int live = 0;
  if (!state_.compare_exchange_strong(live, state, std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(wake_mu_);
  for (auto& w : wakes_) w.second();
  wakes_.clear();
}

uint64_t Context::AddWake(std::function<void()> wake) {
  if (never_ends_) return 0;
  std::lock_guard<std::mutex> g(wake_mu_);
  if (Done()) return 0;
  wakes_.emplace_back(++next_wake_, std::move(wake));
  return next_wake_;
}

void Context::RemoveWake(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(wake_mu_);
  for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
    if (it->first == id) {
      wakes_.erase(it);
      return;
    }
  }
}

namespace {
thread_local std::shared_ptr<Context> t_context;

const Context* endingOrNull(const std::shared_ptr<Context>& c) {
  return c == nullptr || c == Context::Background() ? nullptr : c.get();
}
}  // namespace

thread_local constinit const Context* t_thread_context = nullptr;

std::shared_ptr<Context> CurrentContext() { return t_context ? t_context : Context::Background(); }

ThreadContext::ThreadContext(std::shared_ptr<Context> c) : saved_(std::move(t_context)) {
  t_context = std::move(c);
  t_thread_context = endingOrNull(t_context);
}

ThreadContext::~ThreadContext() {
  t_context = std::move(saved_);
  t_thread_context = endingOrNull(t_context);
}

void Context::Cancel() {
  if (!never_ends_) End(1);
}

std::string Context::Err() const {
  switch (state_.load(std::memory_order_relaxed)) {
    case 1:
      return "context canceled";
    case 2:
      return "context deadline exceeded";
    default:
      return "";
  }
}

// ---- Coverage -----------------------------------------------------------------------

void CoverageSet::Add(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  keys_.insert(key);
}

size_t CoverageSet::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return keys_.size();
}

std::vector<std::string> CoverageSet::Keys() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    out.assign(keys_.begin(), keys_.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Globals --------------------------------------------------------------------------

Value Env::GlobalCell::Load() const {
  std::shared_lock<SpinLock> g(mu);
  return value;
}

bool Env::GlobalCell::Read(Value* out) const {
  std::shared_lock<SpinLock> g(mu);
  if (!bound) return false;
  *out = value;
  return true;
}

void Env::GlobalCell::Store(Value v) {
  {
    std::lock_guard<SpinLock> g(mu);
    value.Swap(v);
    bound = true;
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // `v` now holds the old value; it is released here, outside the lock.
}

namespace {

uint64_t NextEnvSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Env::Env() : Serial(NextEnvSerial()) {}
Env::~Env() = default;

// A global's pending build, shared by every Env that received the name.
struct Env::LazyGlobal {
  LazyGlobal() = default;
  explicit LazyGlobal(LazyBuild b) : build(std::move(b)) {}

  // The built value: the first caller builds, concurrent callers wait for it.
  Value Get() {
    std::call_once(once, [this] {
      value = build();
      build = nullptr;
    });
    return value;
  }

  std::once_flag once;
  LazyBuild build;
  Value value;
};

Env::GlobalCell* Env::FindCell(std::string_view name) const {
  std::shared_ptr<LazyGlobal> pending;
  {
    std::shared_lock<std::shared_mutex> g(globals_mu_);
    auto it = cells_.find(name);
    if (it != cells_.end()) return &it->second;
    auto lz = lazy_.find(name);
    if (lz == lazy_.end()) return nullptr;
    pending = lz->second;
  }
  return BindLazy(name, std::move(pending));
}

Env::GlobalCell* Env::BindLazy(std::string_view name, std::shared_ptr<LazyGlobal> pending) const {
  for (;;) {
    // Built without the globals lock held: a build may look other globals up.
    Value v = pending->Get();
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    auto it = cells_.find(name);
    if (it != cells_.end()) return &it->second;  // bound by another lookup or a store
    auto lz = lazy_.find(name);
    if (lz == lazy_.end()) return nullptr;  // deleted meanwhile
    if (lz->second != pending) {
      pending = lz->second;  // replaced meanwhile: the newer build holds
      continue;
    }
    GlobalCell* c = &cells_.try_emplace(std::string(name), std::string(name)).first->second;
    c->Store(std::move(v));
    cell_order_.push_back(c);
    MarkSharedLocked(name);
    lazy_.erase(lz);
    return c;
  }
}

Env::GlobalCell* Env::NewCellLocked(std::string_view name) {
  auto it = cells_.find(name);
  if (it != cells_.end()) return &it->second;
  GlobalCell* c = &cells_.try_emplace(std::string(name), std::string(name)).first->second;
  cell_order_.push_back(c);
  return c;
}

Env::GlobalCell* Env::Cell(std::string_view name) {
  for (;;) {
    if (GlobalCell* c = FindCell(name)) return c;
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    // A build made pending since the lookup must not be hidden behind an unbound cell.
    if (lazy_.count(name) != 0) continue;
    return NewCellLocked(name);
  }
}

void Env::SetSharedLazy(std::string_view name, LazyBuild build) {
  AdoptLazy(name, std::make_shared<LazyGlobal>(std::move(build)));
}

void Env::SetSharedLazy(std::span<std::pair<std::string_view, LazyBuild>> builds) {
  // One allocation for all the pending builds; each entry keeps the whole block alive.
  auto block = std::make_shared<std::vector<LazyGlobal>>(builds.size());
  for (size_t i = 0; i < builds.size(); ++i) {
    LazyGlobal* pending = &(*block)[i];
    pending->build = std::move(builds[i].second);
    AdoptLazy(builds[i].first, std::shared_ptr<LazyGlobal>(block, pending));
  }
}

void Env::AdoptLazy(std::string_view name, std::shared_ptr<LazyGlobal> pending) {
  bool hasCell = false;
  {
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    hasCell = cells_.count(name) != 0;
    // A pending name is host-shared by being in lazy_.
    if (!hasCell) lazy_[std::string(name)] = pending;
  }
  if (!hasCell) return;
  // Cells are never removed, and machines may hold this one: store into it.
  Set(name, pending->Get());
  MarkShared(name);
}

bool Env::IsLazyPending(std::string_view name) const {
  std::shared_lock<std::shared_mutex> g(globals_mu_);
  return lazy_.count(name) != 0;
}

bool Env::Get(std::string_view name, Value* out) const {
  GlobalCell* c = FindCell(name);
  if (c != nullptr && c->Read(out)) return true;
  *out = Value();
  return false;
}

Value Env::Get(std::string_view name) const {
  Value v;
  Get(name, &v);
  return v;
}

void Env::Set(std::string_view name, Value v) {
  GlobalCell* c = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(globals_mu_);
    auto it = cells_.find(name);
    if (it != cells_.end()) c = &it->second;
  }
  std::shared_ptr<LazyGlobal> dropped;
  if (c == nullptr) {
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    // The stored value replaces a pending build, which then never runs.
    auto lz = lazy_.find(name);
    if (lz != lazy_.end()) {
      dropped = std::move(lz->second);
      MarkSharedLocked(name);
      lazy_.erase(lz);
    }
    c = NewCellLocked(name);
  }
  c->Store(std::move(v));
}

void Env::SetShared(std::string_view name, Value v) {
  Set(name, std::move(v));
  MarkShared(name);
}

void Env::SetShared(std::span<std::pair<std::string_view, Value>> globals) {
  std::vector<GlobalCell*> cells;
  cells.reserve(globals.size());
  std::vector<std::shared_ptr<LazyGlobal>> dropped;  // released after the locks
  {
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    std::lock_guard<std::mutex> s(shared_mu_);
    for (auto& [name, v] : globals) {
      auto lz = lazy_.find(name);
      if (lz != lazy_.end()) {
        dropped.push_back(std::move(lz->second));
        lazy_.erase(lz);
      }
      cells.push_back(NewCellLocked(name));
      if (!name.empty()) host_shared_.emplace(name);
    }
  }
  // Stored without the globals lock, as Set does: releasing an old value may run code.
  for (size_t i = 0; i < globals.size(); ++i) cells[i]->Store(std::move(globals[i].second));
}

bool Env::HasNoGlobals() const {
  std::shared_lock<std::shared_mutex> g(globals_mu_);
  return cells_.empty() && lazy_.empty();
}

bool Env::Has(std::string_view name) const {
  GlobalCell* c = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(globals_mu_);
    auto it = cells_.find(name);
    if (it == cells_.end()) return lazy_.count(name) != 0;
    c = &it->second;
  }
  std::shared_lock<SpinLock> g(c->mu);
  return c->bound;
}

void Env::Delete(std::string_view name) {
  GlobalCell* c = nullptr;
  std::shared_ptr<LazyGlobal> dropped;
  {
    std::unique_lock<std::shared_mutex> g(globals_mu_);
    auto lz = lazy_.find(name);
    if (lz != lazy_.end()) {
      dropped = std::move(lz->second);  // released after the lock
      MarkSharedLocked(name);
      lazy_.erase(lz);
      return;
    }
    auto it = cells_.find(name);
    if (it == cells_.end()) return;
    c = &it->second;
  }
  Value old;
  {
    std::lock_guard<SpinLock> g(c->mu);
    old.Swap(c->value);
    c->bound = false;
    c->version.store(c->version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
}

std::vector<std::string> Env::GlobalNames() const {
  std::vector<std::string> out;
  std::vector<std::string> pending;
  std::shared_lock<std::shared_mutex> g(globals_mu_);
  for (const GlobalCell* c : cell_order_) {
    std::shared_lock<SpinLock> cg(c->mu);
    if (c->bound) out.push_back(c->name);
  }
  for (const auto& [name, build] : lazy_) pending.push_back(name);
  std::sort(pending.begin(), pending.end());
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

// ---- Host-shared names ----------------------------------------------------------------

void Env::MarkShared(std::initializer_list<std::string_view> names) {
  std::lock_guard<std::mutex> g(shared_mu_);
  for (std::string_view n : names) {
    if (!n.empty()) host_shared_.emplace(n);
  }
}

void Env::MarkShared(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> g(shared_mu_);
  host_shared_.emplace(name);
}

void Env::MarkSharedLocked(std::string_view name) const {
  std::lock_guard<std::mutex> g(shared_mu_);
  if (host_shared_.find(name) == host_shared_.end()) host_shared_.emplace(name);
}

void Env::MarkAllGlobalsShared() {
  std::vector<std::string> names = GlobalNames();
  std::lock_guard<std::mutex> g(shared_mu_);
  for (auto& n : names) host_shared_.insert(std::move(n));
}

bool Env::IsHostShared(std::string_view name) const {
  {
    // A name leaving lazy_ enters host_shared_ first, under the same lock.
    std::shared_lock<std::shared_mutex> g(globals_mu_);
    if (lazy_.count(name) != 0) return true;
  }
  std::lock_guard<std::mutex> g(shared_mu_);
  return host_shared_.count(name) != 0;
}

std::vector<std::string> Env::HostSharedNames() const {
  std::vector<std::string> out;
  {
    std::shared_lock<std::shared_mutex> g(globals_mu_);
    std::lock_guard<std::mutex> s(shared_mu_);
    out.reserve(lazy_.size() + host_shared_.size());
    for (const auto& [name, pending] : lazy_) out.push_back(name);
    out.insert(out.end(), host_shared_.begin(), host_shared_.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Env::CopyHostSharedInto(Env* dst) const {
  if (dst == nullptr) return;
  // Gather first, write after: dst may be this Env, and no lock of one is held while the
  // other is written. Pending builds pass on unbuilt and shared.
  std::vector<std::pair<std::string, Value>> shared;
  std::vector<std::pair<std::string, std::shared_ptr<LazyGlobal>>> pending;
  for (std::string& name : HostSharedNames()) {
    {
      std::shared_lock<std::shared_mutex> g(globals_mu_);
      auto lz = lazy_.find(name);
      if (lz != lazy_.end()) {
        pending.emplace_back(std::move(name), lz->second);
        continue;
      }
    }
    Value v;
    if (Get(name, &v)) shared.emplace_back(std::move(name), std::move(v));
  }
  for (auto& [name, v] : shared) dst->SetShared(name, std::move(v));
  for (auto& [name, build] : pending) dst->AdoptLazy(name, std::move(build));
}

void Env::RevokeHost(std::string_view name) {
  Delete(name);
  std::lock_guard<std::mutex> g(shared_mu_);
  auto it = host_shared_.find(name);
  if (it != host_shared_.end()) host_shared_.erase(it);
}

// ---- Types ------------------------------------------------------------------------------

Ref<TypeInfo> Env::GetType(std::string_view name) const {
  std::shared_lock<std::shared_mutex> g(types_mu_);
  auto it = types_.find(name);
  return it == types_.end() ? Ref<TypeInfo>() : it->second;
}

void Env::SetType(std::string_view name, Ref<TypeInfo> t) {
  Ref<TypeInfo> old;
  std::unique_lock<std::shared_mutex> g(types_mu_);
  Ref<TypeInfo>& slot = types_[std::string(name)];
  old = std::move(slot);
  slot = std::move(t);
}

std::vector<std::string> Env::TypeNames() const {
  std::vector<std::string> out;
  {
    std::shared_lock<std::shared_mutex> g(types_mu_);
    out.reserve(types_.size());
    for (const auto& [name, t] : types_) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Context ------------------------------------------------------------------------------

std::shared_ptr<Context> Env::GetContext() const {
  std::lock_guard<std::mutex> g(ctx_mu_);
  return ctx_ ? ctx_ : Context::Background();
}

std::string Env::ContextErr() const {
  const Context* c = ctx_raw_.load(std::memory_order_acquire);
  if (c->Done()) return c->Err();
  const Context* t = t_thread_context;
  return t == nullptr ? std::string() : t->Err();
}

void Env::SetContext(std::shared_ptr<Context> c) {
  std::lock_guard<std::mutex> g(ctx_mu_);
  if (c == ctx_) return;
  ctx_raw_.store(c != nullptr ? c.get() : Context::Background().get(), std::memory_order_release);
  if (ctx_) retired_ctx_.push_back(std::move(ctx_));
  ctx_ = std::move(c);
}

// ---- Construction -------------------------------------------------------------------------

std::shared_ptr<Env> NewEnv() {
  auto env = std::make_shared<Env>();
  // Room for the prelude, the list operations and the package table from the start,
  // instead of growing through a rehash at every doubling.
  env->cells_.reserve(Env::kStartGlobals);
  env->cell_order_.reserve(Env::kStartGlobals);
  env->lazy_.reserve(Env::kStartGlobals);
  env->host_shared_.reserve(Env::kStartGlobals);
  env->SetType("str", TypeStr());
  env->SetType("int", TypeInt());
  env->SetType("float", TypeFloat());
  env->SetType("bool", TypeBool());
  env->SetType("unit", TypeUnit());
  env->SetType("any", TypeAny());
  env->Stdout = FdStream(1);
  env->Stderr = FdStream(2);
  env->RegisterPrelude();
  return env;
}

bool Getenv(const Env* env, std::string_view name, std::string* out) {
  if (env != nullptr && env->Environ) {
    auto it = env->Environ->find(std::string(name));
    if (it == env->Environ->end()) return false;
    *out = it->second;
    return true;
  }
  // A name with a NUL byte cannot exist in the process environment; passing it on would
  // look up a different, shorter name.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return false;
  *out = v;
  return true;
}

}  // namespace vorn::runtime
