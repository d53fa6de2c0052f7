// Script values: the 16-byte dynamically typed `Value`, its kinds and payload objects,
// their constructors, and the value operations every layer relies on (`String`,
// `KindName`, `IsTruthy`, `Equal`, `AsInt`, `DeepCopy`).
//
// Design notes
// - A `Value` is a kind tag plus one 8-byte payload: bool, int64, double or a pointer to
//   a reference-counted heap object. Null is the all-zero value; ints, floats, bools,
//   null and unit never allocate.
// - Strings are immutable `StrObj`s with their byte length and a cached all-ASCII flag.
// - Lists, maps and structs are mutable and shared by reference. Each carries a
//   `SpinLock`; every access to its contents from code that may run while another
//   thread holds the object goes through the locked member functions below (those that
//   only read hold it shared). Raw fields may be touched directly only while the object
//   is still private to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/object.h"
#include "runtime/quote.h"

namespace vorn::runtime {

enum class Kind : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Str = 4,
  List = 5,
  Map = 6,
  Struct = 7,
  Fn = 8,
  Builtin = 9,
  Reserved = 10,  // no constructor makes it; handled as an unknown kind
  Result = 11,
  TypeInfo = 12,
  Unit = 13,
  Iter = 14,
};

class StrObj;
class ListObj;
class MapObj;
class StructObj;
class ResultObj;
class FuncObj;
class BuiltinObj;
class TypeInfo;
class Env;

// Str, List, Map, Struct, Fn, Builtin, Result, TypeInfo and Iter hold an object: one bit
// test, with no branch on the kind's range (every kind is below 16).
inline bool KindHasObject(Kind k) {
  constexpr auto bit = [](Kind x) { return uint64_t{1} << static_cast<int>(x); };
  constexpr uint64_t kHolding = bit(Kind::Str) | bit(Kind::List) | bit(Kind::Map) |
                                bit(Kind::Struct) | bit(Kind::Fn) | bit(Kind::Builtin) |
                                bit(Kind::Result) | bit(Kind::TypeInfo) | bit(Kind::Iter);
  return ((kHolding >> (static_cast<unsigned>(k) & 63)) & 1) != 0;
}

class Value {
 public:
  Value() : kind_(Kind::Null) { u_.i = 0; }
  Value(const Value& o) : kind_(o.kind_), u_(o.u_) {
    if (KindHasObject(kind_) && u_.obj) u_.obj->Retain();
  }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) {
    o.kind_ = Kind::Null;
    o.u_.i = 0;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value t(o);
      Swap(t);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value t(std::move(o));
    Swap(t);
    return *this;
  }
  ~Value() {
    if (KindHasObject(kind_) && u_.obj) u_.obj->Release();
  }
  // Drops a str held here with Object::ReleaseLeaf, leaving null; other values stay.
  void ReleaseStr() {
    if (kind_ == Kind::Str) {
      if (u_.obj != nullptr) u_.obj->ReleaseLeaf();
      kind_ = Kind::Null;
      u_.i = 0;
    }
  }
  void Swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  // A copy of `from` built over *to, which holds no object: the copy constructor, kept
  // inline however large the function using it grows.
  [[gnu::always_inline]] static void CopyInto(Value* to, const Value& from) {
    to->kind_ = from.kind_;
    to->u_ = from.u_;
    if (KindHasObject(from.kind_) && from.u_.obj) from.u_.obj->Retain();
  }

  // Takes one reference to `obj` (which may be freshly made with no references).
  static Value FromObject(Kind k, Object* obj) {
    Value v;
    v.kind_ = k;
    v.u_.obj = obj;
    if (obj) obj->Retain();
    return v;
  }
  // The same for an object just made (no references yet, not yet seen by other threads).
  static Value FromNewObject(Kind k, Object* obj) {
    Value v;
    v.kind_ = k;
    v.u_.obj = obj;
    obj->RetainFirst();
    return v;
  }
  // The kind of *src, which a writer may be changing meanwhile, read once.
  static Kind PeekKind(const Value* src) {
    return std::atomic_ref<Kind>(const_cast<Kind&>(src->kind_)).load(std::memory_order_relaxed);
  }
  static Value MakeUnit() {
    Value v;
    v.kind_ = Kind::Unit;
    return v;
  }
  // A Reserved value carrying `obj` (a FuncObj, or a BuiltinObj when `builtin` is set)
  // without holding a reference: the machine's stand-in on its own stack for a callee
  // that something else keeps alive. Scripts never see it. Objects are aligned, so the
  // pointer's low bit is free to mark builtins.
  static Value Borrowed(Object* obj, bool builtin = false) {
    Value v;
    v.kind_ = Kind::Reserved;
    v.u_.i = static_cast<int64_t>(reinterpret_cast<uintptr_t>(obj) | (builtin ? 1 : 0));
    return v;
  }
  // A whole value read or written as one 16-byte access: atomic on processors that
  // guarantee it for aligned addresses (WholeValueAccessIsAtomic), so that a reader
  // never sees one value's kind with another's payload. `slot` is 16-byte aligned.
  // LoadWhole takes a reference of its own; StoreWhole hands v's reference to the slot,
  // leaving v null, and releases nothing; ExchangeWhole does both and returns what the
  // slot held, with its reference.
  static Value LoadWhole(const Value* slot);
  static void StoreWhole(Value* slot, Value&& v);
  static Value ExchangeWhole(Value* slot, Value&& v) {
    Value old = LoadRaw(slot);
    StoreWhole(slot, std::move(v));
    return old;
  }
  // The same load without taking a reference: for code that checks the value holds no
  // object, or that takes it over.
  static Value LoadRaw(const Value* slot);
  // StoreWhole of a value that holds no object, which stays as it is.
  static void StorePlainWhole(Value* slot, const Value& v);
  // A whole null, bool, int or float at `slot` into *out (16-byte aligned), which holds
  // no object and may be overwritten; false for other kinds, when *out may hold any of
  // those.
  static bool CopyPlain(const Value* slot, Value* out);

  // Of a Borrowed value.
  Object* BorrowedObj() const {
    return reinterpret_cast<Object*>(static_cast<uintptr_t>(u_.i) & ~uintptr_t{1});
  }
  bool BorrowsBuiltin() const { return (u_.i & 1) != 0; }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsInt() const { return kind_ == Kind::Int; }
  bool IsFloat() const { return kind_ == Kind::Float; }
  bool IsNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool IsStr() const { return kind_ == Kind::Str; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsStruct() const { return kind_ == Kind::Struct; }
  bool IsFn() const { return kind_ == Kind::Fn; }
  bool IsBuiltin() const { return kind_ == Kind::Builtin; }
  bool IsCallable() const { return kind_ == Kind::Fn || kind_ == Kind::Builtin; }
  bool IsResult() const { return kind_ == Kind::Result; }
  bool IsTypeInfo() const { return kind_ == Kind::TypeInfo; }
  bool IsUnit() const { return kind_ == Kind::Unit; }
  bool IsIter() const { return kind_ == Kind::Iter; }

  // Payload readers; each requires the matching kind.
  bool B() const { return u_.b; }
  int64_t I() const { return u_.i; }
  double F() const { return u_.f; }
  std::string_view S() const;  // str bytes
  Object* Obj() const { return KindHasObject(kind_) ? u_.obj : nullptr; }
  StrObj* AsStrObj() const { return reinterpret_cast<StrObj*>(u_.obj); }
  ListObj* AsList() const { return reinterpret_cast<ListObj*>(u_.obj); }
  MapObj* AsMap() const { return reinterpret_cast<MapObj*>(u_.obj); }
  StructObj* AsStruct() const { return reinterpret_cast<StructObj*>(u_.obj); }
  ResultObj* AsResult() const { return reinterpret_cast<ResultObj*>(u_.obj); }
  FuncObj* AsFunc() const { return reinterpret_cast<FuncObj*>(u_.obj); }
  BuiltinObj* AsBuiltin() const { return reinterpret_cast<BuiltinObj*>(u_.obj); }
  TypeInfo* AsTypeInfo() const { return reinterpret_cast<TypeInfo*>(u_.obj); }

  // Display text, kind name and truth (see value.cpp for the exact layouts). A list,
  // map or struct already being displayed further up (a cycle), or nested deeper than
  // kMaxValueDepth, shows as "[...]", "{...}" or "Name{...}".
  std::string String() const;
  const char* KindName() const;
  bool IsTruthy() const;

 private:
  friend Value Bool(bool);
  friend Value Int(int64_t);
  friend Value Float(double);
  Kind kind_;
  union U {
    bool b;
    int64_t i;
    double f;
    Object* obj;
  } u_;
};
static_assert(sizeof(Value) == 16);

// Whether this processor makes aligned 16-byte loads and stores atomic (Intel and AMD
// guarantee it on those with AVX). Only then may a plain value be stored into a shared
// struct's field without its lock.
extern const bool kWholeValueAtomic;
inline bool WholeValueAccessIsAtomic() { return kWholeValueAtomic; }

#if defined(__x86_64__)
namespace whole_value {
using Bits = long long __attribute__((vector_size(16)));
[[gnu::always_inline]] inline Bits Load(const void* p) {
  Bits r;
  asm volatile("movdqa %1, %0" : "=x"(r) : "m"(*static_cast<const Bits*>(p)));
  return r;
}
[[gnu::always_inline]] inline void Store(void* p, Bits v) {
  asm volatile("movdqa %1, %0" : "=m"(*static_cast<Bits*>(p)) : "x"(v));
}
}  // namespace whole_value
#endif

[[gnu::always_inline]] inline Value Value::LoadRaw(const Value* slot) {
  Value v;
#if defined(__x86_64__)
  const whole_value::Bits b = whole_value::Load(slot);
  v.kind_ = static_cast<Kind>(static_cast<uint8_t>(b[0]));
  v.u_.i = b[1];
#else
  v.kind_ = slot->kind_;
  v.u_ = slot->u_;
#endif
  return v;
}

[[gnu::always_inline]] inline bool Value::CopyPlain(const Value* slot, Value* out) {
#if defined(__x86_64__)
  const whole_value::Bits b = whole_value::Load(slot);
  if (static_cast<uint8_t>(b[0]) > static_cast<uint8_t>(Kind::Float)) return false;
  // Written as the two halves that readers of *out load, so that each load is answered
  // from its own store.
  out->kind_ = static_cast<Kind>(static_cast<uint8_t>(b[0]));
  out->u_.i = b[1];
#else
  if (slot->kind_ > Kind::Float) return false;
  out->kind_ = slot->kind_;
  out->u_ = slot->u_;
#endif
  return true;
}

[[gnu::always_inline]] inline Value Value::LoadWhole(const Value* slot) {
  Value v = LoadRaw(slot);
  if (KindHasObject(v.kind_) && v.u_.obj != nullptr) v.u_.obj->Retain();
  return v;
}

[[gnu::always_inline]] inline void Value::StorePlainWhole(Value* slot, const Value& v) {
#if defined(__x86_64__)
  // Built from the kind and the payload read apart: v was as a rule just written that
  // way, and one load of its 16 bytes would wait for both writes to reach the cache.
  const whole_value::Bits b = {static_cast<long long>(static_cast<uint8_t>(v.kind_)), v.u_.i};
  whole_value::Store(slot, b);
#else
  slot->kind_ = v.kind_;
  slot->u_ = v.u_;
#endif
}

[[gnu::always_inline]] inline void Value::StoreWhole(Value* slot, Value&& v) {
  StorePlainWhole(slot, v);  // the reference moves into the slot with the bits
  v.kind_ = Kind::Null;
  v.u_.i = 0;
}

// ---- Host errors -------------------------------------------------------------------
// A builtin's failure that ends the run travels as a `HostErr` beside the result value,
// never as a C++ exception.
class HostError {
 public:
  virtual ~HostError() = default;
  virtual std::string Message() const = 0;
  // What went wrong without where it happened (files, lines, stack): the text for
  // readers who must not learn about the program's files.
  virtual std::string Reason() const { return Message(); }
};
using HostErr = std::shared_ptr<const HostError>;

class PlainError : public HostError {
 public:
  explicit PlainError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// The error that ends a script run with a process exit code; never wrapped.
class ExitSignal : public HostError {
 public:
  ExitSignal(int64_t code, std::string message) : Code(code), Msg(std::move(message)) {}
  std::string Message() const override;
  int64_t Code;
  std::string Msg;
};

HostErr MakeError(std::string message);

// Exit code when `err` is itself an ExitSignal.
bool IsExit(const HostErr& err, int64_t* code);

// The result of a builtin or a call: a value, or a host error.
struct Outcome {
  Value value;
  HostErr err;
  Outcome() = default;
  Outcome(Value v) : value(std::move(v)) {}
  Outcome(HostErr e) : err(std::move(e)) {}
  bool ok() const { return err == nullptr; }
};

// ---- Payload objects ----------------------------------------------------------------

class StrObj final : public Object {
 public:
  static StrObj* New(std::string_view s);
  // A str of n bytes (at most kMaxStrBytes, else std::bad_alloc) for its maker to write
  // at *text before anyone else sees it, then Seal(). Unsealed, it counts as not all
  // ASCII, which is never wrong, only slower.
  static StrObj* NewUnfilled(size_t n, char** text);
  // Sets the all-ASCII flag from the bytes written.
  void Seal();
  // The same for bytes known to be all ASCII (copied only from all-ASCII strs).
  void SealAscii() { ascii_ = true; }
  std::string_view view() const { return {data_, len_}; }
  size_t size() const { return len_; }
  bool ascii() const { return ascii_; }
  const char* data() const { return data_; }

 protected:
  void Free() const override;

 private:
  StrObj(uint32_t len, bool ascii) : len_(len), ascii_(ascii) {}
  // The bytes of the block holding a string of n bytes and its terminating NUL. The
  // length sits in the padding after the count, so the text starts at byte 17.
  static size_t BlockBytes(size_t n) { return sizeof(StrObj) - sizeof(data_) + n + 1; }
  uint32_t len_;  // at most kMaxStrBytes
  bool ascii_;
  char data_[7];
};

inline std::string_view Value::S() const { return AsStrObj()->view(); }

// Copies s to `to`, which has room, and returns the end of the copy. Short texts (the
// pieces of f-strings and joins) are copied with a few moves instead of a call; each
// access stays within s and within the room.
inline char* PutBytes(char* to, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n > 16) {
    std::memcpy(to, p, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = p[0];
    to[n / 2] = p[n / 2];
    to[n - 1] = p[n - 1];
  }
  return to + n;
}

class ListObj final : public Object {
 public:
  ListObj() = default;
  explicit ListObj(std::vector<Value> v) : items(std::move(v)) {}
  ~ListObj() override;

  size_t Len() const;
  bool Get(size_t i, Value* out) const;
  bool Set(size_t i, Value v);
  void Push(Value v);
  // Pushes `*v` (moved from) unless the list already holds `limit` items.
  bool PushBelow(Value* v, size_t limit);
  bool Pop(Value* out);
  std::vector<Value> Snapshot() const;

  mutable SpinLock mu;
  std::vector<Value> items;  // guarded by mu once shared
};

// String-keyed map that keeps insertion order, with O(1) lookup, insert and delete.
//
// Layout: one block of a tag byte per entry (the top byte of the key's hash), padded to
// 8 bytes, then the entries (the key's str object and the value, 24 bytes each, in
// insertion order; a deleted entry keeps its place with a null key until the map is
// compacted). Maps of up to kLinear entries are searched by tag, which keeps most of
// them at about 25 bytes per member; larger ones add an index of {hash, position}
// slots. A map made with its size known holds the block in its own allocation, just
// after its 48 bytes of fields, so that a lookup in a small map reads the tags from
// the map's first cache line.
class MapObj final : public Object {
 public:
  // An empty map with room for `capacity` entries in its own block.
  static MapObj* New(size_t capacity = 0);

  // The hash the map keeps of a key; callers that look the same key up often may keep it.
  static uint32_t Hash(std::string_view key);

  // Locked access.
  size_t Len() const;
  bool Get(std::string_view key, Value* out) const;
  bool Get(std::string_view key, uint32_t hash, Value* out) const;  // hash == Hash(key)
  // The same, also answering with the entry's position and a reference to its key object.
  bool Get(std::string_view key, uint32_t hash, Value* out, Ref<StrObj>* keyObj,
           size_t* pos) const;
  // The value of the entry at `pos` when its key is the object `key` (which the caller
  // holds a reference to, so no other str can have its address): a lookup that a site
  // which found its key there before makes without hashing or comparing bytes.
  bool GetAt(const StrObj* key, size_t pos, Value* out) const;
  bool Has(std::string_view key) const;
  // False, changing nothing, when the map is read-only.
  bool Set(std::string_view key, Value v);
  bool Set(const Value& strKey, Value v);  // strKey must be a str; its object is reused
  bool Delete(std::string_view key);
  std::vector<Value> Keys() const;                         // str values, insertion order

  // A map the library shares between modules (a package, a module's exports) is
  // read-only to scripts: Set refuses it. Marked once, before the map is shared.
  bool ReadOnly() const;
  void MarkReadOnly();
  std::vector<Value> Values() const;                       // in key order
  std::vector<std::pair<Value, Value>> Entries() const;   // (str key, value), key order

  mutable SpinLock mu;

  // Unlocked internals, for code that already holds `mu` or owns the map privately.
  struct Entry {
    StrObj* key;  // held with a reference; null once the entry is deleted
    Value val;
  };
  Value* FindUnlocked(std::string_view key);
  Value* FindUnlocked(std::string_view key, uint32_t hash);  // hash == Hash(key)
  void SetUnlocked(const Value& strKey, Value v);
  void SetUnlocked(const Value& strKey, uint32_t hash, Value v);  // hash == Hash(key)
  void SetUnlocked(StrObj* key, uint32_t hash, Value v);          // the same, key held
  // Sets every entry of `src` (whose lock the caller holds, or which is private) here,
  // reusing its key objects; an empty map takes them without looking keys up.
  void SetAllUnlocked(const MapObj& src);
  // Makes room for n entries in all.
  void ReserveUnlocked(size_t n);
  bool DeleteUnlocked(std::string_view key);
  // Live and deleted entries in order; skip those whose key is null.
  std::span<const Entry> EntriesUnlocked() const { return {EntryArray(), size_}; }
  size_t LenUnlocked() const { return live_; }

  // Moves on whenever a value of the map changes or an entry goes (not when an entry is
  // added): a reader that kept a member's value with the version it read before looking
  // the member up may use that value while the version stays. Read without the lock.
  uint64_t Version() const {
    return std::atomic_ref<const uint64_t>(version_).load(std::memory_order_acquire);
  }

 protected:
  void Free() const override;

 private:
  // One slot of the index: the key's hash and the entry's position plus one; 0 marks an
  // empty slot and kGone one whose entry was deleted.
  struct Slot {
    uint32_t hash;
    uint32_t pos;
  };
  static constexpr uint32_t kGone = ~uint32_t{0};
  static constexpr size_t kNone = ~size_t{0};
  // Maps of at most this many entries (live or deleted) have no index.
  static constexpr size_t kLinear = 16;
  // The bytes of a block of tags and entries with room for n.
  static size_t BlockBytes(size_t n) { return TagRoom(n) + n * sizeof(Entry); }
  static size_t TagRoom(size_t n) { return (n + 7) & ~size_t{7}; }

  explicit MapObj(uint32_t inlineCap);
  ~MapObj() override;

  static uint8_t Tag(uint32_t hash) { return static_cast<uint8_t>(hash >> 24); }
  // The bytes just after the fields: the map's own block, whose first 8 bytes hold the
  // address of the heap block once the entries have moved there (they have exactly
  // when the room differs from the own block's).
  uint8_t* OwnBlock() const { return reinterpret_cast<uint8_t*>(const_cast<MapObj*>(this) + 1); }
  static size_t OwnBytes(size_t n) { return std::max(BlockBytes(n), sizeof(void*)); }
  bool OnHeap() const { return cap_ != inline_cap_; }
  uint8_t* Tags() const {
    return OnHeap() ? *reinterpret_cast<uint8_t* const*>(OwnBlock()) : OwnBlock();
  }
  Entry* EntryArray() const { return reinterpret_cast<Entry*>(Tags() + TagRoom(cap_)); }
  size_t SlotCount() const { return slots_ == nullptr ? 0 : size_t{1} << slot_bits_; }
  static void* AllocBlock(size_t bytes);
  static void FreeBlock(void* block, size_t bytes);

  // The position of `key`'s entry, or kNone.
  size_t FindEntry(std::string_view key, uint32_t hash) const;
  // The index slot holding `key`, or kNone; the index must exist.
  size_t FindSlot(std::string_view key, uint32_t hash) const;
  // Moves the entries to a heap block with room for at least n.
  void Grow(size_t n);
  // Adds a new key's entry at the end, taking a reference to key.
  void Append(StrObj* key, uint32_t hash, Value v);
  // Indexes the entry just appended, making the index when the map outgrows kLinear.
  void IndexLast(uint32_t hash);
  // Rebuilds the index over the live entries with `capacity` slots (a power of two),
  // taking the hashes from the old index when there is one.
  void Reindex(size_t capacity);
  // Index slots for `live` entries: twice their number, a power of two.
  static size_t IndexRoom(size_t live);
  // Marks `key`'s entry deleted (its key and value still in place); its position or kNone.
  size_t Unlink(std::string_view key);
  void Compact();

  // A member's value changes or an entry goes; the map's lock is held or it is private.
  void Changed() {
    std::atomic_ref<uint64_t>(version_).store(version_ + 1, std::memory_order_release);
  }

  uint8_t slot_bits_ : 7 = 0;   // log2 of the index's slot count
  bool read_only_ : 1 = false;  // read and written under mu
  uint16_t inline_cap_;         // entries the map's own block holds
  uint32_t size_ = 0;           // entries in use, live or deleted
  uint32_t cap_;                // entries the block holds
  uint32_t live_ = 0;           // live entries
  uint32_t used_ = 0;           // index slots that are not empty
  Slot* slots_ = nullptr;       // the index, or null
  uint64_t version_ = 0;
};

// The field names of structs made alike, shared between them: `names` lists each field
// once, at the position of its value in the struct; `order` is the display order, which
// may repeat names and name fields a struct lacks. Never changed once a struct holds it:
// a struct that gains a field moves to a copy.
class StructLayout final : public Object {
 public:
  StructLayout() = default;
  StructLayout(std::vector<std::string> names, std::vector<std::string> order)
      : names(std::move(names)), order(std::move(order)) {}
  // The position of `name` in names, or names.size().
  size_t Find(std::string_view name) const;

  std::vector<std::string> names;
  std::vector<std::string> order;
  // Set before the layout is shared when it lives as long as the process; structs then
  // hold it without counting references.
  bool immortal = false;
};

// The interned type name "Secret".
extern const std::string* const kSecretTypeName;

class StructObj final : public Object {
 public:
  // The one copy of a type name that structs share; it lives as long as the process.
  static const std::string& InternTypeName(std::string_view name);

  // A struct without fields and an empty order.
  static StructObj* New(std::string_view typeName);
  // A struct laid out by `layout` whose values (one per name) are all null; the values
  // live in the same allocation as the struct.
  static StructObj* New(std::string_view typeName, const StructLayout* layout);
  // The same for a name from InternTypeName.
  static StructObj* NewInterned(const std::string& typeName, const StructLayout* layout);
  // The same with its values taken from from[0], from[stride], ... (one per name, each
  // left null), as a literal's values lie on the machine's stack.
  static StructObj* NewTaking(const std::string& typeName, const StructLayout* layout,
                              Value* from, size_t stride);
  // The same with copies of from[0], from[1], ...
  static StructObj* NewCopying(const std::string& typeName, const StructLayout* layout,
                               const Value* from);

  const std::string& TypeName() const { return type_name; }
  // Type names are interned, so a Secret is told by the address of its name.
  bool IsSecret() const { return &type_name == kSecretTypeName; }

  // Locked access.
  bool Get(std::string_view field, Value* out) const;
  bool Has(std::string_view field) const;
  void Set(std::string_view field, Value v);  // adds to Fields, not to Order
  size_t FieldCount() const;
  std::vector<std::string> OrderSnapshot() const;
  std::vector<std::pair<std::string, Value>> FieldsSnapshot() const;

  // The field names and display order; guarded by mu once shared, never null.
  const StructLayout* Layout() const {
    const uintptr_t w = LayoutWord();
    return (w & kHeapTag) != 0 ? reinterpret_cast<const HeapBlock*>(w & ~kHeapTag)->layout
                               : reinterpret_cast<const StructLayout*>(w);
  }

  // Internals for code that holds `mu` or owns the struct privately. A field's slot may
  // be written meanwhile, without the lock, by StorePlainAt: code that holds the lock reads
  // and replaces values of a shared struct with Value::LoadWhole, LoadRaw and
  // ExchangeWhole on the slot, never by a plain copy or assignment.
  // The slot of the field at position i of Layout()->names.
  Value& ValueAt(size_t i) { return Values()[i]; }
  const Value& ValueAt(size_t i) const { return Values()[i]; }
  // Adds a field named `name` at the end of the fields and, when `shown`, of the order.
  void AddFieldUnlocked(std::string_view name, Value v, bool shown);
  // Takes `layout` with one value per name; only for a struct no other thread can reach
  // yet, since it rearranges the inline slots in place.
  void ResetUnlocked(Ref<const StructLayout> layout, std::vector<Value> values);

  // The layout's address, or the heap block's tagged with kHeapTag: a struct whose word
  // equals a layout's address has that layout and its values inline. Read without the
  // lock, once.
  uintptr_t LayoutWord() const {
    return std::atomic_ref<const uintptr_t>(layout_word_).load(std::memory_order_relaxed);
  }

  // Copies the value of the field at position i of `layout` into *out (which must hold no
  // object) without taking the lock when the struct has that layout, keeps its values
  // inline and the field holds null, a bool, an int or a float; false otherwise (and
  // always under the thread sanitizer, which cannot follow it), when *out may hold any
  // of those.
  bool ReadPlain(const StructLayout* layout, size_t i, Value* out) const;
  // The kind of the same field, of any kind, without taking the lock, under the other
  // conditions of ReadPlain; false when it cannot tell.
  bool PeekKind(const StructLayout* layout, size_t i, Kind* out) const;
  // The same two without a look at the lock, for callers that learned the field's place
  // where whole-value access is atomic (and never under the thread sanitizer): `layout`
  // is the layout's address (0 never matches) and `offset` that of the field's inline
  // slot from the struct's start (InlineSlotOffset). A struct's inline slots keep their
  // values' bits while its layout word equals a layout, and no locked writer replaces a
  // value there other than whole, so a read needs only the word's check.
  bool ReadPlainAt(uintptr_t layout, uint32_t offset, Value* out) const;
  bool PeekKindAt(uintptr_t layout, uint32_t offset, Kind* out) const;
  // Stores v, which holds no object, into the field at `offset` of a struct with
  // `layout` as ReadPlainAt reads it, when the field holds no object either; false,
  // with nothing stored, otherwise. A store racing with a locked writer of an object
  // into the same field may overwrite that object, which then stays allocated: racing
  // writes can leak, never tear a value or free one in use.
  bool StorePlainAt(uintptr_t layout, uint32_t offset, const Value& v);
  static constexpr uint32_t InlineSlotOffset(size_t i);

  // Its spare bits hold how many values were made with the struct (at most kMaxInline),
  // in the slots that follow its 32 bytes; they stay there for the struct's whole life.
  mutable SeqSpinLock mu;

  const std::string& type_name;  // interned

 protected:
  void Free() const override;

 private:
  static constexpr size_t kMaxInline = 127;
  static constexpr uintptr_t kHeapTag = 1;
  // Where the values of a struct that gained fields live, in place of its layout word:
  // the layout, the room, then the values. The inline slots stay, unused, with the bits
  // the values had when they moved but not their references (a racing StorePlainAt may
  // still write a plain value there).
  struct HeapBlock {
    const StructLayout* layout;
    size_t room;
    Value* values() { return reinterpret_cast<Value*>(this + 1); }
  };
  static_assert(sizeof(HeapBlock) == sizeof(Value));
  // A struct laid out by `layout` whose value at position i is init(i).
  template <typename Init>
  static StructObj* NewWith(const std::string& typeName, const StructLayout* layout, Init init);
  // The inline slot of the field at position i of `want` and the lock's word before it
  // is read, when ReadPlain and PeekKind may read it without the lock; else null.
  const Value* LockFreeSlot(const StructLayout* want, size_t i, uint32_t* begin) const;
  bool heap() const { return (layout_word_ & kHeapTag) != 0; }
  HeapBlock* heap_block() const { return reinterpret_cast<HeapBlock*>(layout_word_ & ~kHeapTag); }
  size_t inline_n() const { return mu.Spare() & kMaxInline; }

  StructObj(const std::string& typeName, const StructLayout* layout, size_t inline_n);
  ~StructObj() override;
  // Takes `next` as the layout (with a reference unless immortal) and drops the old one.
  void SetLayout(const StructLayout* next);
  // Moves the values to a heap block with room for at least `room` of them.
  void Regrow(size_t room);
  static HeapBlock* NewHeapBlock(const StructLayout* layout, size_t room);
  // Values that fit where they are.
  size_t Room() const { return heap() ? heap_block()->room : inline_n(); }
  // The bytes of a struct made with `inline_n` values.
  static size_t BlockBytes(size_t inline_n);

  // The slots made with the struct, just after it in memory.
  Value* InlineValues() const { return reinterpret_cast<Value*>(const_cast<StructObj*>(this) + 1); }
  // One live value per layout name.
  Value* Values() const { return heap() ? heap_block()->values() : InlineValues(); }

  // Held with a reference unless immortal (the heap block's layout likewise).
  uintptr_t layout_word_;
};

// Results are never changed after they are made.
class ResultObj final : public Object {
 public:
  ResultObj(bool ok, Value v) : ok(ok), val(ok ? std::move(v) : Value()), err(ok ? Value() : std::move(v)) {}
  const bool ok;
  const Value val;
  const Value err;
};

// Runtime type descriptor (also the payload of a TypeInfo value).
struct FieldInfo {
  std::string name;
  Ref<TypeInfo> type;  // null when undeclared
  bool optional = false;
  bool has_default = false;
  Value def;
};

class TypeInfo final : public Object {
 public:
  TypeInfo(std::string name, std::string kind) : name(std::move(name)), kind(std::move(kind)) {}
  std::string name;
  std::string kind;  // builtin, struct, alias, fn, list, map, optional, result, named
  Ref<TypeInfo> alias;
  std::vector<FieldInfo> fields;
  Ref<TypeInfo> elem;
  Ref<TypeInfo> key;
};

// Process-wide built-in descriptors.
const Ref<TypeInfo>& TypeStr();
const Ref<TypeInfo>& TypeInt();
const Ref<TypeInfo>& TypeFloat();
const Ref<TypeInfo>& TypeBool();
const Ref<TypeInfo>& TypeUnit();  // kind "struct"
const Ref<TypeInfo>& TypeAny();

// A compiled script function. The chunk is owned opaquely here (the compiler's chunk
// type derives from Object); the Env is not owned: environments outlive the functions
// they define (the host context and the module cache own them).
class FuncObj final : public Object {
 public:
  std::string name;
  int arity = 0;
  Ref<Object> chunk;
  Ref<TypeInfo> type_info;
  Env* env = nullptr;
  std::vector<Value> upvalues;
  // What the machine learned at the first call of the function on its own `env`, when
  // the fast loop runs its chunk and calls are not recorded for coverage: the chunk's
  // decoded form (which the chunk holds; opaque here) and the argument count for which
  // the arguments, as they lie, followed by the captured values are all the frame's slot
  // set-up needs besides nulls (the arity when the chunk has slots for both, plus
  // kCaptures when there are captured values; else -1). `plain_args` is set before
  // `fast_code`. The fields above do not change once the function is made.
  static constexpr int32_t kCaptures = int32_t{1} << 30;
  mutable std::atomic<const Object*> fast_code{nullptr};
  mutable std::atomic<int32_t> plain_args{-1};
};

using Args = std::span<const Value>;
using Builtin = std::function<Outcome(Args)>;

class BuiltinObj final : public Object {
 public:
  using Plain = Outcome (*)(Args);
  // Builtins the machine may run inline, with the same results and failures.
  enum class Inline : uint8_t { kNone, kLen, kPush, kPop, kSqrt };

  BuiltinObj(std::string name, int arity, Builtin fn, Inline inl = Inline::kNone)
      : name(std::move(name)),
        arity(arity),
        fn(std::move(fn)),
        plain(PlainOf(this->fn)),
        inline_op(inl) {}
  // Calls fn, directly when it holds a plain function.
  Outcome Call(Args a) const { return plain != nullptr ? plain(a) : fn(a); }
  bool Callable() const { return plain != nullptr || fn != nullptr; }

  const std::string name;
  const int arity;  // -1: any number; informative only
  const Builtin fn;
  const Plain plain;  // fn's target when it is a plain function, else null
  const Inline inline_op;

 private:
  static Plain PlainOf(const Builtin& fn) {
    const Plain* p = fn.target<Plain>();
    return p != nullptr ? *p : nullptr;
  }
};

// math.sqrt of a float, as the builtin and the machine's inline call both give it: NaN
// below zero.
inline double SqrtOf(double x) {
  return x < 0 ? std::numeric_limits<double>::quiet_NaN() : __builtin_sqrt(x);
}

// The iterator interface behind kind-14 values.
class IterObj : public Object {
 public:
  // The next element and true, or false (and *out untouched) when exhausted.
  virtual bool Next(Value* out) = 0;
  IterObj* AsIterator() override { return this; }
};

// One tool call an LLM reply asks for.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string ArgsJSON;
};

// ---- Constructors -----------------------------------------------------------------------

Value Str(std::string_view s);
// The same for s known to be all ASCII (a part of an all-ASCII str), without looking.
Value AsciiStr(std::string_view s);
inline Value Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}

inline StructObj::StructObj(const std::string& typeName, const StructLayout* layout,
                            size_t inline_n)
    : type_name(typeName), layout_word_(reinterpret_cast<uintptr_t>(layout)) {
  mu.SetSpare(static_cast<uint8_t>(inline_n));
  if (!layout->immortal) layout->Retain();
}

// Inline, so that Free (which alone ends a struct) runs it without a call of its own.
// The inline slots of a struct whose values moved hold no objects.
inline StructObj::~StructObj() {
  const StructLayout* layout = Layout();
  Value* values = Values();
  const size_t n = layout->names.size();
  for (size_t i = 0; i < n; ++i) values[i].~Value();
  if (heap()) ::operator delete(static_cast<void*>(heap_block()));
  if (!layout->immortal) layout->Release();
}

inline size_t StructObj::BlockBytes(size_t inline_n) {
  static_assert(sizeof(StructObj) == 32);
  return sizeof(StructObj) + inline_n * sizeof(Value);
}

template <typename Init>
inline StructObj* StructObj::NewWith(const std::string& typeName, const StructLayout* layout,
                                     Init init) {
  const size_t n = layout->names.size();
  if (n > kMaxInline) [[unlikely]] {
    StructObj* s = NewInterned(typeName, layout);
    for (size_t i = 0; i < n; ++i) s->ValueAt(i) = init(i);
    return s;
  }
  const size_t bytes = BlockBytes(n);
  void* mem = bytes <= kMaxSmallBlock ? AllocSmall(bytes) : ::operator new(bytes);
  auto* s = ::new (mem) StructObj(typeName, layout, n);
  Value* values = s->InlineValues();
  for (size_t i = 0; i < n; ++i) new (&values[i]) Value(init(i));
  return s;
}

inline StructObj* StructObj::NewTaking(const std::string& typeName, const StructLayout* layout,
                                       Value* from, size_t stride) {
  return NewWith(typeName, layout, [from, stride](size_t i) { return std::move(from[i * stride]); });
}

inline StructObj* StructObj::NewCopying(const std::string& typeName, const StructLayout* layout,
                                        const Value* from) {
  return NewWith(typeName, layout, [from](size_t i) { return from[i]; });
}

[[gnu::always_inline]] inline const Value* StructObj::LockFreeSlot(const StructLayout* want,
                                                                   size_t i,
                                                                   uint32_t* begin) const {
#if defined(__SANITIZE_THREAD__)
  (void)want, (void)i, (void)begin;
  return nullptr;
#else
  *begin = mu.ReadBegin();
  // Inline values live as long as the struct; the word equals `want` only while the
  // values are there, and then the struct has room inline for all of want's names
  // (NewInterned, AddFieldUnlocked and ResetUnlocked regrow otherwise), so position i
  // of `want` is one of its inline slots.
  if (SeqSpinLock::Held(*begin)) return nullptr;
  return LayoutWord() == reinterpret_cast<uintptr_t>(want) ? InlineValues() + i : nullptr;
#endif
}

[[gnu::always_inline]] inline bool StructObj::ReadPlain(const StructLayout* want, size_t i,
                                                        Value* out) const {
  uint32_t begin;
  const Value* slot = LockFreeSlot(want, i, &begin);
  return slot != nullptr && Value::CopyPlain(slot, out) && mu.ReadValid(begin);
}

[[gnu::always_inline]] inline bool StructObj::PeekKind(const StructLayout* want, size_t i,
                                                       Kind* out) const {
  uint32_t begin;
  const Value* slot = LockFreeSlot(want, i, &begin);
  if (slot == nullptr) return false;
  const Kind k = Value::PeekKind(slot);
  if (!mu.ReadValid(begin)) return false;
  *out = k;
  return true;
}

constexpr uint32_t StructObj::InlineSlotOffset(size_t i) {
  return static_cast<uint32_t>(sizeof(StructObj) + i * sizeof(Value));
}

[[gnu::always_inline]] inline bool StructObj::ReadPlainAt(uintptr_t layout, uint32_t offset,
                                                          Value* out) const {
  if (LayoutWord() != layout) return false;
  return Value::CopyPlain(
      reinterpret_cast<const Value*>(reinterpret_cast<const char*>(this) + offset), out);
}

[[gnu::always_inline]] inline bool StructObj::PeekKindAt(uintptr_t layout, uint32_t offset,
                                                         Kind* out) const {
  if (LayoutWord() != layout) return false;
  *out = Value::PeekKind(
      reinterpret_cast<const Value*>(reinterpret_cast<const char*>(this) + offset));
  return true;
}

[[gnu::always_inline]] inline bool StructObj::StorePlainAt(uintptr_t layout, uint32_t offset,
                                                           const Value& v) {
  if (LayoutWord() != layout) return false;
  Value* slot = reinterpret_cast<Value*>(reinterpret_cast<char*>(this) + offset);
  if (Value::PeekKind(slot) > Kind::Float) return false;
  Value::StorePlainWhole(slot, v);
  return true;
}

inline Value Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.u_.i = i;
  return v;
}
inline Value Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.u_.f = f;
  return v;
}
inline Value Unit() { return Value::MakeUnit(); }
Value List(std::vector<Value> items);
Value NewMap();
// An empty map with room for `capacity` entries made with it.
Value NewMap(size_t capacity);
// Makes a map read-only to scripts, and the maps among its values too; `what` names it
// in the refusal (package "pipe"). Anything else is left alone.
void MakeReadOnly(const Value& map, const std::string& what);
// The runtime error of a script's change to a read-only map.
HostErr ReadOnlyError(const MapObj* m);
Value Struct(std::string typeName, std::vector<std::pair<std::string, Value>> fields,
             std::vector<std::string> order);
Value Func(Ref<FuncObj> f);
Value MakeBuiltin(std::string name, int arity, Builtin fn,
                  BuiltinObj::Inline inl = BuiltinObj::Inline::kNone);
Value TypeInfoValue(Ref<TypeInfo> t);
Value MakeIter(Ref<Object> it);
Value Ok(Value v);
Value Err(Value e);

// ---- Operations ---------------------------------------------------------------------------

bool Equal(const Value& a, const Value& b);

// Strict base-10 conversion of ints, floats (truncated, saturated, NaN to 0) and strs.
bool AsInt(const Value& v, int64_t* out, std::string* err);

// Recursive copy of lists, maps and structs; other kinds are shared. Cycles and shared
// sub-objects are preserved. DeepCopyChecked fails (false, with a message) only past
// the nesting limit; DeepCopy then returns v itself.
Value DeepCopy(const Value& v);
bool DeepCopyChecked(const Value& v, Value* out, std::string* err);

// Nesting depth past which String shows a marker instead of descending and DeepCopy
// fails. Equal walks iteratively and needs no limit.
inline constexpr int kMaxValueDepth = 10000;

// Size limits of strs and lists, checked before allocating. Operations that would pass
// them fail like a failed allocation: the machine reports "out of memory" at the
// instruction (StrObj::New throws std::bad_alloc, which the machine catches).
inline constexpr size_t kMaxStrBytes = size_t{1} << 30;
inline constexpr size_t kMaxListItems = size_t{1} << 27;
// The texts of those failures.
std::string StrTooLong();
std::string ListTooLong();


// The display text of a float: shortest round-trip digits in the %g layout.
std::string FormatFloat(double f);

}  // namespace vorn::runtime
