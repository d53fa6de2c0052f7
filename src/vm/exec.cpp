// The fast instruction loop: runs the decoded form of chunks (code.h) with direct
// threading, the value stack addressed through pointers held in registers, int and
// float fast paths inline, and script calls on this machine entered without leaving the
// loop. Its results, errors, error positions and stack listings are those of the
// byte-level loop (run.cpp), which it hands the run to when a frame is entered whose
// chunk has no fast form.
//
// The loop itself only moves pointers and numbers; every body that makes or destroys
// objects beyond a value copy is an out-of-line function of ExecOps. That keeps the
// loop's own stack frame small (it is entered once per nested machine) and its
// registers free for the hot state.
//
// Register rules: `sp` and `locals` point into the value stack, which moves when it
// grows; only frame entry grows it, and every path that calls out of the loop into the
// machine (Call, ReturnFrom, Reserve) stores `sp` back first and reloads afterwards. The
// computed dispatch runs no destructors, so the loop declares no objects of its own.
// A failing body returns null (or -1) with its error in pending_ and leaves the stack
// as it found it, taking whatever it popped along.
//
// Cancellation: the context is checked where control can stay in the loop for long or
// where code outside the loop ran: before the first instruction, after every call out
// of the loop (and every return that ran deferred calls), and at one in kPollEvery of
// the places where only the loop's own code ran since: backward jumps, script frames
// entered, steps of a range or list loop. A plain return needs none: each follows a
// call, and frames are bounded. Between two checks run only a bounded number of
// instructions that neither call out nor wait, so a context ended by another thread
// stops the run as promptly, and one ended by this thread (a builtin or a deferred
// call) before the next instruction, as a check before each instruction would.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <utility>

#include "runtime/errors.h"
#include "runtime/iter.h"
#include "runtime/prelude.h"
#include "vm/code.h"
#include "vm/ops.h"
#include "vm/vm.h"

namespace vorn::vm {

using runtime::MakeError;

namespace {

// Stores v into a live slot, releasing what it held.
[[gnu::always_inline]] inline void Put(Value& slot, Value&& v) {
  if (slot.kind() <= runtime::Kind::Float) [[likely]] {
    new (&slot) Value(std::move(v));  // null, bool, int and float hold no object
    return;
  }
  runtime::Object* old = slot.Obj();
  new (&slot) Value(std::move(v));
  if (old != nullptr) old->Release();
}

// Stores an int or a float into a live slot; releasing what the slot held, when it holds
// an object, is out of line.
[[gnu::noinline]] void PutOverObject(Value& slot, bool isInt, int64_t bits) {
  runtime::Object* old = slot.Obj();
  double f;
  std::memcpy(&f, &bits, sizeof f);
  new (&slot) Value(isInt ? runtime::Int(bits) : runtime::Float(f));
  if (old != nullptr) old->Release();
}
[[gnu::always_inline]] inline void PutInt(Value& slot, int64_t x) {
  if (slot.kind() <= runtime::Kind::Float) [[likely]] {
    new (&slot) Value(runtime::Int(x));
  } else {
    PutOverObject(slot, true, x);
  }
}
[[gnu::always_inline]] inline void PutFloat(Value& slot, double x) {
  if (slot.kind() <= runtime::Kind::Float) [[likely]] {
    new (&slot) Value(runtime::Float(x));
  } else {
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    PutOverObject(slot, false, bits);
  }
}

// Releases what a live slot holds and leaves it null.
[[gnu::always_inline]] inline void Clear(Value& slot) {
  if (slot.kind() > runtime::Kind::Float) {
    runtime::Object* old = slot.Obj();
    new (&slot) Value();
    if (old != nullptr) old->Release();
    return;
  }
  new (&slot) Value();
}

[[gnu::always_inline]] inline bool Truthy(const Value& v) {
  return v.IsBool() ? v.B() : v.IsTruthy();
}

// The operators on two ints or two floats where they cannot fail; the others go to
// the general operators (ops.h).
template <int op>
[[gnu::always_inline]] inline bool IntArith(int64_t y) {
  return (op != compile::OP_DIV && op != compile::OP_MOD) || y != 0;
}
template <int op>
[[gnu::always_inline]] inline int64_t IntOp(int64_t x, int64_t y) {
  if constexpr (op == compile::OP_ADD) return addInt(x, y);
  if constexpr (op == compile::OP_SUB) return subInt(x, y);
  if constexpr (op == compile::OP_MUL) return mulInt(x, y);
  if constexpr (op == compile::OP_DIV) return divInt(x, y);
  if constexpr (op == compile::OP_MOD) return modInt(x, y);
}
template <int op>
[[gnu::always_inline]] inline bool FloatArith(double y) {
  if constexpr (op == compile::OP_MOD) return false;
  return op != compile::OP_DIV || y != 0.0;
}
template <int op>
[[gnu::always_inline]] inline double FloatOp(double x, double y) {
  if constexpr (op == compile::OP_ADD) return x + y;
  if constexpr (op == compile::OP_SUB) return x - y;
  if constexpr (op == compile::OP_MUL) return x * y;
  return x / y;
}
template <int op>
[[gnu::always_inline]] inline bool IntCmp(int64_t x, int64_t y) {
  if constexpr (op == compile::OP_EQ) return x == y;
  if constexpr (op == compile::OP_NEQ) return x != y;
  if constexpr (op == compile::OP_LT) return x < y;
  if constexpr (op == compile::OP_LTE) return x <= y;
  if constexpr (op == compile::OP_GT) return x > y;
  return x >= y;
}
// As `compare` orders floats: NaN against anything compares as equal.
template <int op>
[[gnu::always_inline]] inline bool FloatCmp(double x, double y) {
  if constexpr (op == compile::OP_EQ) return x == y;
  if constexpr (op == compile::OP_NEQ) return !(x == y);
  if constexpr (op == compile::OP_LT) return x < y;
  if constexpr (op == compile::OP_LTE) return !(x > y);
  if constexpr (op == compile::OP_GT) return x > y;
  return !(x < y);
}

// For == and !=: values of different kinds, not both numbers, are never equal.
template <int op>
[[gnu::always_inline]] inline bool KindsNeverEqual(const Value& a, const Value& b) {
  if constexpr (op != compile::OP_EQ && op != compile::OP_NEQ) {
    return false;
  } else {
    return a.kind() != b.kind() && !(a.IsNumber() && b.IsNumber());
  }
}

// The text of a name operand; the code generator pushes names as str constants.
std::string NameText(const Value& v) { return v.IsStr() ? std::string(v.S()) : v.String(); }

}  // namespace

// The items of range(start, end), made as they are taken: a loop over `range` whose
// list nothing else reads never builds the list. As with a list's iterator, threads that
// share it each get some item or the end.
class RangeIter final : public runtime::IterObj {
 public:
  RangeIter(int64_t start, int64_t end, bool loop_only) { Reset(start, end, loop_only); }
  // Starts over on range(start, end); only while nothing but the loop's slot holds it.
  // `loop_only`: the decoder proved that nothing but the loop's own steps reads that slot.
  void Reset(int64_t start, int64_t end, bool loop_only) {
    start_ = start;
    count_ = end > start ? static_cast<uint64_t>(end) - static_cast<uint64_t>(start) : 0;
    loop_only_ = loop_only;
    taken_.store(0, std::memory_order_relaxed);
  }
  bool Next(Value* out) override {
    int64_t x;
    if (!Take(&x)) return false;
    *out = runtime::Int(x);
    return true;
  }
  [[gnu::always_inline]] bool Take(int64_t* x) {
    uint64_t i;
    if (loop_only_) {
      // No other thread takes items: the count moves on without a read-modify-write.
      i = taken_.load(std::memory_order_relaxed);
      if (i >= count_) return false;
      taken_.store(i + 1, std::memory_order_relaxed);
    } else {
      // A script may have handed the loop's iterator (by its hidden name) to tasks.
      i = taken_.load(std::memory_order_relaxed);
      do {
        if (i >= count_) return false;
      } while (!taken_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
    }
    *x = static_cast<int64_t>(static_cast<uint64_t>(start_) + i);
    return true;
  }

  // The counting iterator a value holds, else null: the loop steps it without a call.
  // The descriptors are compared by address, which is no string comparison for other
  // iterators; a second copy of this one's would only send it the general way.
  [[gnu::always_inline]] static RangeIter* Of(const Value& v) {
    runtime::Object* o = v.IsIter() ? v.Obj() : nullptr;
    return o != nullptr && &typeid(*o) == &typeid(RangeIter) ? static_cast<RangeIter*>(o)
                                                               : nullptr;
  }

 private:
  int64_t start_;
  uint64_t count_;
  bool loop_only_;
  std::atomic<uint64_t> taken_{0};
};

// The loop's out-of-line bodies. Each takes the stack top and returns the new one, or
// null after storing its error in pending_.
struct ExecOps {
  using Cell = runtime::Env::GlobalCell;

  static Value* Fail(VM& vm, HostErr err) {
    vm.pending_ = std::move(err);
    return nullptr;
  }

  // The cell a site caches for this machine's Env, else null.
  [[gnu::always_inline]] static Cell* SiteCell(const VM& vm, const GlobalSite& site) {
    if (site.env.load(std::memory_order_relaxed) != vm.env_->Serial) return nullptr;
    return site.cell.load(std::memory_order_acquire);
  }

  // Reads whose values the machine keeps: functions, which it lends, values without an
  // object, which cost nothing to keep, and maps, above all the package tables every
  // `pkg.member` reads (a map the global no longer holds stays alive until this site
  // reads the global again or the run ends).
  static bool Cacheable(const Value& v) {
    return v.IsFn() || v.IsBuiltin() || v.IsMap() || v.Obj() == nullptr;
  }
  // Lent functions stop once this many replaced values wait; the rest of the run then
  // reads with references of its own.
  static constexpr size_t kMaxRetired = 256;
  static constexpr size_t kReadsBeforeCaching = 16;

  // The machine's entry for a site, or null. Site ids are handed out in sequence, so
  // the sites of one program mostly fall into distinct entries of the direct-mapped table.
  static constexpr size_t kCachedSites = 1024;
  [[gnu::always_inline]] static VM::CachedGlobal* Cached(VM& vm, uint64_t site) {
    if (vm.cached_data_ == nullptr) return nullptr;
    VM::CachedGlobal& e = vm.cached_data_[site & (kCachedSites - 1)];
    return e.site == site ? &e : nullptr;
  }

  // The entry for a site, taking it over from whichever site had it.
  static VM::CachedGlobal& CacheEntry(VM& vm, uint64_t site) {
    if (vm.cached_.empty()) {
      vm.cached_.resize(kCachedSites);
      vm.cached_data_ = vm.cached_.data();
    }
    VM::CachedGlobal& e = vm.cached_[site & (kCachedSites - 1)];
    e.site = site;
    return e;
  }

  // Pushes v, lent when `callee` allows it: the entry it comes from holds it until the
  // run ends, as entries are only replaced while there is room to retire what they held.
  [[gnu::always_inline]] static Value* PushRead(Value* sp, const Value& v, bool callee) {
    if (callee && (v.IsFn() || v.IsBuiltin())) {
      new (sp) Value(Value::Borrowed(v.Obj(), v.IsBuiltin()));
    } else {
      new (sp) Value(v);
    }
    return sp + 1;
  }

  // The machine's memo of members, for a field site.
  static constexpr size_t kMemberMemos = 64;
  [[gnu::always_inline]] static size_t MemoIndex(const FieldHint* hint) {
    return (reinterpret_cast<uintptr_t>(hint) / sizeof(FieldHint)) & (kMemberMemos - 1);
  }

  // The member of `map` at the field site `hint`, which only a CALL reads, into the free
  // slot at `to`: lent from the machine's memo, which it then fills, when it is a
  // function; else a copy. False when the map lacks it (the field site's own path then
  // reports that).
  [[gnu::noinline]] static bool MemberCallee(VM& vm, const Value& map, const FieldHint* hint,
                                             Value* to) {
    const runtime::MapObj* m = map.AsMap();
    // The version first: a change after it only makes the memo stale sooner.
    const uint64_t version = m->Version();
    if (!MapFieldAtHint(m, *hint, to)) return false;
    if (!to->IsFn() && !to->IsBuiltin()) return true;
    if (vm.members_.empty()) vm.members_.resize(kMemberMemos);
    VM::MemberMemo& memo = vm.members_[MemoIndex(hint)];
    const bool lent = memo.member.IsFn() || memo.member.IsBuiltin();
    if (lent && vm.retired_.size() >= kMaxRetired) return true;
    if (lent) vm.retired_.push_back(std::move(memo.member));
    memo.site = hint;
    memo.map = map;
    memo.version = version;
    memo.member = std::move(*to);
    new (to) Value(Value::Borrowed(memo.member.Obj(), memo.member.IsBuiltin()));
    return true;
  }

  // A global read that the machine's cache could not answer.
  [[gnu::noinline]] static Value* Global(VM& vm, Value* sp, const Value& name, GlobalSite* site,
                                         bool callee) {
    Cell* cell = SiteCell(vm, *site);
    if (cell == nullptr) cell = vm.SiteCell(site, name, false);
    if (cell != nullptr) {
      Value v;
      uint64_t version;
      bool bound;
      {
        std::shared_lock<runtime::SpinLock> g(cell->mu);
        bound = cell->bound;
        if (bound) v = cell->value;
        version = cell->version.load(std::memory_order_relaxed);
      }
      if (bound) {
        VM::CachedGlobal* e = Cached(vm, site->id);
        if (e == nullptr && vm.cached_data_ != nullptr) {
          e = &vm.cached_data_[site->id & (kCachedSites - 1)];
        }
        // Only functions are lent, so only they wait to be released; past the bound an
        // entry holding one is not replaced, and its site reads with references of its own.
        const bool lentBefore = e != nullptr && (e->value.IsFn() || e->value.IsBuiltin());
        if (!Cacheable(v) || vm.uncached_reads_ < kReadsBeforeCaching ||
            (lentBefore && vm.retired_.size() >= kMaxRetired)) {
          ++vm.uncached_reads_;
          new (sp) Value(std::move(v));
          return sp + 1;
        }
        VM::CachedGlobal& entry = CacheEntry(vm, site->id);
        if (lentBefore) {
          vm.retired_.push_back(std::move(entry.value));
        }
        entry.value = std::move(v);
        entry.version = version;
        entry.cell = cell;
        const bool fn = entry.value.IsFn() || entry.value.IsBuiltin();
        entry.lent = fn ? Value::Borrowed(entry.value.Obj(), entry.value.IsBuiltin()) : Value();
        return PushRead(sp, entry.value, callee);
      }
    }
    Value v;
    if (!vm.LoadGlobal(name, &v)) {
      return Fail(vm, MakeError("undefined name " + runtime::QuoteString(NameText(name))));
    }
    new (sp) Value(std::move(v));
    return sp + 1;
  }

  [[gnu::noinline]] static Value* LoadGlobal(VM& vm, Value* sp) {
    const Value name = std::move(sp[-1]);
    Value v;
    if (!vm.LoadGlobal(name, &v)) {
      return Fail(vm, MakeError("undefined name " + runtime::QuoteString(NameText(name))));
    }
    new (&sp[-1]) Value(std::move(v));
    return sp;
  }

  [[gnu::noinline]] static Value* StoreGlobalK(VM& vm, Value* sp, const Value& name,
                                               GlobalSite* site) {
    Cell* cell = SiteCell(vm, *site);
    if (cell == nullptr) cell = vm.SiteCell(site, name, true);
    cell->Store(std::move(sp[-1]));
    return sp - 1;
  }

  [[gnu::noinline]] static Value* StoreGlobal(VM& vm, Value* sp) {
    const Value name = std::move(sp[-1]);
    Value v = std::move(sp[-2]);
    vm.CachedCell(name, true)->Store(std::move(v));
    return sp - 2;
  }

  [[gnu::noinline]] static Value* Neg(VM& vm, Value* sp) {
    Outcome r = neg(sp[-1]);
    if (!r.ok()) return Fail(vm, std::move(r.err));
    sp[-1] = std::move(r.value);
    return sp;
  }

  // The display text of a str or int into buf; false for other kinds or no room.
  static bool TextOf(const Value& v, char* buf, size_t room, std::string_view* out) {
    if (v.IsStr()) {
      *out = v.S();
      return true;
    }
    if (!v.IsInt()) return false;
    const std::to_chars_result r = std::to_chars(buf, buf + room, v.I());
    *out = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    return r.ec == std::errc();
  }

  [[gnu::noinline]] static bool Arith(VM& vm, int op, const Value& a, const Value& b) {
    if (op == compile::OP_ADD && (a.IsStr() || b.IsStr())) {
      // Text joined with text or an int, built once in place.
      char digits_a[24], digits_b[24], joined[256];
      std::string_view x, y;
      if (TextOf(a, digits_a, sizeof digits_a, &x) && TextOf(b, digits_b, sizeof digits_b, &y) &&
          x.size() + y.size() <= sizeof joined) {
        std::memcpy(joined, x.data(), x.size());
        std::memcpy(joined + x.size(), y.data(), y.size());
        vm.scratch_ = runtime::Str(std::string_view(joined, x.size() + y.size()));
        return true;
      }
    }
    Outcome r;
    switch (op) {
      case compile::OP_ADD:
        r = binAdd(a, b);
        break;
      case compile::OP_SUB:
        r = binNum(a, b, NumOp::kSub);
        break;
      case compile::OP_MUL:
        r = binNum(a, b, NumOp::kMul);
        break;
      case compile::OP_DIV:
        r = div(a, b);
        break;
      default:
        r = mod(a, b);
    }
    if (!r.ok()) {
      vm.pending_ = std::move(r.err);
      return false;
    }
    vm.scratch_ = std::move(r.value);
    return true;
  }

  // 1 when the comparison holds, 0 when not, -1 on error.
  [[gnu::noinline]] static int Compare(VM& vm, int op, const Value& a, const Value& b) {
    if (op == compile::OP_EQ || op == compile::OP_NEQ) {
      // Values of different kinds are equal only as numbers; Equal would decide the
      // same after setting up a walk.
      bool eq;
      if (a.kind() == b.kind()) {
        eq = runtime::Equal(a, b);
      } else if (a.IsInt() && b.IsFloat()) {
        eq = static_cast<double>(a.I()) == b.F();
      } else if (a.IsFloat() && b.IsInt()) {
        eq = a.F() == static_cast<double>(b.I());
      } else {
        eq = false;
      }
      return eq == (op == compile::OP_EQ);
    }
    int c;
    if (HostErr e = compare(a, b, &c)) {
      vm.pending_ = std::move(e);
      return -1;
    }
    switch (op) {
      case compile::OP_LT:
        return c < 0;
      case compile::OP_LTE:
        return c <= 0;
      case compile::OP_GT:
        return c > 0;
      default:
        return c >= 0;
    }
  }

  // Releases n values below sp.
  [[gnu::always_inline]] static Value* Drop(Value* sp, size_t n) {
    for (Value* end = sp - n; sp > end;) Clear(*--sp);
    return sp;
  }

  // Calls the builtin b, held or lent at c, with the n values above it; its result
  // replaces them.
  [[gnu::noinline]] static Value* CallBuiltin(VM& vm, const runtime::BuiltinObj* b, Value* c,
                                              size_t n) {
    Outcome out = RunBuiltin(b, runtime::Args(c + 1, n));
    if (!out.ok()) return Fail(vm, std::move(out.err));
    Drop(c + 1 + n, n);
    Put(*c, std::move(out.value));
    return c + 1;
  }

  // The builtin held or lent at c, else null.
  [[gnu::always_inline]] static const runtime::BuiltinObj* BuiltinAt(const Value& c) {
    if (c.IsBuiltin()) return c.AsBuiltin();
    if (c.kind() == runtime::Kind::Reserved && c.BorrowsBuiltin()) {
      return static_cast<const runtime::BuiltinObj*>(c.BorrowedObj());
    }
    return nullptr;
  }

  // The builtin held or lent at c when it may run inline, else null.
  [[gnu::always_inline]] static const runtime::BuiltinObj* InlineCallee(const Value& c) {
    const runtime::BuiltinObj* b = BuiltinAt(c);
    return b != nullptr && b->inline_op != runtime::BuiltinObj::Inline::kNone &&
                   VM::thread_frames_ < kMaxFrames
               ? b
               : nullptr;
  }

  // len(x) or pop(x) on the x it runs inline for, read where it lies (a local or the
  // argument slot); the result replaces the callee at c. False when the builtin itself
  // must be called.
  [[gnu::noinline]] static bool CallInlineOnLocal(const runtime::BuiltinObj* b, const Value& x,
                                                  Value* c) {
    using runtime::BuiltinObj;
    if (b->inline_op == BuiltinObj::Inline::kLen) {
      int64_t len;
      if (x.IsList()) {
        len = static_cast<int64_t>(x.AsList()->Len());
      } else if (x.IsStr() && x.AsStrObj()->ascii()) {
        len = static_cast<int64_t>(x.AsStrObj()->size());
      } else if (x.IsMap()) {
        len = static_cast<int64_t>(x.AsMap()->Len());
      } else {
        return false;
      }
      Put(*c, runtime::Int(len));
      return true;
    }
    if (b->inline_op == BuiltinObj::Inline::kPop && x.IsList()) {
      Value last;
      x.AsList()->Pop(&last);
      Put(*c, std::move(last));
      return true;
    }
    return false;
  }

  // The prelude's len, push and pop on the values they take most often, without a call:
  // the arguments are taken from the stack rather than copied. Null when the arguments
  // need the builtin itself (which then also reports any misuse).
  [[gnu::noinline]] static Value* CallInline(const runtime::BuiltinObj* b, Value* c, size_t n) {
    using runtime::BuiltinObj;
    Value* a = c + 1;
    switch (b->inline_op) {
      case BuiltinObj::Inline::kLen:
        if (n != 1 || !CallInlineOnLocal(b, *a, c)) return nullptr;
        Clear(*a);
        return c + 1;
      case BuiltinObj::Inline::kPush: {
        // A full list goes to the builtin, which reports it.
        if (n < 2 || !a->IsList() || !a->AsList()->PushBelow(&a[1], runtime::kMaxListItems)) {
          return nullptr;
        }
        Drop(a + n, n - 1);
        // push returns its list: the argument itself becomes the result.
        Put(*c, std::move(*a));
        return c + 1;
      }
      case BuiltinObj::Inline::kPop:
        // The list stays alive in its argument slot until the arguments are dropped.
        if (n < 1 || !CallInlineOnLocal(b, *a, c)) return nullptr;
        Drop(a + n, n);
        return c + 1;
      case BuiltinObj::Inline::kSqrt:
        if (n != 1 || !a->IsFloat()) return nullptr;
        Put(*c, runtime::Float(runtime::SqrtOf(a->F())));
        return c + 1;  // the float argument above needs no release
      default:
        return nullptr;
    }
  }

  // The bounds of range(...) on the n arguments at a, with the builtin's checks and
  // failures; false with the error in pending_.
  static bool RangeBounds(VM& vm, const Value* a, size_t n, int64_t* start, int64_t* end) {
    // Int bounds within the size limit need none of the conversions and messages.
    const bool ints = (n == 1 && a[0].IsInt()) || (n == 2 && a[0].IsInt() && a[1].IsInt());
    if (ints) {
      *start = n == 2 ? a[0].I() : 0;
      *end = a[n - 1].I();
      if (*end <= *start || static_cast<uint64_t>(*end) - static_cast<uint64_t>(*start) <=
                                static_cast<uint64_t>(runtime::prelude::kMaxRange)) {
        return true;
      }
    }
    if (HostErr e = runtime::prelude::RangeBounds(runtime::Args(a, n), start, end)) {
      vm.pending_ = std::move(e);
      return false;
    }
    return true;
  }

  // range(...) whose list would only be iterated: its iterator in place of the call.
  [[gnu::noinline]] static Value* RangeIterator(VM& vm, Value* c, size_t n) {
    int64_t start, end;
    if (!RangeBounds(vm, c + 1, n, &start, &end)) return nullptr;
    Drop(c + 1 + n, n);
    // The iterator is new, so its first reference needs no atomic operation.
    Put(*c, Value::FromNewObject(runtime::Kind::Iter, new RangeIter(start, end, false)));
    return c + 1;
  }

  // range(...) called only to be stored as the iterator of the loop whose slot is `it`:
  // the iterator of the loop's last run starts over when nothing else holds it, and the
  // call and its arguments leave the stack.
  [[gnu::noinline]] static Value* RangeInto(VM& vm, Value* c, size_t n, Value* it, bool loop_only) {
    int64_t start, end;
    if (!RangeBounds(vm, c + 1, n, &start, &end)) return nullptr;
    Drop(c + 1 + n, n + 1);
    if (RangeIter* r = RangeIter::Of(*it); r != nullptr && r->RefCount() == 1) {
      // Whoever held it before let go with a release; this orders their last use of it
      // before the reset.
      std::atomic_thread_fence(std::memory_order_acquire);
      r->Reset(start, end, loop_only);
    } else {
      Put(*it, Value::FromNewObject(runtime::Kind::Iter, new RangeIter(start, end, loop_only)));
    }
    return c;
  }

  // The general call of the value at c (stack synced): -1 on error, 0 when its value was
  // pushed, 1 when a frame for the fast loop was entered, 2 when one for the byte loop.
  [[gnu::noinline]] static int Call(VM& vm, Value* c, size_t n) {
    HostErr err;
    const VM::CallResult r = vm.Call(static_cast<size_t>(c - vm.stack_.data()), n, &err);
    if (r == VM::CallResult::kError) {
      vm.pending_ = std::move(err);
      return -1;
    }
    if (r == VM::CallResult::kValue) return 0;
    VM::Frame& callee = vm.frames_.back();
    const Code* code = CodeFor(callee.chunk());
    if (!code->fast) return 2;
    if (callee.slots + code->frame_size > vm.stack_.size()) {
      vm.Reserve(callee.slots + code->frame_size - vm.sp_);
    }
    callee.code = code;
    callee.pc = code->insts.data();
    return 1;
  }

  // The decoded form of fn's chunk when the fast loop may enter it from a machine on
  // `env`, else null: fn belongs to env, which records no coverage, and the chunk
  // decodes. The first call of a function finds it.
  [[gnu::always_inline]] static const Code* FastCode(const runtime::FuncObj* fn,
                                                     const runtime::Env* env) {
    const runtime::Object* o = fn->fast_code.load(std::memory_order_acquire);
    if (o != nullptr && fn->env == env) [[likely]] {
      return static_cast<const Code*>(o);
    }
    return FindFastCode(fn, env);
  }
  [[gnu::noinline]] static const Code* FindFastCode(const runtime::FuncObj* fn,
                                                    const runtime::Env* env) {
    const compile::Chunk* chunk = compile::ChunkOf(fn);
    if (fn->env != env || env->Coverage != nullptr || chunk == nullptr) return nullptr;
    const Code* code = CodeFor(chunk);
    if (!code->fast) return nullptr;
    const bool plain = fn->arity >= 0 &&
                       static_cast<size_t>(fn->arity) + fn->upvalues.size() <= code->nlocs;
    const int32_t captures = fn->upvalues.empty() ? 0 : runtime::FuncObj::kCaptures;
    fn->plain_args.store(plain ? fn->arity | captures : -1, std::memory_order_relaxed);
    fn->fast_code.store(code, std::memory_order_release);
    return code;
  }

  // The slots of a frame entered for fn with its n arguments at `slots`: arguments beyond
  // the parameters dropped, the captured values after the parameters, the other locals
  // null.
  [[gnu::noinline]] static void FillSlots(const runtime::FuncObj* fn, Value* slots, size_t n,
                                          size_t nlocs) {
    const size_t arity = fn->arity < 0 ? 0 : static_cast<size_t>(fn->arity);
    Value* p = slots + std::min({n, arity, nlocs});
    for (; p < slots + n; ++p) Clear(*p);
    for (; p < slots + nlocs; ++p) new (p) Value();
    const std::vector<Value>& up = fn->upvalues;
    for (size_t j = 0; j < up.size() && arity + j < nlocs; ++j) slots[arity + j] = up[j];
  }

  // Before the byte loop takes over the run: it knows nothing of lent callees, so those
  // still waiting on the stack for their calls get references of their own, and it
  // resumes frames at their ip.
  [[gnu::noinline]] static void OwnLentCallees(VM& vm) {
    for (size_t i = 0; i + 1 < vm.frames_.size(); ++i) {
      VM::Frame& f = vm.frames_[i];
      if (f.code != nullptr && f.pc != nullptr) f.ip = f.pc[-1].ip;
      f.code = nullptr;
      f.pc = nullptr;
    }
    for (size_t k = 0; k < vm.sp_; ++k) {
      Value& v = vm.stack_[k];
      if (v.kind() == runtime::Kind::Reserved) {
        new (&v) Value(Value::FromObject(
            v.BorrowsBuiltin() ? runtime::Kind::Builtin : runtime::Kind::Fn, v.BorrowedObj()));
      }
    }
  }

  // Leaves the current frame with ret_ after its deferred calls (ip and stack synced):
  // -1 on error, 1 when the run is over (its value in scratch_), else 0.
  [[gnu::noinline]] static int LeaveWithDefers(VM& vm) {
    Outcome done;
    if (!vm.ReturnFrom(std::exchange(vm.ret_, Value()), &done)) return 0;
    if (!done.ok()) {
      vm.pending_ = std::move(done.err);
      return -1;
    }
    vm.scratch_ = std::move(done.value);
    return 1;
  }

  [[gnu::noinline]] static Value* Defer(VM& vm, Value* sp, size_t n) {
    Value* c = sp - n - 1;
    VM::DeferredCall d{std::move(*c), {}};
    d.args.reserve(n);
    for (Value* p = c + 1; p < sp; ++p) d.args.push_back(std::move(*p));
    VM::Frame& f = vm.frames_.back();
    if (!f.defers) f.defers = std::make_unique<std::vector<VM::DeferredCall>>();
    f.defers->push_back(std::move(d));
    return c;
  }

  // An Ok's payload replaces it; an Err is made the frame's value in ret_.
  [[gnu::noinline]] static Value* TryQ(VM& vm, Value* sp, const Inst* pc) {
    const Value r = std::move(sp[-1]);
    if (!r.IsResult()) {
      return Fail(vm, MakeError(std::string("? on non-Result (got ") + r.KindName() +
                                ") \u2014 use Ok/Err or a fallible call"));
    }
    const runtime::ResultObj* res = r.AsResult();
    if (res->ok) {
      new (&sp[-1]) Value(res->val);
      return sp;
    }
    VM::Frame& f = vm.frames_.back();
    f.ip = pc->ip;
    const FrameLoc loc = VM::FrameLocOf(f);
    Value e = res->err;
    if (!loc.File.empty() && loc.Line > 0) {
      e = runtime::ErrorWithLocation(e,
                                     loc.File + ":" + std::to_string(loc.Line) + " in " + loc.Func);
    }
    vm.ret_ = runtime::Err(std::move(e));
    return sp - 1;
  }

  [[gnu::noinline]] static Value* MakeList(Value* sp, size_t n) {
    std::vector<Value> items;
    items.reserve(n);
    for (Value* p = sp - n; p < sp; ++p) items.push_back(std::move(*p));
    sp -= n;
    new (sp) Value(runtime::List(std::move(items)));
    return sp + 1;
  }

  [[gnu::noinline]] static Value* MakeMap(Value* sp, size_t n) {
    Value m = runtime::NewMap(n);
    runtime::MapObj* map = m.AsMap();
    for (Value* p = sp - 2 * n; p < sp; p += 2) {
      if (p->IsStr()) {
        map->SetUnlocked(*p, std::move(p[1]));
      } else {
        map->SetUnlocked(runtime::Str(p->String()), std::move(p[1]));
      }
    }
    sp = Drop(sp, 2 * n);
    new (sp) Value(std::move(m));
    return sp + 1;
  }

  static bool SameNames(const StructShape& shape, const Value* names, size_t n) {
    if (shape.names.size() != n) return false;
    for (size_t j = 0; j < n; ++j) {
      // The shape holds its names, so the same string object means the same name.
      if (!names[2 * j].IsStr() || names[2 * j].Obj() != shape.names[j].Obj()) return false;
    }
    return true;
  }

  // A struct literal: a repeated name keeps its first position and takes the last value.
  [[gnu::noinline]] static Value* MakeStruct(Value* sp, size_t n, StructSite* site) {
    const Value* pairs = sp - 1 - 2 * n;
    const StructShape* shape = site->shape.load(std::memory_order_acquire);
    std::unique_ptr<StructShape> own;
    if (shape == nullptr || !SameNames(*shape, pairs, n)) {
      std::vector<Value> names;
      names.reserve(n);
      for (size_t j = 0; j < n; ++j) names.push_back(pairs[2 * j]);
      own = MakeShape(std::move(names), std::string());
      const StructShape* expected = nullptr;
      if (shape == nullptr &&
          site->shape.compare_exchange_strong(expected, own.get(), std::memory_order_acq_rel)) {
        shape = own.release();
      } else {
        shape = own.get();
      }
    }
    const std::string type = sp[-1].IsStr() ? std::string(sp[-1].S()) : sp[-1].String();
    // A Secret shares its layout with no other struct.
    runtime::Ref<const runtime::StructLayout> secret;
    if (type == "Secret") {
      secret = runtime::MakeRef<runtime::StructLayout>(shape->layout->names, shape->layout->order);
    }
    auto* s = runtime::StructObj::New(type, secret ? secret.get() : shape->layout.get());
    for (size_t j = 0; j < n; ++j) Put(s->ValueAt(shape->slots[j]), std::move(sp[-2 * n + 2 * j]));
    Value made = Value::FromNewObject(runtime::Kind::Struct, s);
    sp = Drop(sp, 2 * n + 1);
    new (sp) Value(std::move(made));
    return sp + 1;
  }

  // A struct literal whose names and type the site knows; the stack holds nulls for them.
  [[gnu::noinline]] static Value* MakeStructK(Value* sp, size_t n, const StructShape* shape) {
    runtime::StructObj* s;
    if (shape->in_order) {
      s = runtime::StructObj::NewTaking(*shape->type, shape->layout.get(), sp - 2 * n, 2);
    } else {
      s = runtime::StructObj::NewInterned(*shape->type, shape->layout.get());
      for (size_t j = 0; j < n; ++j) {
        Put(s->ValueAt(shape->slots[j]), std::move(sp[-2 * n + 2 * j]));
      }
    }
    // What is left below sp is nulls: the names and type were never pushed and the values
    // moved out.
    sp -= 2 * n + 1;
    new (sp) Value(Value::FromNewObject(runtime::Kind::Struct, s));
    return sp + 1;
  }

  // A struct literal of constants, all of which the site knows.
  [[gnu::noinline]] static Value* MakeStructKC(Value* sp, const StructShape* shape) {
    runtime::StructObj* s;
    if (shape->in_order) {
      s = runtime::StructObj::NewCopying(*shape->type, shape->layout.get(), shape->values.data());
    } else {
      s = runtime::StructObj::NewInterned(*shape->type, shape->layout.get());
      for (size_t j = 0; j < shape->values.size(); ++j) {
        Put(s->ValueAt(shape->slots[j]), Value(shape->values[j]));
      }
    }
    new (sp) Value(Value::FromNewObject(runtime::Kind::Struct, s));
    return sp + 1;
  }

  // A map literal whose keys are known; the stack holds nulls for them.
  [[gnu::noinline]] static Value* MakeMapK(Value* sp, size_t n, const Code::LiteralKeys& keys) {
    Value m = runtime::NewMap(n);
    runtime::MapObj* map = m.AsMap();
    for (size_t j = 0; j < n; ++j) {
      map->SetUnlocked(keys.keys[j], keys.hashes[j], std::move(sp[-2 * n + 2 * j + 1]));
    }
    sp -= 2 * n;  // nulls: keys never pushed, values moved out
    new (sp) Value(std::move(m));
    return sp + 1;
  }

  [[gnu::noinline]] static Value* Close(VM& vm, Value* sp, size_t n) {
    std::vector<Value> captured;
    captured.reserve(n);
    for (Value* p = sp - n; p < sp; ++p) {
      Value copy;
      std::string err;
      if (!runtime::DeepCopyChecked(*p, &copy, &err)) return Fail(vm, MakeError(err));
      captured.push_back(std::move(copy));
    }
    sp = Drop(sp, n);
    if (!sp[-1].IsFn()) return Fail(vm, MakeError("CLOSE expects function"));
    const runtime::FuncObj* src = sp[-1].AsFunc();
    runtime::Ref<runtime::FuncObj> fn = runtime::MakeRef<runtime::FuncObj>();
    fn->name = src->name;
    fn->arity = src->arity;
    fn->chunk = src->chunk;
    fn->type_info = src->type_info;
    fn->env = src->env;
    fn->upvalues = std::move(captured);
    sp[-1] = runtime::Func(std::move(fn));
    return sp;
  }

  [[gnu::noinline]] static Value* GetIndex(VM& vm, Value* sp) {
    Outcome r = getIndex(sp[-2], sp[-1]);
    if (!r.ok()) return Fail(vm, std::move(r.err));
    sp = Drop(sp, 1);
    sp[-1] = std::move(r.value);
    return sp;
  }

  [[gnu::noinline]] static Value* SetIndex(VM& vm, Value* sp) {
    if (HostErr e = setIndex(sp[-3], sp[-2], std::move(sp[-1]))) return Fail(vm, std::move(e));
    return Drop(sp, 3);
  }

  [[gnu::noinline]] static Value* GetField(VM& vm, Value* sp) {
    const Value& name = sp[-1];
    Outcome r = name.IsStr() ? getField(sp[-2], name.S()) : getField(sp[-2], name.String());
    if (!r.ok()) return Fail(vm, std::move(r.err));
    sp = Drop(sp, 1);
    sp[-1] = std::move(r.value);
    return sp;
  }

  // Whether plain field values are read and written without the struct's lock, by a
  // single whole-value access: where the processor makes that atomic, and never under the
  // thread sanitizer, which cannot follow it.
  static bool PlainFieldsLockFree() {
#if defined(__SANITIZE_THREAD__) || !defined(__x86_64__)
    return false;
#else
    return runtime::WholeValueAccessIsAtomic();
#endif
  }

  // Whether the struct has the site's first layout, and then the field's position; the
  // struct's lock is held.
  [[gnu::always_inline]] static bool InFirstLayout(const runtime::StructObj* s,
                                                   const FieldHint& hint, size_t* i) {
    constexpr uint64_t kPtr = (uint64_t{1} << FieldHint::kIndexShift) - 1;
    const uint64_t first = hint.first.load(std::memory_order_relaxed);
    if ((first & kPtr) != s->LayoutWord()) return false;
    *i = static_cast<size_t>(first >> FieldHint::kIndexShift);
    return true;
  }

  // Sets the site's field of x to *v when x is a struct in the site's first layout; the
  // old value is swapped out into *v, to be released after the lock. A value that holds
  // no object goes in without the lock when the field holds none either.
  [[gnu::always_inline]] static bool SetInFirstLayout(const Value& x, const FieldHint& hint,
                                                      Value* v) {
    // A Secret never has a layout a site learned (see FindField), so the layout's match
    // tells it apart.
    if (!x.IsStruct()) return false;
    runtime::StructObj* s = x.AsStruct();
    if (v->kind() <= runtime::Kind::Float &&
        s->StorePlainAt(hint.plain.load(std::memory_order_acquire),
                        hint.plain_at.load(std::memory_order_relaxed), *v)) {
      return true;  // *v is left as it was: it holds nothing to release
    }
    size_t i;
    s->mu.lock();
    const bool first = InFirstLayout(s, hint, &i);
    if (first) *v = Value::ExchangeWhole(&s->ValueAt(i), std::move(*v));
    s->mu.unlock();
    return first;
  }

  // The site's field of a struct in its first layout, copied into the free slot at `to`
  // without the struct's lock when it holds no object.
  [[gnu::always_inline]] static bool ReadPlainField(const runtime::StructObj* s,
                                                    const FieldHint& hint, Value* to) {
    if (s->ReadPlainAt(hint.plain.load(std::memory_order_acquire),
                       hint.plain_at.load(std::memory_order_relaxed), to)) [[likely]] {
      return true;
    }
    if (PlainFieldsLockFree()) return false;
    constexpr uint64_t kPtr = (uint64_t{1} << FieldHint::kIndexShift) - 1;
    const uint64_t first = hint.first.load(std::memory_order_relaxed);
    return s->ReadPlain(reinterpret_cast<const runtime::StructLayout*>(first & kPtr),
                        static_cast<size_t>(first >> FieldHint::kIndexShift), to);
  }

  // The kind of the site's field of a struct in its first layout, read without the
  // struct's lock when the struct allows it.
  [[gnu::always_inline]] static bool PeekFieldKind(const runtime::StructObj* s,
                                                   const FieldHint& hint, runtime::Kind* kind) {
    if (s->PeekKindAt(hint.plain.load(std::memory_order_acquire),
                      hint.plain_at.load(std::memory_order_relaxed), kind)) [[likely]] {
      return true;
    }
    if (PlainFieldsLockFree()) return false;
    constexpr uint64_t kPtr = (uint64_t{1} << FieldHint::kIndexShift) - 1;
    const uint64_t first = hint.first.load(std::memory_order_relaxed);
    return first != 0 &&
           s->PeekKind(reinterpret_cast<const runtime::StructLayout*>(first & kPtr),
                       static_cast<size_t>(first >> FieldHint::kIndexShift), kind);
  }

  // The position of a struct's field `name`, or the number of fields; the struct's lock
  // is held. The site's first layout answers without comparing names. Callers never pass
  // a Secret, so the layouts sites learn are never a Secret's (whose layouts no other
  // struct shares), and a struct in a site's first layout is not one.
  static size_t FindField(const runtime::StructObj* s, std::string_view name, FieldHint* hint) {
    constexpr uint64_t kPtr = (uint64_t{1} << FieldHint::kIndexShift) - 1;
    const runtime::StructLayout* layout = s->Layout();
    const uint64_t first = hint->first.load(std::memory_order_relaxed);
    if ((first & kPtr) == reinterpret_cast<uintptr_t>(layout)) {
      return static_cast<size_t>(first >> FieldHint::kIndexShift);
    }
    const std::vector<std::string>& names = layout->names;
    size_t i = hint->last.load(std::memory_order_relaxed);
    if (i >= names.size() || names[i] != name) {
      i = layout->Find(name);
      if (i == names.size()) return i;
      hint->last.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
    }
    const auto address = reinterpret_cast<uintptr_t>(layout);
    if (first == 0 && (address & ~kPtr) == 0 && i < (size_t{1} << (64 - FieldHint::kIndexShift))) {
      uint64_t unset = 0;
      layout->Retain();
      if (!hint->first.compare_exchange_strong(unset,
                                               address | (uint64_t{i} << FieldHint::kIndexShift),
                                               std::memory_order_relaxed)) {
        layout->Release();
      } else if (PlainFieldsLockFree()) {
        hint->plain_at.store(runtime::StructObj::InlineSlotOffset(i), std::memory_order_relaxed);
        hint->plain.store(address, std::memory_order_release);
      }
    }
    return i;
  }

  // The value of the map's entry at the site's remembered position into the free slot at
  // `to`, when that entry still has the key object the site found there (see MapField).
  [[gnu::always_inline]] static bool MapFieldAtHint(const runtime::MapObj* m,
                                                    const FieldHint& hint, Value* to) {
    const uint64_t known = hint.map_key.load(std::memory_order_relaxed);
    if (known == 0) return false;
    new (to) Value();
    return m->GetAt(reinterpret_cast<const runtime::StrObj*>(known & FieldHint::kPtrMask),
                    static_cast<size_t>(known >> FieldHint::kIndexShift), to);
  }

  // The value of the map's entry `name` into *out, or false. The site's hint answers for
  // maps whose entry at the hint's position still has the key object the site first found
  // (as a package table's members do); the first lookup sets the hint.
  static bool MapField(const runtime::MapObj* m, std::string_view name, uint32_t hash,
                       FieldHint* hint, Value* out) {
    const uint64_t known = hint->map_key.load(std::memory_order_relaxed);
    if (known != 0 &&
        m->GetAt(reinterpret_cast<const runtime::StrObj*>(known & FieldHint::kPtrMask),
                 static_cast<size_t>(known >> FieldHint::kIndexShift), out)) {
      return true;
    }
    if (known != 0) return m->Get(name, hash, out);
    runtime::Ref<runtime::StrObj> key;
    size_t pos;
    if (!m->Get(name, hash, out, &key, &pos)) return false;
    const auto address = reinterpret_cast<uintptr_t>(key.get());
    if ((address & ~FieldHint::kPtrMask) == 0 && pos < (size_t{1} << (64 - FieldHint::kIndexShift))) {
      uint64_t unset = 0;
      key->Retain();  // the hint's own
      if (!hint->map_key.compare_exchange_strong(
              unset, address | (uint64_t{pos} << FieldHint::kIndexShift),
              std::memory_order_relaxed)) {
        key->Release();
      }
    }
    return true;
  }

  // x.name, pushed when `push` is set, else replacing the top (which is x).
  [[gnu::noinline]] static Value* GetFieldOf(VM& vm, Value* sp, const Value& x, const Value& name,
                                             uint32_t hash, FieldHint* hint, bool push) {
    if (x.IsMap()) {
      Value v;
      if (!MapField(x.AsMap(), name.S(), hash, hint, &v)) {
        return Fail(vm, MakeError("no key " + runtime::QuoteString(name.S())));
      }
      if (push) {
        new (sp) Value(std::move(v));
        return sp + 1;
      }
      Put(sp[-1], std::move(v));
      return sp;
    }
    if (x.IsStruct() && !x.AsStruct()->IsSecret()) {
      const runtime::StructObj* s = x.AsStruct();
      s->mu.lock();
      const size_t i = FindField(s, name.S(), hint);
      if (i < s->Layout()->names.size()) {
        if (push) {
          new (sp) Value(Value::LoadWhole(&s->ValueAt(i)));
          s->mu.unlock();
          return sp + 1;
        }
        Value v = Value::LoadWhole(&s->ValueAt(i));
        s->mu.unlock();
        Put(sp[-1], std::move(v));
        return sp;
      }
      s->mu.unlock();
    }
    Outcome r = getField(x, name.S());
    if (!r.ok()) return Fail(vm, std::move(r.err));
    if (push) {
      new (sp) Value(std::move(r.value));
      return sp + 1;
    }
    sp[-1] = std::move(r.value);
    return sp;
  }

  [[gnu::noinline]] static Value* SetField(VM& vm, Value* sp) {
    const Value& name = sp[-1];
    HostErr e = name.IsStr() ? setField(sp[-3], name.S(), std::move(sp[-2]))
                             : setField(sp[-3], name.String(), std::move(sp[-2]));
    if (e) return Fail(vm, std::move(e));
    return Drop(sp, 3);
  }

  [[gnu::noinline]] static Value* SetFieldK(VM& vm, Value* sp, const Value& name, FieldHint* hint) {
    const Value& x = sp[-2];
    if (x.IsMap()) {
      // The name constant itself becomes the key of a new entry.
      if (!x.AsMap()->Set(name, std::move(sp[-1]))) {
        return Fail(vm, runtime::ReadOnlyError(x.AsMap()));
      }
      return Drop(sp, 2);
    }
    if (x.IsStruct() && !x.AsStruct()->IsSecret()) {
      runtime::StructObj* s = x.AsStruct();
      Value old;  // released after the lock
      s->mu.lock();
      const size_t i = FindField(s, name.S(), hint);
      if (i < s->Layout()->names.size()) {
        old = Value::ExchangeWhole(&s->ValueAt(i), std::move(sp[-1]));
        s->mu.unlock();
        return Drop(sp, 2);
      }
      s->mu.unlock();
    }
    if (HostErr e = setField(x, name.S(), std::move(sp[-1]))) return Fail(vm, std::move(e));
    return Drop(sp, 2);
  }

  [[gnu::noinline]] static void WrapResult(Value* sp) {
    Value& v = sp[-1];
    if (v.IsStruct() && v.AsStruct()->TypeName() == "Error") {
      v = runtime::Err(std::move(v));
    } else if (!v.IsResult()) {
      v = runtime::Ok(std::move(v));
    }
  }

  // `loop_only`: the iterator made for a list goes to a local that only the loop's steps
  // read (code.h).
  [[gnu::noinline]] static Value* IterNew(VM& vm, Value* sp, bool loop_only) {
    runtime::Ref<runtime::IterObj> it;
    std::string err;
    if (sp[-1].IsList()) {
      runtime::ListObj* list = sp[-1].AsList();
      std::vector<Value> items;
      if (list->RefCount() == 1) {
        // Only this stack slot holds the list (as for `range(n)`), so nobody can see it
        // change: the iterator takes its items instead of a copy.
        std::lock_guard<runtime::SpinLock> g(list->mu);
        items.swap(list->items);
      } else {
        items = list->Snapshot();
      }
      // The iterator is new, so its first reference needs no atomic operation.
      Put(sp[-1], Value::FromNewObject(runtime::Kind::Iter,
                                       new runtime::SliceIter(std::move(items), loop_only)));
      return sp;
    }
    if (sp[-1].IsIter() && sp[-1].Obj() != nullptr && sp[-1].Obj()->AsIterator() != nullptr) {
      return sp;  // already the iterator the loop walks
    }
    if (!runtime::AsIter(sp[-1], &it, &err)) return Fail(vm, MakeError(err));
    sp[-1] = runtime::MakeIter(std::move(it));
    return sp;
  }

  // Replaces the iterator on top by its next item (returning sp), or pops it at the end
  // (returning sp - 1).
  [[gnu::noinline]] static Value* IterNext(VM& vm, Value* sp) {
    const Value iter = std::move(sp[-1]);
    runtime::Ref<runtime::IterObj> it;
    std::string err;
    if (!runtime::AsIter(iter, &it, &err)) return Fail(vm, MakeError(err));
    Value x;
    if (!it->Next(&x)) return sp - 1;
    new (&sp[-1]) Value(std::move(x));
    return sp;
  }

  // The next item of the iterator in `iter` into *dst: 1, or 0 at the end, or -1.
  [[gnu::noinline]] static int ForNext(VM& vm, const Value& iter, Value* dst) {
    runtime::IterObj* it =
        iter.IsIter() && iter.Obj() != nullptr ? iter.Obj()->AsIterator() : nullptr;
    runtime::Ref<runtime::IterObj> made;
    if (it == nullptr) {
      std::string err;
      if (!runtime::AsIter(iter, &made, &err)) {
        vm.pending_ = MakeError(err);
        return -1;
      }
      it = made.get();
    }
    Value x;
    if (!it->Next(&x)) return 0;
    Put(*dst, std::move(x));
    return 1;
  }

  // The text of the value on top, over the placeholder below it, as "" + x makes it.
  [[gnu::noinline]] static Value* Text(VM& vm, Value* sp) {
    Value& x = sp[-1];
    if (!x.IsStr()) {
      char digits[24];
      std::string_view t;
      Value s;
      if (TextOf(x, digits, sizeof digits, &t)) {
        s = runtime::AsciiStr(t);  // an int's digits
      } else {
        Outcome r = concatText(runtime::Str(""), x);
        if (!r.ok()) return Fail(vm, std::move(r.err));
        s = std::move(r.value);
      }
      Put(x, std::move(s));
    }
    Put(sp[-2], std::move(x));
    return sp - 1;
  }

  // ConcatN of n values that are all strs and ints (as in most f-strings): their texts
  // copied once into a str made at its final size. Null, with the stack untouched, for
  // other values.
  static Value* ConcatTexts(Value* sp, size_t n) {
    constexpr size_t kMaxParts = 16;
    if (n < 2 || n > kMaxParts) return nullptr;
    const Value* first = sp - n;
    std::string_view parts[kMaxParts];
    char digits[kMaxParts][24];
    size_t total = 0;
    bool ascii = true;
    for (size_t k = 0; k < n; ++k) {
      const Value& x = first[k];
      if (x.IsStr()) {
        ascii = ascii && x.AsStrObj()->ascii();
      } else if (!x.IsInt()) {
        return nullptr;
      }
      TextOf(x, digits[k], sizeof digits[k], &parts[k]);
      total += parts[k].size();
    }
    char* at;
    runtime::StrObj* made = runtime::StrObj::NewUnfilled(total, &at);
    Value text = Value::FromNewObject(runtime::Kind::Str, made);
    for (size_t k = 0; k < n; ++k) at = runtime::PutBytes(at, parts[k]);
    // Digits are ASCII.
    if (ascii) {
      made->SealAscii();
    } else {
      made->Seal();
    }
    sp = Drop(sp, n - 1);
    Put(sp[-1], std::move(text));
    return sp;
  }

  // The n values on top joined as CONCAT joins two, left to right, into one text built
  // once; a pair CONCAT cannot show as text is joined by it instead.
  [[gnu::noinline]] static Value* ConcatN(VM& vm, Value* sp, size_t n) {
    Value* first = sp - n;
    if (Value* done = ConcatTexts(sp, n)) return done;
    Value acc = std::move(first[0]);
    std::string buf;
    bool inBuf = false;
    char digits[24];
    std::string_view t;
    for (size_t k = 1; k < n; ++k) {
      const Value& x = first[k];
      if (!inBuf && TextOf(acc, digits, sizeof digits, &t)) {
        if (x.IsStr() || x.IsInt()) {
          buf.assign(t);
          inBuf = true;
        }
      }
      if (inBuf && TextOf(x, digits, sizeof digits, &t)) {
        buf.append(t);
        continue;
      }
      if (inBuf) {
        acc = runtime::Str(buf);
        inBuf = false;
      }
      Outcome r = concatText(acc, x);
      if (!r.ok()) {
        first[0] = std::move(acc);
        return Fail(vm, std::move(r.err));
      }
      acc = std::move(r.value);
    }
    if (inBuf) acc = runtime::Str(buf);
    sp = Drop(sp, n - 1);
    sp[-1] = std::move(acc);
    return sp;
  }

  [[gnu::noinline]] static Value* Concat(VM& vm, Value* sp) {
    const Value& a = sp[-2];
    const Value& b = sp[-1];
    Value s;
    char digits_a[24], digits_b[24], joined[256];
    std::string_view x, y;
    if (TextOf(a, digits_a, sizeof digits_a, &x) && TextOf(b, digits_b, sizeof digits_b, &y) &&
        x.size() + y.size() <= sizeof joined) {
      std::memcpy(joined, x.data(), x.size());
      std::memcpy(joined + x.size(), y.data(), y.size());
      s = runtime::Str(std::string_view(joined, x.size() + y.size()));
    } else {
      Outcome r = concatText(a, b);
      if (!r.ok()) return Fail(vm, std::move(r.err));
      s = std::move(r.value);
    }
    sp = Drop(sp, 1);
    sp[-1] = std::move(s);
    return sp;
  }
};

Outcome VM::Exec() {
  static const void* const kJump[] = {
#define VORN_FAST_LABEL(name) &&L_##name,
      VORN_FAST_BASE(VORN_FAST_LABEL)
#undef VORN_FAST_LABEL
#define VORN_FAST_LABEL_ARITH(op, src) \
  &&L_##op##_##src, &&L_##op##_##src##_ST, &&L_##op##_##src##_RET,
          VORN_FAST_ARITH(VORN_FAST_LABEL_ARITH)
#undef VORN_FAST_LABEL_ARITH
#define VORN_FAST_LABEL_CMP(op, src) &&L_##op##_##src, &&L_##op##_##src##_JF,
              VORN_FAST_CMP(VORN_FAST_LABEL_CMP)
#undef VORN_FAST_LABEL_CMP
#define VORN_FAST_LABEL_STEP(op, src) &&L_STEP_##op##_##src,
                  VORN_FAST_STEP(VORN_FAST_LABEL_STEP)
#undef VORN_FAST_LABEL_STEP
#define VORN_FAST_LABEL_ARITH_F(op, src) \
  &&L_##op##_##src##_F, &&L_##op##_##src##_ST_F, &&L_##op##_##src##_RET_F,
                      VORN_FAST_ARITH(VORN_FAST_LABEL_ARITH_F)
#undef VORN_FAST_LABEL_ARITH_F
  };
  static_assert(sizeof(kJump) / sizeof(kJump[0]) == kNumFastOps);

  // The current frame is frames_.back(); these are its hot parts.
  Value* sp;            // one past the top value
  Value* locals;        // the frame's slots
  const Inst* pc;       // the instruction running
  size_t call_n;        // the argument count of the call being made

#define LOAD_FRAME()                       \
  do {                                     \
    const Frame& frame_ = frames_.back();  \
    locals = stack_.data() + frame_.slots; \
    pc = frame_.pc;                        \
  } while (0)
#define SYNC() (sp_ = static_cast<size_t>(sp - stack_.data()))
// MapObj::Hash of an instruction's constant b, a str.
#define ConstHash(in)                                    \
  (frames_.back().code->const_hashes[static_cast<size_t>( \
      &Near<const Value>(in, (in)->b) - frames_.back().code->consts.data())])
#define DISPATCH() goto* kJump[OpOf(pc)]
// A safepoint: the context check, then the dispatch.
#define CHECK_DISPATCH()                  \
  do {                                    \
    if (env_->ContextDone()) [[unlikely]] \
      goto cancelled;                     \
    DISPATCH();                           \
  } while (0)
// A safepoint where nothing outside the loop ran since the last one (a backward jump, a
// script frame entered, a counted loop's step): a real check every kPollEvery of them.
#define POLL_DISPATCH()                  \
  do {                                   \
    if (--poll_ == 0) [[unlikely]]       \
      goto poll;                         \
    DISPATCH();                          \
  } while (0)
#define NEXT()  \
  do {          \
    ++pc;       \
    DISPATCH(); \
  } while (0)
#define JUMP_BY(off)                                \
  do {                                              \
    const int32_t off_ = static_cast<int32_t>(off); \
    pc += off_;                                     \
    if (off_ <= 0) POLL_DISPATCH();                 \
    DISPATCH();                                     \
  } while (0)
// Runs an out-of-line body that returns the new stack top, or null on failure.
#define CHECKED(call)                  \
  do {                                 \
    Value* next_ = (call);             \
    if (next_ == nullptr) [[unlikely]] \
      goto fail;                       \
    sp = next_;                        \
  } while (0)

  {
    // Room for the first frame's deepest working stack; deeper frames reserve theirs
    // when they are entered.
    const Frame& first = frames_.back();
    if (first.slots + first.code->frame_size > stack_.size()) {
      Reserve(first.slots + first.code->frame_size - sp_);
    }
  }
  sp = stack_.data() + sp_;
  LOAD_FRAME();
  CHECK_DISPATCH();

poll:
  poll_ = kPollEvery;
  CHECK_DISPATCH();

cancelled:
  SYNC();
  return Outcome(MakeError(env_->ContextErr()));

fail:
  frames_.back().ip = pc->ip;
  SYNC();
  return Outcome(WrapErr(std::exchange(pending_, nullptr)));

  // ---- Loads and stores ----

L_CONST:
  new (sp++) Value(Near<const Value>(pc, pc->b));
  NEXT();

L_PLACEHOLDER:
  new (sp++) Value();
  NEXT();

L_LOCAL:
  new (sp++) Value(LocalA(locals, pc));
  NEXT();

L_LOCAL2:
  new (sp++) Value(LocalA(locals, pc));
  new (sp++) Value(LocalAt(locals, pc->b));
  NEXT();

L_LOCAL_CALLEE : {
  // The slot keeps the function alive until the call returns: nothing stores into it
  // before the call (the decoder made sure), and nothing can during it.
  const Value& f = LocalA(locals, pc);
  if (f.IsFn() || f.IsBuiltin()) {
    new (sp++) Value(Value::Borrowed(f.Obj(), f.IsBuiltin()));
  } else {
    new (sp++) Value(f);
  }
  if (pc->b != 0) new (sp++) Value();
  NEXT();
}

L_STORE:
  --sp;
  Put(LocalA(locals, pc), std::move(*sp));
  NEXT();

L_GLOBAL : {
  // The machine's entry for the site, which machines make only for sites bound to their
  // own Env, answers while its cell keeps the version it was read at.
  GlobalSite& site = Near<GlobalSite>(pc, pc->c);
  if (cached_data_ != nullptr) {
    const CachedGlobal& e = cached_data_[site.id & (ExecOps::kCachedSites - 1)];
    if (e.site == site.id && e.version == e.cell->version.load(std::memory_order_acquire)) {
      if ((pc->a & 1) != 0) {
        if (e.lent.kind() == runtime::Kind::Reserved) {
          Value::CopyInto(sp++, e.lent);
        } else {
          Value::CopyInto(sp++, e.value);
        }
        if ((pc->a & 2) != 0) new (sp++) Value();
        NEXT();
      }
      // `pkg.member`: a map read only for the field that follows is not pushed at all;
      // the machine's cache keeps it alive meanwhile. A member that is only called is
      // lent from the machine's memo while the map keeps its version, else the field
      // site's hint answers.
      if (OpOf(&pc[1]) == F_GET_FIELD_K && e.value.IsMap()) {
        const FieldHint* hint = &Near<FieldHint>(&pc[1], pc[1].c);
        if (pc->a == 4 && !members_.empty()) {
          const MemberMemo& m = members_[ExecOps::MemoIndex(hint)];
          if (m.site == hint && m.map.Obj() == e.value.Obj() &&
              m.version == e.value.AsMap()->Version()) {
            new (sp++) Value(Value::Borrowed(m.member.Obj(), m.member.IsBuiltin()));
            pc += 2;
            DISPATCH();
          }
        }
        if (pc->a == 4 ? ExecOps::MemberCallee(*this, e.value, hint, sp)
                       : ExecOps::MapFieldAtHint(e.value.AsMap(), *hint, sp)) {
          ++sp;
          pc += 2;
          DISPATCH();
        }
      }
      Value::CopyInto(sp++, e.value);
      NEXT();
    }
  }
  CHECKED(ExecOps::Global(*this, sp, Near<const Value>(pc, pc->b), &site, (pc->a & 1) != 0));
  if ((pc->a & 2) != 0) new (sp++) Value();
  NEXT();
}

L_LOAD_GLOBAL:
  CHECKED(ExecOps::LoadGlobal(*this, sp));
  NEXT();

L_STORE_GLOBAL_K:
  sp = ExecOps::StoreGlobalK(*this, sp, Near<const Value>(pc, pc->b), &Near<GlobalSite>(pc, pc->c));
  NEXT();

L_STORE_GLOBAL:
  sp = ExecOps::StoreGlobal(*this, sp);
  NEXT();

L_POP:
  Clear(*--sp);
  NEXT();

  // ---- Operators ----

L_NEG:
  if (sp[-1].IsInt()) {
    new (&sp[-1]) Value(runtime::Int(negInt(sp[-1].I())));
  } else if (sp[-1].IsFloat()) {
    new (&sp[-1]) Value(runtime::Float(-sp[-1].F()));
  } else {
    CHECKED(ExecOps::Neg(*this, sp));
  }
  NEXT();

L_NOT:
  Put(sp[-1], runtime::Bool(!sp[-1].IsTruthy()));
  NEXT();

L_NULL_COALESCE:
  if (sp[-2].IsNull()) Put(sp[-2], std::move(sp[-1]));
  Clear(*--sp);
  NEXT();

#define SRC_SS_A sp[-2]
#define SRC_SS_B sp[-1]
#define SRC_SS_N 2
#define SRC_SL_A sp[-1]
#define SRC_SL_B LocalAt(locals, pc->b)
#define SRC_SL_N 1
#define SRC_SK_A sp[-1]
#define SRC_SK_B Near<const Value>(pc, pc->b)
#define SRC_SK_N 1
#define SRC_LL_A LocalA(locals, pc)
#define SRC_LL_B LocalAt(locals, pc->b)
#define SRC_LL_N 0
#define SRC_LK_A LocalA(locals, pc)
#define SRC_LK_B Near<const Value>(pc, pc->b)
#define SRC_LK_N 0
#define DEST_PUSH_INT(x) new (sp++) Value(runtime::Int(x))
#define DEST_PUSH_FLOAT(x) new (sp++) Value(runtime::Float(x))
#define DEST_ST_INT(x) PutInt(LocalAt(locals, pc->c), x)
#define DEST_ST_FLOAT(x) PutFloat(LocalAt(locals, pc->c), x)
#define DEST_PUSH_MOVE(v) new (sp++) Value(v)
#define DEST_RET_INT(x) RETURN_WITH_AT(runtime::Int(x), pc->c)
#define DEST_RET_FLOAT(x) RETURN_WITH_AT(runtime::Float(x), pc->c)
#define DEST_RET_MOVE(v) RETURN_WITH_AT(v, pc->c)
  // A frame returns with its result in the slot below its locals, which held the callee
  // (a function held or lent), unless it has deferred calls to run first, which see the
  // position `at`; the callee is released once the result, which may come from its code,
  // is in place.
#define RETURN_WITH_AT(result, at)                                     \
  do {                                                                 \
    if (frames_.back().defers) [[unlikely]] {                          \
      new (&ret_) Value(result);                                       \
      frames_.back().ip = (at);                                        \
      goto leave_deferred;                                             \
    }                                                                  \
    Value* const base_ = locals - 1;                                   \
    runtime::Object* callee_ = base_->IsFn() ? base_->Obj() : nullptr; \
    new (base_) Value(result);                                         \
    if (callee_ != nullptr) callee_->Release();                        \
    goto leave;                                                        \
  } while (0)
#define DEST_ST_MOVE(v) Put(LocalAt(locals, pc->c), v)

// On the fast paths the operands taken from the stack are numbers, which hold no
// object, so they are dropped by moving the top down. An instruction that finds two
// floats becomes its float-first twin (`QUICK`), unless it runs as the fallback of
// another instruction (a step whose local holds no int).
#define VORN_ARITH_INT(OP, SRC, DEST, LIKELY)                                         \
  if (SRC_##SRC##_A.IsInt() && SRC_##SRC##_B.IsInt() &&                               \
      IntArith<compile::OP_##OP>(SRC_##SRC##_B.I())) LIKELY {                         \
    const int64_t r_ = IntOp<compile::OP_##OP>(SRC_##SRC##_A.I(), SRC_##SRC##_B.I()); \
    sp -= SRC_##SRC##_N;                                                              \
    DEST##_INT(r_);                                                                   \
    NEXT();                                                                           \
  }
#define VORN_ARITH_FLOAT(OP, SRC, DEST, LIKELY, QUICK)                                 \
  if (SRC_##SRC##_A.IsFloat() && SRC_##SRC##_B.IsFloat() &&                            \
      FloatArith<compile::OP_##OP>(SRC_##SRC##_B.F())) LIKELY {                        \
    const double r_ = FloatOp<compile::OP_##OP>(SRC_##SRC##_A.F(), SRC_##SRC##_B.F()); \
    QUICK;                                                                             \
    sp -= SRC_##SRC##_N;                                                               \
    DEST##_FLOAT(r_);                                                                  \
    NEXT();                                                                            \
  }
#define VORN_ARITH_ANY(OP, SRC, DEST)                                               \
  if (!ExecOps::Arith(*this, compile::OP_##OP, SRC_##SRC##_A, SRC_##SRC##_B)) {     \
    goto fail;                                                                      \
  }                                                                                 \
  sp = ExecOps::Drop(sp, SRC_##SRC##_N);                                            \
  DEST##_MOVE(std::move(scratch_));                                                 \
  NEXT();
#define VORN_QUICKEN(name)                                                     \
  if (OpOf(pc) == F_##name) {                                                  \
    __atomic_store_n(&const_cast<Inst*>(pc)->op, uint16_t{F_##name##_F},       \
                     __ATOMIC_RELAXED);                                        \
  }
#define VORN_ARITH_HANDLER(OP, SRC, DEST, SUFFIX)                            \
  L_##OP##_##SRC##SUFFIX : {                                                  \
    VORN_ARITH_INT(OP, SRC, DEST, [[likely]])                                 \
    VORN_ARITH_FLOAT(OP, SRC, DEST, , VORN_QUICKEN(OP##_##SRC##SUFFIX))       \
    VORN_ARITH_ANY(OP, SRC, DEST)                                             \
  }                                                                           \
  L_##OP##_##SRC##SUFFIX##_F : {                                              \
    VORN_ARITH_FLOAT(OP, SRC, DEST, [[likely]], (void)0)                      \
    VORN_ARITH_INT(OP, SRC, DEST, )                                           \
    VORN_ARITH_ANY(OP, SRC, DEST)                                             \
  }
#define VORN_ARITH_HANDLERS(OP, SRC)                   \
  VORN_ARITH_HANDLER(OP, SRC, DEST_PUSH, )             \
  VORN_ARITH_HANDLER(OP, SRC, DEST_ST, _ST)            \
  VORN_ARITH_HANDLER(OP, SRC, DEST_RET, _RET)
  VORN_FAST_ARITH(VORN_ARITH_HANDLERS)
#undef VORN_ARITH_HANDLERS
#undef VORN_ARITH_HANDLER
#undef VORN_QUICKEN
#undef VORN_ARITH_ANY
#undef VORN_ARITH_FLOAT
#undef VORN_ARITH_INT

// Leaves the comparison's truth in `cmp`.
#define VORN_CMP(OP, SRC)                                                                   \
  if (SRC_##SRC##_A.IsInt() && SRC_##SRC##_B.IsInt()) {                                     \
    cmp = IntCmp<compile::OP_##OP>(SRC_##SRC##_A.I(), SRC_##SRC##_B.I());                   \
    sp -= SRC_##SRC##_N;                                                                    \
  } else if (SRC_##SRC##_A.IsFloat() && SRC_##SRC##_B.IsFloat()) {                          \
    cmp = FloatCmp<compile::OP_##OP>(SRC_##SRC##_A.F(), SRC_##SRC##_B.F());                 \
    sp -= SRC_##SRC##_N;                                                                    \
  } else if (KindsNeverEqual<compile::OP_##OP>(SRC_##SRC##_A, SRC_##SRC##_B)) {             \
    cmp = compile::OP_##OP == compile::OP_NEQ;                                              \
    sp = ExecOps::Drop(sp, SRC_##SRC##_N);                                                  \
  } else {                                                                                  \
    const int r_ = ExecOps::Compare(*this, compile::OP_##OP, SRC_##SRC##_A, SRC_##SRC##_B); \
    if (r_ < 0) goto fail;                                                                  \
    cmp = r_ != 0;                                                                          \
    sp = ExecOps::Drop(sp, SRC_##SRC##_N);                                                  \
  }
#define VORN_CMP_HANDLERS(OP, SRC)                                         \
  L_##OP##_##SRC : VORN_CMP(OP, SRC) new (sp++) Value(runtime::Bool(cmp)); \
  NEXT();                                                                  \
  L_##OP##_##SRC##_JF : VORN_CMP(OP, SRC) if (!cmp) JUMP_BY(pc->c);        \
  NEXT();
  {
    bool cmp;
    VORN_FAST_CMP(VORN_CMP_HANDLERS)
  }
#undef VORN_CMP_HANDLERS
#undef VORN_CMP

// A local stepped by an int constant, then the compare-and-branch of that local after it,
// inline while both see ints; otherwise the step and the compare run as they are.
#define VORN_STEP_HANDLER(OP, SRC)                                 \
  L_STEP_##OP##_##SRC : {                                           \
    Value& x_ = LocalA(locals, pc);                                      \
    if (!x_.IsInt()) goto L_ADD_LK_ST;                              \
    const int64_t v_ = addInt(x_.I(), Near<const Value>(pc, pc->b).I());           \
    new (&x_) Value(runtime::Int(v_));                              \
    ++pc;                                                           \
    if (SRC_##SRC##_B.IsInt()) {                                    \
      if (!IntCmp<compile::OP_##OP>(v_, SRC_##SRC##_B.I())) {       \
        JUMP_BY(pc->c);                                             \
      }                                                             \
      NEXT();                                                       \
    }                                                               \
    DISPATCH();                                                     \
  }
  VORN_FAST_STEP(VORN_STEP_HANDLER)
#undef VORN_STEP_HANDLER

  // ---- Jumps ----

L_JUMP:
  JUMP_BY(pc->b);

L_JUMP_IF_FALSE:
  if (!Truthy(sp[-1])) JUMP_BY(pc->b);
  NEXT();

L_JUMP_IF_TRUE:
  if (Truthy(sp[-1])) JUMP_BY(pc->b);
  NEXT();

L_JUMP_IF_FALSE_POP:
  if (!Truthy(sp[-1])) {
    Clear(*--sp);
    JUMP_BY(pc->b);
  }
  Clear(*--sp);
  NEXT();

L_JUMP_IF_TRUE_POP:
  if (Truthy(sp[-1])) {
    Clear(*--sp);
    JUMP_BY(pc->b);
  }
  Clear(*--sp);
  NEXT();

  // ---- Calls and returns ----

L_CALL_LOCAL1:
  // len or pop of a local list, str or map reads it in place, without a reference, and
  // so does math.sqrt of a local float.
  if (const runtime::BuiltinObj* b = ExecOps::InlineCallee(sp[-1]); b != nullptr) {
    if (b->inline_op == runtime::BuiltinObj::Inline::kSqrt && LocalA(locals, pc).IsFloat()) {
      Put(sp[-1], runtime::Float(runtime::SqrtOf(LocalA(locals, pc).F())));
      NEXT();
    }
    if (ExecOps::CallInlineOnLocal(b, LocalA(locals, pc), &sp[-1])) NEXT();
  }
  new (sp++) Value(LocalA(locals, pc));
  call_n = 1;
  goto call;

L_CALL_LA : {
  // b: 1 as for CALL, plus 2 when the next instruction is a POP of the result.
  Value* const c = sp - pc->a - 1;
  if ((pc->b & 2) != 0 && pc->a == 2 && LocalAt(locals, pc->c).IsList()) {
    // push(list, x) of a local list whose result is dropped: nothing else to hold.
    if (const runtime::BuiltinObj* b = ExecOps::InlineCallee(*c);
        b != nullptr && b->inline_op == runtime::BuiltinObj::Inline::kPush &&
        LocalAt(locals, pc->c).AsList()->PushBelow(&sp[-1], runtime::kMaxListItems)) {
      sp = ExecOps::Drop(sp, 3);
      pc += 2;
      POLL_DISPATCH();
    }
  }
  Put(c[1], Value(LocalAt(locals, pc->c)));
  call_n = pc->a;
  goto call;
}

L_CALL:
  call_n = pc->a;
call : {
  const size_t n = call_n;
  Value* c = sp - n - 1;
  // A fast frame's place derives from its resume point while it waits on another fast
  // frame; calls out set it (FrameLocOf).
  frames_.back().pc = pc + 1;
  // A callee lent by GLOBAL or LOCAL_CALLEE is a Reserved value; its holder keeps it alive.
  runtime::FuncObj* fn = nullptr;
  if (c->kind() == runtime::Kind::Reserved) {
    if (!c->BorrowsBuiltin()) fn = static_cast<runtime::FuncObj*>(c->BorrowedObj());
  } else if (c->IsFn()) {
    fn = c->AsFunc();
  }
  if (fn != nullptr) {
    const Code* code = ExecOps::FastCode(fn, env_);
    constexpr int32_t kCaptures = runtime::FuncObj::kCaptures;
    const int32_t plain = fn->plain_args.load(std::memory_order_relaxed);
    // The count for which the arguments complete the slots as they lie is the arity
    // itself; any other count must reach the arity (a negative one takes any).
    if (code != nullptr && thread_frames_ < kMaxFrames &&
        ((static_cast<int32_t>(n) | kCaptures) == (plain | kCaptures) ||
         static_cast<int>(n) >= fn->arity)) {
      if (reinterpret_cast<char*>(c) + code->frame_bytes >
          reinterpret_cast<char*>(stack_.data() + stack_.size())) [[unlikely]] {
        const size_t base = static_cast<size_t>(c - stack_.data());
        SYNC();
        Reserve(base + 1 + code->frame_size - sp_);
        sp = stack_.data() + sp_;
        c = stack_.data() + base;
      }
      Value* const slots = c + 1;
      Value* const end = reinterpret_cast<Value*>(reinterpret_cast<char*>(slots) + code->nlocs_bytes);
      if (static_cast<int32_t>(n) == plain) [[likely]] {
        // The arguments are the parameters, in place; the other locals start null.
        for (Value* p = sp; p < end; ++p) new (p) Value();
      } else if ((static_cast<int32_t>(n) | kCaptures) == plain) {
        // The captured values follow the parameters.
        for (Value* p = sp; p < end; ++p) new (p) Value();
        const std::vector<Value>& up = fn->upvalues;
        for (size_t j = 0; j < up.size(); ++j) new (&sp[j]) Value(up[j]);
      } else {
        ExecOps::FillSlots(fn, slots, n, code->nlocs);
      }
      frames_.emplace_back(fn, static_cast<size_t>(slots - stack_.data()), code,
                           code->insts.data());
      ++thread_frames_;
      sp = end;
      // The new frame's hot parts, as LOAD_FRAME would read them back.
      locals = slots;
      pc = code->insts.data();
      POLL_DISPATCH();
    }
  }
  frames_.back().ip = pc->ip;
  if (const runtime::BuiltinObj* b = ExecOps::BuiltinAt(*c);
      b != nullptr && b->Callable() && thread_frames_ < kMaxFrames) {
    if (b->inline_op != runtime::BuiltinObj::Inline::kNone) {
      if (Value* top = ExecOps::CallInline(b, c, n)) {
        sp = top;
        NEXT();
      }
    }
    if ((pc->b & 1) != 0 && runtime::prelude::IsRange(b)) {
      if ((pc->b & 4) != 0) {
        // The ITER_NEW and STORE that follow are done here.
        CHECKED(ExecOps::RangeInto(*this, c, n, &LocalA(locals, &pc[2]), (pc->b & 8) != 0));
        pc += 3;
        CHECK_DISPATCH();
      }
      CHECKED(ExecOps::RangeIterator(*this, c, n));
    } else {
      CHECKED(ExecOps::CallBuiltin(*this, b, c, n));
    }
    ++pc;
    CHECK_DISPATCH();
  }
  // Everything else (another Env, coverage, arity and depth errors, values that cannot
  // be called) takes the general path, with a callee of its own.
  if (c->kind() == runtime::Kind::Reserved) {
    new (c) Value(Value::FromObject(
        c->BorrowsBuiltin() ? runtime::Kind::Builtin : runtime::Kind::Fn, c->BorrowedObj()));
  }
  SYNC();
  switch (ExecOps::Call(*this, c, n)) {
    case -1:
      goto fail;
    case 0:
      sp = stack_.data() + sp_;
      locals = stack_.data() + frames_.back().slots;
      ++pc;
      CHECK_DISPATCH();
    case 1:
      sp = stack_.data() + sp_;
      LOAD_FRAME();
      CHECK_DISPATCH();
    default:
      ExecOps::OwnLentCallees(*this);
      return Run<false>();
  }
}

#define RETURN_WITH(result) RETURN_WITH_AT(result, pc->ip)

L_RETURN:
  --sp;
  RETURN_WITH(std::move(*sp));

L_RETURN_UNIT:
  RETURN_WITH(runtime::Unit());

L_RETURN_LOCAL:
  // The slot is cut away with the frame, and nothing can read it in between.
  RETURN_WITH(std::move(LocalA(locals, pc)));

L_RETURN_CONST:
  RETURN_WITH(Near<const Value>(pc, pc->b));

L_END:
  RETURN_WITH(runtime::Unit());

#undef RETURN_WITH
#undef RETURN_WITH_AT

// The result is in ret_.
leave_with_result:
  if (!frames_.back().defers) {
    Value* const base_ = locals - 1;
    runtime::Object* callee_ = base_->IsFn() ? base_->Obj() : nullptr;
    new (base_) Value(std::move(ret_));
    if (callee_ != nullptr) callee_->Release();
    goto leave;
  }
  frames_.back().ip = pc->ip;
// The result is in ret_ and the frame's ip set.
leave_deferred:
  SYNC();
  switch (ExecOps::LeaveWithDefers(*this)) {
    case -1:
      goto fail;
    case 1:
      return Outcome(std::exchange(scratch_, Value()));
    default:
      sp = stack_.data() + sp_;
      LOAD_FRAME();
      CHECK_DISPATCH();
  }

// The result is in the callee's slot; the frame's values above it go. The call that made
// the frame checked the context; the caller goes on without a check of its own.
leave:
  // Values that hold no object may stay above the top.
  while (sp > locals) {
    --sp;
    if (sp->kind() > runtime::Kind::Float) Clear(*sp);
  }
  --sp;
  frames_.PopWithoutDefers();
  --thread_frames_;
  if (frames_.empty()) {
    new (&ret_) Value(std::move(*sp));
    SYNC();
    return Outcome(std::exchange(ret_, Value()));
  }
  ++sp;
  LOAD_FRAME();
  DISPATCH();

L_DEFER:
  sp = ExecOps::Defer(*this, sp, pc->a);
  NEXT();

L_TRY_Q:
  CHECKED(ExecOps::TryQ(*this, sp, pc));
  // An Err leaves the frame with ret_, which is null only while no frame is being left.
  if (!ret_.IsNull()) goto leave_with_result;
  NEXT();

  // ---- Literals ----

L_MAKE_LIST:
  sp = ExecOps::MakeList(sp, pc->a);
  NEXT();

L_MAKE_MAP:
  sp = ExecOps::MakeMap(sp, pc->a);
  NEXT();

L_MAKE_MAP_K:
  sp = ExecOps::MakeMapK(sp, pc->a, frames_.back().code->literal_keys[pc->c]);
  NEXT();

L_MAKE_STRUCT_K:
  sp = ExecOps::MakeStructK(
      sp, pc->a, frames_.back().code->structs[pc->c].shape.load(std::memory_order_relaxed));
  NEXT();

L_MAKE_STRUCT_KC:
  sp = ExecOps::MakeStructKC(sp,
                             frames_.back().code->structs[pc->c].shape.load(std::memory_order_relaxed));
  NEXT();

L_MAKE_STRUCT:
  sp = ExecOps::MakeStruct(sp, pc->a, &frames_.back().code->structs[pc->c]);
  NEXT();

L_CLOSE:
  CHECKED(ExecOps::Close(*this, sp, pc->a));
  NEXT();

  // ---- Indexing and members ----

L_GET_INDEX:
  if (sp[-2].IsList() && sp[-1].IsInt()) {
    runtime::ListObj* list = sp[-2].AsList();
    const int64_t i = sp[-1].I();
    list->mu.lock();
    if (i >= 0 && static_cast<uint64_t>(i) < list->items.size()) {
      // The item goes just above the top, then down over the list.
      new (sp) Value(list->items[static_cast<size_t>(i)]);
      list->mu.unlock();
      --sp;
      Clear(sp[-1]);
      new (&sp[-1]) Value(std::move(sp[1]));
      NEXT();
    }
    list->mu.unlock();
  }
  CHECKED(ExecOps::GetIndex(*this, sp));
  NEXT();

L_GET_INDEX_L : {
  // The list is read where it lies in its local, without a reference of its own.
  const Value& x = LocalA(locals, pc);
  const Value& k = pc->c != 0 ? Near<const Value>(pc, pc->b) : LocalAt(locals, pc->b);
  if (x.IsList() && k.IsInt()) {
    runtime::ListObj* list = x.AsList();
    const int64_t i = k.I();
    list->mu.lock();
    if (i >= 0 && static_cast<uint64_t>(i) < list->items.size()) {
      new (sp++) Value(list->items[static_cast<size_t>(i)]);
      list->mu.unlock();
      NEXT();
    }
    list->mu.unlock();
  }
  new (sp++) Value(x);
  new (sp++) Value(k);
  CHECKED(ExecOps::GetIndex(*this, sp));
  NEXT();
}

L_SET_INDEX:
  CHECKED(ExecOps::SetIndex(*this, sp));
  NEXT();

L_GET_FIELD:
  CHECKED(ExecOps::GetField(*this, sp));
  NEXT();

L_GET_FIELD_K:
  if (sp[-1].IsMap() &&
      ExecOps::MapFieldAtHint(sp[-1].AsMap(), Near<FieldHint>(pc, pc->c), sp)) {
    Clear(sp[-1]);
    new (&sp[-1]) Value(std::move(*sp));
    NEXT();
  }
  if (sp[-1].IsStruct()) {
    const runtime::StructObj* s = sp[-1].AsStruct();
    size_t i;
    if (ExecOps::ReadPlainField(s, Near<FieldHint>(pc, pc->c), sp)) {
      Clear(sp[-1]);
      new (&sp[-1]) Value(std::move(*sp));
      NEXT();
    }
    s->mu.lock();
    if (ExecOps::InFirstLayout(s, Near<FieldHint>(pc, pc->c), &i)) {
      // The value goes just above the top, then down over the struct.
      new (sp) Value(Value::LoadWhole(&s->ValueAt(i)));
      s->mu.unlock();
      Clear(sp[-1]);
      new (&sp[-1]) Value(std::move(*sp));
      NEXT();
    }
    s->mu.unlock();
  }
  CHECKED(ExecOps::GetFieldOf(*this, sp, sp[-1], Near<const Value>(pc, pc->b),
                              ConstHash(pc),
                              &Near<FieldHint>(pc, pc->c), false));
  NEXT();

L_GET_FIELD_LK:
  // A struct in the site's first layout (never a Secret: see FindField) answers at its
  // slot, without the lock for a plain value.
  if (LocalA(locals, pc).IsStruct()) [[likely]] {
    const runtime::StructObj* s = LocalA(locals, pc).AsStruct();
    size_t i;
    if (ExecOps::ReadPlainField(s, Near<FieldHint>(pc, pc->c), sp)) [[likely]] {
      ++sp;
      NEXT();
    }
    s->mu.lock();
    if (ExecOps::InFirstLayout(s, Near<FieldHint>(pc, pc->c), &i)) {
      new (sp++) Value(Value::LoadWhole(&s->ValueAt(i)));
      s->mu.unlock();
      NEXT();
    }
    s->mu.unlock();
  } else if (LocalA(locals, pc).IsMap() &&
             ExecOps::MapFieldAtHint(LocalA(locals, pc).AsMap(), Near<FieldHint>(pc, pc->c), sp)) {
    ++sp;
    NEXT();
  }
  CHECKED(ExecOps::GetFieldOf(*this, sp, LocalA(locals, pc), Near<const Value>(pc, pc->b),
                              ConstHash(pc),
                              &Near<FieldHint>(pc, pc->c), true));
  NEXT();

L_FIELD_IS_NULL:
L_FIELD_NOT_NULL : {
  // Only the field's kind matters: it is looked at without the lock where the struct
  // allows it, else under the lock, and never copied.
  bool isNull;
  if (LocalA(locals, pc).IsStruct()) {
    const runtime::StructObj* s = LocalA(locals, pc).AsStruct();
    const FieldHint& hint = Near<FieldHint>(pc, pc->c);
    runtime::Kind kind;
    size_t i;
    if (ExecOps::PeekFieldKind(s, hint, &kind)) {
      isNull = kind == runtime::Kind::Null;
      goto null_known;
    }
    s->mu.lock();
    if (ExecOps::InFirstLayout(s, hint, &i)) {
      isNull = Value::PeekKind(&s->ValueAt(i)) == runtime::Kind::Null;
      s->mu.unlock();
      goto null_known;
    }
    s->mu.unlock();
  }
  CHECKED(ExecOps::GetFieldOf(*this, sp, LocalA(locals, pc), Near<const Value>(pc, pc->b),
                              ConstHash(pc),
                              &Near<FieldHint>(pc, pc->c), true));
  isNull = sp[-1].IsNull();
  Clear(*--sp);
null_known:
  // A JUMP_IF_FALSE_POP next (`if x.f == null`) takes the answer without a bool pushed.
  if (OpOf(&pc[1]) == F_JUMP_IF_FALSE_POP) {
    ++pc;
    if (isNull != (OpOf(&pc[-1]) == F_FIELD_IS_NULL)) JUMP_BY(pc->b);
    NEXT();
  }
  new (sp++) Value(runtime::Bool(isNull == (OpOf(pc) == F_FIELD_IS_NULL)));
  NEXT();
}

L_SET_FIELD:
  CHECKED(ExecOps::SetField(*this, sp));
  NEXT();

L_SET_FIELD_K:
  if (ExecOps::SetInFirstLayout(sp[-2], Near<FieldHint>(pc, pc->c), &sp[-1])) {
    sp = ExecOps::Drop(sp, 2);
    NEXT();
  }
  CHECKED(ExecOps::SetFieldK(*this, sp, Near<const Value>(pc, pc->b), &Near<FieldHint>(pc, pc->c)));
  NEXT();

L_SET_FIELD_LK:
  // The struct is read where it lies. The general way takes it below the value, in the
  // room its load would have held. A plain value over a plain one needs no lock, and
  // leaves nothing to release behind the top.
  if (LocalA(locals, pc).IsStruct() && sp[-1].kind() <= runtime::Kind::Float) [[likely]] {
    const FieldHint& h = Near<FieldHint>(pc, pc->c);
    if (LocalA(locals, pc).AsStruct()->StorePlainAt(h.plain.load(std::memory_order_acquire),
                                                    h.plain_at.load(std::memory_order_relaxed),
                                                    sp[-1])) [[likely]] {
      --sp;
      NEXT();
    }
  }
  if (ExecOps::SetInFirstLayout(LocalA(locals, pc), Near<FieldHint>(pc, pc->c), &sp[-1])) {
    // What the field held, when anything: a plain value may stay above the top.
    --sp;
    if (sp->kind() > runtime::Kind::Float) Clear(*sp);
    NEXT();
  }
  new (sp) Value(std::move(sp[-1]));
  new (&sp[-1]) Value(LocalA(locals, pc));
  ++sp;
  CHECKED(ExecOps::SetFieldK(*this, sp, Near<const Value>(pc, pc->b), &Near<FieldHint>(pc, pc->c)));
  NEXT();

  // ---- Results and iteration ----

L_WRAP_RESULT:
  ExecOps::WrapResult(sp);
  NEXT();

L_ITER_NEW:
  if (RangeIter::Of(sp[-1]) != nullptr) NEXT();  // already the iterator the loop walks
  CHECKED(ExecOps::IterNew(*this, sp, pc->b != 0));
  NEXT();

L_ITER_NEXT_JF : {
  Value* const before = sp;
  CHECKED(ExecOps::IterNext(*this, sp));
  if (sp == before) {
    ++pc;
  } else {
    pc += static_cast<int32_t>(pc->b);
  }
  CHECK_DISPATCH();
}

L_FOR_NEXT:
  if (RangeIter* r = RangeIter::Of(LocalA(locals, pc))) {
    int64_t x;
    if (r->Take(&x)) {
      PutInt(LocalAt(locals, pc->c), x);
      ++pc;
    } else {
      pc += static_cast<int32_t>(pc->b);
    }
    POLL_DISPATCH();
  }
  if (runtime::SliceIter* it = runtime::SliceIter::LoopOnlyOf(LocalA(locals, pc))) {
    // The item moves from the iterator into the loop's variable; scratch_ is null
    // between instructions.
    if (it->TakeInLoop(&scratch_)) {
      Put(LocalAt(locals, pc->c), std::move(scratch_));
      ++pc;
    } else {
      pc += static_cast<int32_t>(pc->b);
    }
    POLL_DISPATCH();
  }
  switch (ExecOps::ForNext(*this, LocalA(locals, pc), &LocalAt(locals, pc->c))) {
    case -1:
      goto fail;
    case 0:
      pc += static_cast<int32_t>(pc->b);
      break;
    default:
      ++pc;
  }
  CHECK_DISPATCH();

L_FOR_LOOP:
  if (RangeIter* r = RangeIter::Of(LocalA(locals, pc))) {
    int64_t x;
    if (r->Take(&x)) {
      PutInt(LocalAt(locals, pc->c), x);
      pc += static_cast<int32_t>(pc->b);
    } else {
      ++pc;
    }
    POLL_DISPATCH();
  }
  if (runtime::SliceIter* it = runtime::SliceIter::LoopOnlyOf(LocalA(locals, pc))) {
    // The item moves from the iterator into the loop's variable; scratch_ is null
    // between instructions.
    if (it->TakeInLoop(&scratch_)) {
      Put(LocalAt(locals, pc->c), std::move(scratch_));
      pc += static_cast<int32_t>(pc->b);
    } else {
      ++pc;
    }
    POLL_DISPATCH();
  }
  switch (ExecOps::ForNext(*this, LocalA(locals, pc), &LocalAt(locals, pc->c))) {
    case -1:
      goto fail;
    case 0:
      ++pc;
      break;
    default:
      pc += static_cast<int32_t>(pc->b);
  }
  CHECK_DISPATCH();

L_CONCAT:
  CHECKED(ExecOps::Concat(*this, sp));
  NEXT();

L_TEXT:
  CHECKED(ExecOps::Text(*this, sp));
  NEXT();

L_CONCAT_N:
  CHECKED(ExecOps::ConcatN(*this, sp, pc->a));
  NEXT();

L_NOP:
  NEXT();

#undef SRC_SS_A
#undef SRC_SS_B
#undef SRC_SS_N
#undef SRC_SL_A
#undef SRC_SL_B
#undef SRC_SL_N
#undef SRC_SK_A
#undef SRC_SK_B
#undef SRC_SK_N
#undef SRC_LL_A
#undef SRC_LL_B
#undef SRC_LL_N
#undef SRC_LK_A
#undef SRC_LK_B
#undef SRC_LK_N
#undef DEST_PUSH_INT
#undef DEST_PUSH_FLOAT
#undef DEST_ST_INT
#undef DEST_ST_FLOAT
#undef DEST_PUSH_MOVE
#undef DEST_ST_MOVE
#undef DEST_RET_INT
#undef DEST_RET_FLOAT
#undef DEST_RET_MOVE
#undef LOAD_FRAME
#undef SYNC
#undef ConstHash
#undef DISPATCH
#undef CHECK_DISPATCH
#undef POLL_DISPATCH
#undef NEXT
#undef JUMP_BY
#undef CHECKED
}

}  // namespace vorn::vm
