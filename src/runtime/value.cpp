/*
 * Implements the runtime's script values: storage for strings, lists, maps and structs, and the
 * operations that walk whole values, namely display, equality and deep copy. Lists, maps and
 * structs guard their contents with a lock of their own; methods whose names end in Unlocked leave
 * the locking to the caller. The walks copy a container's children out under its lock, release it,
 * and go on from an explicit work list, so they hold no lock across containers and do not recurse
 * on the native stack. Strings, maps and structs come from sized blocks, and freeing one
 * recomputes the size it was allocated with to pick the matching allocator. Replaced or removed
 * values are mostly carried out of the locked region before they are released.
 */
#include "runtime/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "runtime/cpu_features.h"
#include "runtime/quote.h"

namespace vorn::runtime {

// ---- Strings ------------------------------------------------------------------------

std::string StrTooLong() {
  return "out of memory: a string holds at most " + std::to_string(kMaxStrBytes) + " bytes";
}

std::string ListTooLong() {
  return "out of memory: a list holds at most " + std::to_string(kMaxListItems) + " items";
}

namespace {

// ORs the bytes together and tests the top bits once at the end, so there is no early exit. The
// last zero to seven bytes fold into the low byte of `high`, which the mask covers too. An empty
// text counts as ASCII.
bool AllAscii(std::string_view s) {
  // Eight bytes at a time: long texts (joins, file contents) pass through here whole.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, because the text need not be aligned for a
    // 64-bit load.
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

StrObj* StrObj::New(std::string_view s) {
  char* text;
  StrObj* obj = NewUnfilled(s.size(), &text);
  PutBytes(text, s);
  obj->ascii_ = AllAscii(s);
  return obj;
}

// Header and text share one block. On return only the terminator at text[n] is written: the caller
// fills the n bytes before anyone reads them and then settles the ASCII flag, as New does directly
// and other callers do through Seal or SealAscii. Throws std::bad_alloc for a text over
// kMaxStrBytes.
StrObj* StrObj::NewUnfilled(size_t n, char** text) {
  if (n > kMaxStrBytes) throw std::bad_alloc();
  const size_t bytes = BlockBytes(n);
  void* mem = bytes <= kMaxSmallBlock ? AllocSmall(bytes) : ::operator new(bytes);
  auto* obj = ::new (mem) StrObj(static_cast<uint32_t>(n), false);
  // Addressed from the whole block, whose size the text fits, rather than from data_.
  *text = static_cast<char*>(mem) + (obj->data_ - reinterpret_cast<char*>(obj));
  (*text)[n] = '\0';
  return obj;
}

// Scans the finished text, so it must come after the last byte has been written through the
// pointer from NewUnfilled.
void StrObj::Seal() { ascii_ = AllAscii(view()); }

// The size is worked out before the destructor runs, since len_ may not be read afterwards. It
// must equal the size NewUnfilled computed, because the size alone decides which allocator takes
// the block back.
void StrObj::Free() const {
  auto* self = const_cast<StrObj*>(this);
  const size_t bytes = BlockBytes(len_);
  self->~StrObj();
  if (bytes <= kMaxSmallBlock) {
    FreeSmall(self, bytes);
  } else {
    ::operator delete(static_cast<void*>(self));
  }
}

static_assert(sizeof(StrObj) == 24, "a str's header ends at its 17th byte");
// Lengths are stored in 32 bits; this keeps the narrowing cast in NewUnfilled from losing any.
static_assert(kMaxStrBytes <= std::numeric_limits<uint32_t>::max());

// Empty strings share one pinned object, made on the first call; initialisation of a
// function-local static is thread-safe, so concurrent first calls still make just one.
Value Str(std::string_view s) {
  if (s.empty()) {
    static StrObj* const empty = [] {
      StrObj* e = StrObj::New("");
      e->Pin();
      return e;
    }();
    return Value::FromObject(Kind::Str, empty);
  }
  return Value::FromNewObject(Kind::Str, StrObj::New(s));
}

// For text the caller already knows to be ASCII: the flag is set through SealAscii without the
// scan that Str pays for. Passing other bytes would record a wrong flag.
Value AsciiStr(std::string_view s) {
  if (s.empty()) return Str(s);
  char* text;
  StrObj* obj = StrObj::NewUnfilled(s.size(), &text);
  PutBytes(text, s);
  obj->SealAscii();
  return Value::FromNewObject(Kind::Str, obj);
}

// ---- Lists --------------------------------------------------------------------------

ListObj::~ListObj() {
  for (Value& v : items) v.ReleaseStr();
}

// The count can be out of date as soon as the lock is released, so it cannot guard a later Get or
// Push; Get checks the index itself, and PushBelow tests the size and appends in one step.
size_t ListObj::Len() const {
  std::lock_guard<SpinLock> g(mu);
  return items.size();
}

// Copies the item while the lock is held, so the caller has its own Value even if another thread
// replaces the item right after. An index past the end returns false and leaves *out alone.
bool ListObj::Get(size_t i, Value* out) const {
  std::lock_guard<SpinLock> g(mu);
  if (i >= items.size()) return false;
  *out = items[i];
  return true;
}

bool ListObj::Set(size_t i, Value v) {
  // The replaced value is released after the lock is dropped: freeing it may take long.
  Value old;
  // Declared after `old` and therefore destroyed before it: this order is what opens the lock
  // before the replaced value is released.
  std::lock_guard<SpinLock> g(mu);
  if (i >= items.size()) return false;
  old = std::exchange(items[i], std::move(v));
  return true;
}

namespace {

// Room for one more item. A long list grows fourfold rather than twofold: every move to a
// larger block writes the items into fresh pages, and the pages of a block beyond what
// the list fills are never touched, so this halves what growing to millions of items
// costs in copies and page faults without adding to the memory in use.
void MakeRoom(std::vector<Value>& items) {
  constexpr size_t kLong = size_t{1} << 20;
  const size_t n = items.size();
  // A list that is short or still has spare room is left to the vector. A full list of 1,048,576
  // items asks for room for 4,194,304, or for kMaxListItems if that is smaller.
  if (n < kLong || n < items.capacity()) return;
  // Near the bound on items the vector's own doubling takes over.
  if (const size_t want = std::min(4 * n, kMaxListItems); want > 2 * n) items.reserve(want);
}

}  // namespace

// Applies no limit on the number of items; PushBelow is the variant that does.
void ListObj::Push(Value v) {
  std::lock_guard<SpinLock> g(mu);
  MakeRoom(items);
  items.push_back(std::move(v));
}

// The size test and the append happen under one lock, so threads pushing together cannot exceed
// `limit` between them. The value comes by pointer so that a refusal leaves it with the caller; it
// is moved from only on success.
bool ListObj::PushBelow(Value* v, size_t limit) {
  std::lock_guard<SpinLock> g(mu);
  if (items.size() >= limit) return false;
  MakeRoom(items);
  items.push_back(std::move(*v));
  return true;
}

// The item leaves the list under the lock but reaches *out after it, because that assignment also
// releases whatever *out held before. An empty list returns false with *out unchanged.
bool ListObj::Pop(Value* out) {
  Value last;
  {
    std::lock_guard<SpinLock> g(mu);
    if (items.empty()) return false;
    last = std::move(items.back());
    items.pop_back();
  }
  *out = std::move(last);
  return true;
}

// Gives callers such as the display, equality and copy walks a stable set of items to go through
// without holding the lock. Later changes to the list do not show in it.
std::vector<Value> ListObj::Snapshot() const {
  std::lock_guard<SpinLock> g(mu);
  return items;
}

// ---- Maps ---------------------------------------------------------------------------

namespace {

// What each read-only map is called in refusals. Entries leave with their maps.
std::mutex& readOnlyNamesMu() {
  // Never deleted, so a map destroyed while the program shuts down can still lock it.
  static auto* mu = new std::mutex;
  return *mu;
}
// Keyed by address, which is why ~MapObj must erase its entry: a later map could be placed at the
// same address and would inherit the name.
std::unordered_map<const MapObj*, std::string>& readOnlyNames() {
  static auto* names = new std::unordered_map<const MapObj*, std::string>;
  return *names;
}

}  // namespace

static_assert(sizeof(MapObj) == 48, "the map's fields pack into 48 bytes");

// cap_ follows growth, whereas inline_cap_ keeps the room the map was allocated with, which Free
// needs to compute the size of the block.
MapObj::MapObj(uint32_t inlineCap)
    : inline_cap_(static_cast<uint16_t>(inlineCap)), cap_(inlineCap) {}

// The map and its first block of tags and entries are a single allocation. A capacity of 65,535
// still fits this way; 65,536 takes the separate heap block.
MapObj* MapObj::New(size_t capacity) {
  // Larger maps start with a heap block: the inline count has 16 bits.
  if (capacity > 0xFFFF) {
    MapObj* m = New(0);
    // No Value owns the map yet, so when Grow throws it has to be freed here by hand.
    try {
      m->Grow(capacity);
    } catch (const std::bad_alloc&) {
      m->Free();
      throw;
    }
    return m;
  }
  void* mem = AllocBlock(sizeof(MapObj) + OwnBytes(capacity));
  return ::new (mem) MapObj(static_cast<uint32_t>(capacity));
}

MapObj::~MapObj() {
  // Read without the lock, since nobody else may be using a map that is being destroyed.
  if (read_only_) {
    std::lock_guard<std::mutex> g(readOnlyNamesMu());
    readOnlyNames().erase(this);
  }
  Entry* entries = EntryArray();
  // Runs to size_ rather than live_: a deleted entry has a null key, but its Value is still
  // constructed and must be destroyed as well.
  for (size_t j = 0; j < size_; ++j) {
    if (entries[j].key != nullptr) entries[j].key->ReleaseLeaf();
    entries[j].val.ReleaseStr();
    entries[j].val.~Value();
  }
  // A block inside the map's own allocation is not freed here; it goes when Free returns the whole
  // map.
  if (OnHeap()) FreeBlock(Tags(), BlockBytes(cap_));
  if (slots_ != nullptr) FreeBlock(slots_, SlotCount() * sizeof(Slot));
}

// inline_cap_ is read before the destructor ends the object's life. The size has to match the one
// New passed to AllocBlock.
void MapObj::Free() const {
  auto* self = const_cast<MapObj*>(this);
  const size_t bytes = sizeof(MapObj) + OwnBytes(inline_cap_);
  self->~MapObj();
  FreeBlock(self, bytes);
}

void* MapObj::AllocBlock(size_t bytes) {
  return bytes <= kMaxSmallBlock ? AllocSmall(bytes) : ::operator new(bytes);
}

// `bytes` must be the same count given to AllocBlock, because nothing in the block records which
// allocator it came from.
void MapObj::FreeBlock(void* block, size_t bytes) {
  if (bytes <= kMaxSmallBlock) {
    FreeSmall(block, bytes);
  } else {
    ::operator delete(block);
  }
}

// Cut to 32 bits so that a hash fits in an index slot next to the entry's position. Methods that
// take a hash expect exactly this value for the key they are given.
uint32_t MapObj::Hash(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
}

// Linear probing over a power-of-two table: with 32 slots, a hash of 65 starts at slot 1 and wraps
// after slot 31. Deleted slots are stepped over rather than ending the search, since the key may
// lie behind them. Needs an index, so slots_ must not be null.
size_t MapObj::FindSlot(std::string_view key, uint32_t hash) const {
  const size_t mask = SlotCount() - 1;
  const Entry* entries = EntryArray();
  // Ends at an empty slot, and one always exists.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // A slot's pos is the entry's position plus one, so 1 means entry 0 and a zeroed slot is
    // empty.
    if (s.pos == 0) return kNone;
    if (s.pos != kGone && s.hash == hash && entries[s.pos - 1].key->view() == key) return i;
  }
}

// Without an index it scans the one-byte tags in order and compares keys only where the tag
// matches; with one it goes through FindSlot. The result is a position among the entries, deleted
// ones counted. The caller must hold the lock.
inline size_t MapObj::FindEntry(std::string_view key, uint32_t hash) const {
  if (slots_ == nullptr) {
    const uint8_t tag = Tag(hash);
    const uint8_t* tags = Tags();
    // A block holds the tags first and the entries after them, TagRoom(cap_) bytes in.
    const Entry* entries = reinterpret_cast<const Entry*>(tags + TagRoom(cap_));
    for (size_t j = 0; j < size_; ++j) {
      if (tags[j] != tag) continue;
      // Deleting an entry clears its key but not its tag, so a matching tag can belong to a
      // deleted entry.
      const StrObj* k = entries[j].key;
      // The same str object (a shared key or constant) needs no byte comparison.
      if (k != nullptr && k->size() == key.size() &&
          (k->data() == key.data() || std::memcmp(k->data(), key.data(), key.size()) == 0)) {
        return j;
      }
    }
    return kNone;
  }
  const size_t i = FindSlot(key, hash);
  return i == kNone ? kNone : slots_[i].pos - 1;
}

// Moves tags and entries to a block with at least twice the room. A full map of 8 asked for 9 gets
// 16; an empty map without room asked for 1 gets 4. Positions stay the same, so the index remains
// valid, but pointers into the old entries do not. Throws std::bad_alloc, with the map unchanged,
// when n exceeds 32 bits or memory runs out.
void MapObj::Grow(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  // The room always grows, so a map whose room differs from its own block's is on the heap.
  size_t cap = std::max<size_t>({n, 2 * size_t{cap_}, size_t{cap_} + 1, 4});
  // Doubling can pass 32 bits even when n does not; cap_ could not hold the result.
  cap = std::min<size_t>(cap, std::numeric_limits<uint32_t>::max());
  auto* tags = static_cast<uint8_t*>(AllocBlock(BlockBytes(cap)));
  auto* block = reinterpret_cast<Entry*>(tags + TagRoom(cap));
  Entry* entries = EntryArray();
  // Keys move as bare pointers together with the reference the map holds, so no count changes.
  // Deleted entries move along too, which is what keeps positions stable.
  for (size_t j = 0; j < size_; ++j) {
    ::new (&block[j]) Entry{entries[j].key, std::move(entries[j].val)};
    entries[j].val.~Value();
  }
  std::memcpy(tags, Tags(), size_);
  // Has to come before the two updates below: the old block is found through the pointer about to
  // be overwritten, and its size through the old cap_. For a map that was still inline, that
  // pointer is written over its own tags and entries, so they must have been moved out by then.
  if (OnHeap()) FreeBlock(Tags(), BlockBytes(cap_));
  *reinterpret_cast<uint8_t**>(OwnBlock()) = tags;
  cap_ = static_cast<uint32_t>(cap);
}

// Builds a fresh table of `capacity` slots, which must be a power of two above the number of live
// entries so that probing finds an empty slot. The table is allocated before anything changes, so
// a failure keeps the old index.
void MapObj::Reindex(size_t capacity) {
  auto* slots = static_cast<Slot*>(AllocBlock(capacity * sizeof(Slot)));
  std::memset(slots, 0, capacity * sizeof(Slot));
  const size_t mask = capacity - 1;
  size_t used = 0;
  // Compares no keys: those of one map are distinct, so the first empty slot will do.
  auto put = [&](uint32_t hash, uint32_t pos) {
    size_t i = hash & mask;
    while (slots[i].pos != 0) i = (i + 1) & mask;
    slots[i] = Slot{hash, pos};
    ++used;
  };
  if (slots_ != nullptr) {
    // An existing index supplies the stored hashes, which saves hashing the keys again, and its
    // deleted slots are left behind here.
    for (size_t i = 0, n = SlotCount(); i < n; ++i) {
      if (slots_[i].pos != 0 && slots_[i].pos != kGone) put(slots_[i].hash, slots_[i].pos);
    }
    FreeBlock(slots_, SlotCount() * sizeof(Slot));
  } else {
    const Entry* entries = EntryArray();
    for (size_t j = 0; j < size_; ++j) {
      if (entries[j].key != nullptr) {
        put(Hash(entries[j].key->view()), static_cast<uint32_t>(j + 1));
      }
    }
  }
  slots_ = slots;
  // Stored as the exponent, 6 for 64 slots. It may change only after the old table is freed, whose
  // size comes from SlotCount().
  slot_bits_ = static_cast<uint8_t>(std::countr_zero(capacity));
  used_ = used;
}

// Runs after Append has raised size_, so size_ is already the new entry's position plus one, the
// form slots store.
void MapObj::IndexLast(uint32_t hash) {
  if (slots_ == nullptr) {
    // The index starts over all entries, this one included. Should it fail, lookups
    // search the entries one by one, which is slower but still right.
    if (size_ > kLinear) Reindex(IndexRoom(live_));
    return;
  }
  // The key is new, so the first empty or deleted slot on its path takes it.
  const size_t mask = SlotCount() - 1;
  size_t i = hash & mask;
  while (slots_[i].pos != 0 && slots_[i].pos != kGone) i = (i + 1) & mask;
  // used_ counts slots that are not empty, deleted ones included, so taking over a deleted slot
  // does not raise it.
  if (slots_[i].pos == 0) ++used_;
  slots_[i] = Slot{hash, size_};
}

// The smallest power of two, at least 32, that leaves the table no more than half full: 16 live
// entries get 32 slots, 17 get 64.
size_t MapObj::IndexRoom(size_t live) {
  size_t capacity = 32;
  while (capacity < 2 * live) capacity *= 2;
  return capacity;
}

// Counts live entries; size_ would include deleted ones that Compact has not removed yet.
size_t MapObj::Len() const {
  std::shared_lock<SpinLock> g(mu);
  return live_;
}

bool MapObj::Get(std::string_view key, Value* out) const { return Get(key, Hash(key), out); }

// `hash` must be Hash(key), which lets a caller that looks up one key repeatedly compute it once.
// The lock is shared, so readers do not shut each other out.
bool MapObj::Get(std::string_view key, uint32_t hash, Value* out) const {
  std::shared_lock<SpinLock> g(mu);
  const size_t j = FindEntry(key, hash);
  if (j == kNone) return false;
  *out = EntryArray()[j].val;
  return true;
}

// Also hands back the stored key object and its position, which a caller can keep and try with
// GetAt next time.
bool MapObj::Get(std::string_view key, uint32_t hash, Value* out, Ref<StrObj>* keyObj,
                 size_t* pos) const {
  std::shared_lock<SpinLock> g(mu);
  const size_t j = FindEntry(key, hash);
  if (j == kNone) return false;
  const Entry& e = EntryArray()[j];
  *out = e.val;
  *keyObj = Ref<StrObj>(e.key);
  *pos = j;
  return true;
}

// A shortcut past hashing and probing. Compact may have moved the entry, so the position counts
// only if the very same key object is still there; the caller must keep that object alive, or its
// address could be reused. `key` must not be null, as deleted entries have null keys. False means
// the guess failed, not that the key is absent.
bool MapObj::GetAt(const StrObj* key, size_t pos, Value* out) const {
  std::shared_lock<SpinLock> g(mu);
  if (pos >= size_) return false;
  const Entry& e = EntryArray()[pos];
  if (e.key != key) return false;
  *out = e.val;
  return true;
}

bool MapObj::Has(std::string_view key) const {
  std::shared_lock<SpinLock> g(mu);
  return FindEntry(key, Hash(key)) != kNone;
}

// Tries an existing key first, which needs no new string. `v` is moved from only when the key is
// found, so it is still intact for the second attempt below, which checks read_only_ and searches
// again under a new lock.
bool MapObj::Set(std::string_view key, Value v) {
  {
    Value old;
    std::lock_guard<SpinLock> g(mu);
    if (read_only_) return false;
    if (Value* slot = FindUnlocked(key)) {
      old = std::exchange(*slot, std::move(v));
      // The paths here that replace a value or unlink a key call Changed(); Append, which only
      // adds an entry, does not.
      Changed();
      return true;
    }
  }
  // New key: make its string outside the lock. Another thread may have added the key
  // meanwhile; SetUnlocked then just replaces the value.
  return Set(Str(key), std::move(v));
}

// strKey must be a str. A new entry shares its string object; an existing entry keeps the key
// object and the position it already has.
bool MapObj::Set(const Value& strKey, Value v) {
  const uint32_t hash = Hash(strKey.S());
  Value old;
  std::lock_guard<SpinLock> g(mu);
  if (read_only_) return false;
  const size_t j = FindEntry(strKey.S(), hash);
  if (j != kNone) {
    old = std::exchange(EntryArray()[j].val, std::move(v));
    Changed();
    return true;
  }
  Append(strKey.AsStrObj(), hash, std::move(v));
  return true;
}

bool MapObj::ReadOnly() const {
  std::shared_lock<SpinLock> g(mu);
  return read_only_;
}

void MapObj::MarkReadOnly() {
  std::lock_guard<SpinLock> g(mu);
  read_only_ = true;
}

// Descends through maps nested directly as values; lists and structs are not entered, so maps
// inside them stay as they are. A map that is already read-only keeps its first name and is not
// walked again.
void MakeReadOnly(const Value& map, const std::string& what) {
  if (!map.IsMap() || map.AsMap()->ReadOnly()) return;
  {
    // The name is stored before the flag is set, so a refusal caused by the flag finds it.
    std::lock_guard<std::mutex> g(readOnlyNamesMu());
    readOnlyNames()[map.AsMap()] = what;
  }
  // Must precede the recursion: for a map that contains itself, the check at the top then ends the
  // walk.
  map.AsMap()->MarkReadOnly();
  for (const Value& v : map.AsMap()->Values()) MakeReadOnly(v, what);
}

// `m` serves only as a lookup key here and is not dereferenced. A map with no recorded name is
// called "map" in the message.
HostErr ReadOnlyError(const MapObj* m) {
  std::string what = "map";
  {
    std::lock_guard<std::mutex> g(readOnlyNamesMu());
    auto it = readOnlyNames().find(m);
    if (it != readOnlyNames().end()) what = it->second;
  }
  return MakeError(what + " is read-only: its members cannot be assigned or deleted");
}

bool MapObj::Delete(std::string_view key) {
  // The removed key and value are released after unlocking.
  StrObj* old_key = nullptr;
  Value old_val;
  {
    std::lock_guard<SpinLock> g(mu);
    const size_t j = Unlink(key);
    if (j == kNone) return false;
    old_key = std::exchange(EntryArray()[j].key, nullptr);
    old_val = std::move(EntryArray()[j].val);
    // Compact recognises deleted entries by their null key, so the key and value have to be taken
    // out first.
    Compact();
  }
  old_key->Release();
  return true;
}

// Keys come in insertion order. Replacing a value keeps the key's place, while deleting and adding
// it again puts it at the end.
std::vector<Value> MapObj::Keys() const {
  std::shared_lock<SpinLock> g(mu);
  std::vector<Value> out;
  out.reserve(live_);
  for (const Entry& e : EntriesUnlocked()) {
    if (e.key != nullptr) out.push_back(Value::FromObject(Kind::Str, e.key));
  }
  return out;
}

std::vector<Value> MapObj::Values() const {
  std::shared_lock<SpinLock> g(mu);
  std::vector<Value> out;
  out.reserve(live_);
  for (const Entry& e : EntriesUnlocked()) {
    if (e.key != nullptr) out.push_back(e.val);
  }
  return out;
}

// Pairs keys and values from one moment, which separate calls to Keys and Values could not promise
// while other threads write.
std::vector<std::pair<Value, Value>> MapObj::Entries() const {
  std::shared_lock<SpinLock> g(mu);
  std::vector<std::pair<Value, Value>> out;
  out.reserve(live_);
  for (const Entry& e : EntriesUnlocked()) {
    if (e.key != nullptr) out.emplace_back(Value::FromObject(Kind::Str, e.key), e.val);
  }
  return out;
}

Value* MapObj::FindUnlocked(std::string_view key) { return FindUnlocked(key, Hash(key)); }

// The pointer leads into the entry block: it is good only while the caller holds the lock and
// until the map next grows or compacts.
Value* MapObj::FindUnlocked(std::string_view key, uint32_t hash) {
  const size_t j = FindEntry(key, hash);
  return j == kNone ? nullptr : &EntryArray()[j].val;
}

void MapObj::SetUnlocked(const Value& strKey, Value v) {
  SetUnlocked(strKey.AsStrObj(), Hash(strKey.S()), std::move(v));
}

void MapObj::SetUnlocked(const Value& strKey, uint32_t hash, Value v) {
  SetUnlocked(strKey.AsStrObj(), hash, std::move(v));
}

// The caller must hold the exclusive lock or be the map's sole user, and read_only_ is not checked
// here. Unlike in Set, a replaced value is released on the spot, under whatever lock the caller
// holds.
void MapObj::SetUnlocked(StrObj* key, uint32_t hash, Value v) {
  const size_t j = FindEntry(key->view(), hash);
  if (j != kNone) {
    EntryArray()[j].val = std::move(v);
    Changed();
    return;
  }
  Append(key, hash, std::move(v));
}

// Copies the entries of `src` over this map's, replacing values of shared keys. Neither map is
// locked here. An empty target takes the fast path: keys need no lookup, and deleted entries are
// skipped, so a source with 5 entries of which 2 are deleted yields 3 packed ones.
void MapObj::SetAllUnlocked(const MapObj& src) {
  if (live_ != 0 || src.live_ == 0) {
    for (const Entry& e : src.EntriesUnlocked()) {
      if (e.key != nullptr) SetUnlocked(e.key, Hash(e.key->view()), e.val);
    }
    return;
  }
  // The keys of one map are distinct: copy them with their tags, then index once. An
  // empty map has no entries, deleted or not, and no index (Compact sees to it).
  if (cap_ < src.live_) Grow(src.live_);
  const uint8_t* srcTags = src.Tags();
  const Entry* srcEntries = src.EntryArray();
  uint8_t* tags = Tags();
  Entry* entries = EntryArray();
  for (size_t j = 0; j < src.size_; ++j) {
    const Entry& e = srcEntries[j];
    if (e.key == nullptr) continue;
    // Entries hold bare key pointers, so each map has to count its own reference.
    e.key->Retain();
    ::new (&entries[size_]) Entry{e.key, e.val};
    tags[size_++] = srcTags[j];
  }
  live_ = size_;
  // Indexing once at the end avoids rebuilding the index repeatedly as the entries go in.
  if (size_ > kLinear) Reindex(IndexRoom(live_));
}

// Makes room for entries only; the index still grows by itself as they arrive.
void MapObj::ReserveUnlocked(size_t n) {
  if (n > cap_) Grow(n);
}

// The key must not be in the map, as nothing here looks for it. The index is rebuilt before more
// than two thirds of its slots are used: with 32 slots, at 21 used, since 3 * 22 exceeds 64. That
// also guarantees the empty slot that ends a search.
void MapObj::Append(StrObj* key, uint32_t hash, Value v) {
  // Room first, entries and index slots alike: a failed allocation leaves the map as
  // it was.
  if (size_ == cap_) Grow(size_t{size_} + 1);
  // The index grows to twice the live entries; deleted slots are dropped on the way.
  if (slots_ != nullptr && 3 * (used_ + 1) > 2 * SlotCount()) Reindex(IndexRoom(live_ + 1));
  // Taken after the allocations above, so that a throw there leaves no stray reference.
  key->Retain();
  ::new (&EntryArray()[size_]) Entry{key, std::move(v)};
  Tags()[size_] = Tag(hash);
  ++size_;
  ++live_;
  IndexLast(hash);
}

// Takes the key out of the index and the live count but leaves the entry itself in place. The
// caller must then clear its key, dispose of the value and call Compact, all under the same lock.
size_t MapObj::Unlink(std::string_view key) {
  const uint32_t hash = Hash(key);
  size_t j;
  if (slots_ == nullptr) {
    j = FindEntry(key, hash);
    if (j == kNone) return kNone;
  } else {
    const size_t i = FindSlot(key, hash);
    if (i == kNone) return kNone;
    j = slots_[i].pos - 1;
    // Marked deleted rather than empty: an empty slot would cut off keys that were placed further
    // along the same probe path.
    slots_[i].pos = kGone;
  }
  --live_;
  Changed();
  return j;
}

// Releases the key and value while the caller's lock is held; Delete is the form that waits until
// after unlocking.
bool MapObj::DeleteUnlocked(std::string_view key) {
  const size_t j = Unlink(key);
  if (j == kNone) return false;
  Entry& e = EntryArray()[j];
  std::exchange(e.key, nullptr)->Release();
  e.val = Value();
  Compact();
  return true;
}

// Runs after each delete and may renumber entries. Below 16 entries, or while at least half are
// live, it does nothing unless the map is empty: 20 entries with 10 live stay, with 9 live they
// are packed. An emptied map drops its entries and index but keeps its block for reuse.
void MapObj::Compact() {
  if (live_ == 0) {
    Entry* entries = EntryArray();
    // The keys are null by now, so just the Values are left to destroy.
    for (size_t j = 0; j < size_; ++j) entries[j].val.~Value();
    size_ = 0;
    if (slots_ != nullptr) {
      FreeBlock(slots_, SlotCount() * sizeof(Slot));
      slots_ = nullptr;
    }
    used_ = 0;
    return;
  }
  // Rebuild only when tombstones outnumber live entries, so deletes stay O(1) amortised.
  if (size_ < 16 || live_ * 2 >= size_) return;
  // Live entries slide down in order; the index learns their new positions.
  std::vector<uint32_t> moved(slots_ != nullptr ? size_ : 0);
  uint8_t* tags = Tags();
  Entry* entries = EntryArray();
  uint32_t w = 0;
  for (uint32_t j = 0; j < size_; ++j) {
    if (entries[j].key == nullptr) {
      entries[j].val.~Value();
      continue;
    }
    // Maps an old position to the new slot value. With entry 1 of three deleted, moved[0] is 1 and
    // moved[2] is 2, so the slot of the last entry changes from 3 to 2.
    if (!moved.empty()) moved[j] = w + 1;
    // Until the first gap an entry is already in its place, and constructing it over itself would
    // destroy its value.
    if (w != j) {
      ::new (&entries[w]) Entry{entries[j].key, std::move(entries[j].val)};
      entries[j].val.~Value();
      tags[w] = tags[j];
    }
    ++w;
  }
  size_ = w;
  if (slots_ == nullptr) return;
  // Few enough entries are left to scan, so the map goes back to working without an index.
  if (size_ <= kLinear) {
    FreeBlock(slots_, SlotCount() * sizeof(Slot));
    slots_ = nullptr;
    used_ = 0;
    return;
  }
  // The positions must be corrected before Reindex, which copies them from the old slots as they
  // stand.
  for (size_t i = 0, n = SlotCount(); i < n; ++i) {
    Slot& s = slots_[i];
    if (s.pos != 0 && s.pos != kGone) s.pos = moved[s.pos - 1];
  }
  // The capacity stays the same; the point is to shed the deleted slots and count used_ afresh.
  Reindex(SlotCount());
}

Value NewMap() { return Value::FromNewObject(Kind::Map, MapObj::New()); }

Value NewMap(size_t capacity) { return Value::FromNewObject(Kind::Map, MapObj::New(capacity)); }

// ---- Structs ------------------------------------------------------------------------

namespace {

// The pointer leads into `fields` and is good while that vector is unchanged; null means there is
// no such field.
std::pair<std::string, Value>* FindField(std::vector<std::pair<std::string, Value>>& fields,
                                         std::string_view name) {
  for (auto& f : fields) {
    if (f.first == name) return &f;
  }
  return nullptr;
}

struct NameHashFn {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The layout of structs without fields; never freed.
const Ref<const StructLayout>& EmptyLayout() {
  static const Ref<const StructLayout>* empty = [] {
    auto made = MakeRef<StructLayout>();
    // Marks the layout as exempt from counting; SetLayout checks this before it retains or
    // releases one.
    made->immortal = true;
    return new Ref<const StructLayout>(std::move(made));
  }();
  return *empty;
}

}  // namespace

// Returns names.size() when the name is missing, which callers must compare against before using
// the result as an index.
size_t StructLayout::Find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// Equal names give the same string object. Entries are not erased and a node-based set does not
// move them when it rehashes, so the reference stays good for the life of the process. Each
// distinct name therefore stays in memory.
const std::string& StructObj::InternTypeName(std::string_view name) {
  static std::mutex* mu = new std::mutex;
  static auto* names = new std::unordered_set<std::string, NameHashFn, std::equal_to<>>;
  std::lock_guard<std::mutex> g(*mu);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  return *it;
}

// Interned like other type names, so a struct's type can be recognised as Secret by address
// instead of by spelling.
const std::string* const kSecretTypeName = &StructObj::InternTypeName("Secret");

// Determined once at start-up. x86 processors with AVX carry out aligned 16-byte loads and stores
// atomically.
const bool kWholeValueAtomic = CpuHasAvx();

void StructObj::SetLayout(const StructLayout* next) {
  // Retained before the old layout is released, so setting the layout already in use cannot free
  // it in between.
  if (!next->immortal) next->Retain();
  const StructLayout* old = Layout();
  if (heap()) {
    heap_block()->layout = next;
  } else {
    // Atomic because readers may check this word without holding the lock.
    std::atomic_ref<uintptr_t>(layout_word_)
        .store(reinterpret_cast<uintptr_t>(next), std::memory_order_relaxed);
  }
  if (!old->immortal) old->Release();
}

// The value slots are raw memory that the caller must construct. The layout pointer is copied
// without counting a reference.
StructObj::HeapBlock* StructObj::NewHeapBlock(const StructLayout* layout, size_t room) {
  auto* block = static_cast<HeapBlock*>(::operator new(sizeof(HeapBlock) + room * sizeof(Value)));
  block->layout = layout;
  block->room = room;
  return block;
}

StructObj* StructObj::New(std::string_view typeName) {
  return New(typeName, EmptyLayout().get());
}

StructObj* StructObj::New(std::string_view typeName, const StructLayout* layout) {
  return NewInterned(InternTypeName(typeName), layout);
}

// typeName must already be the interned string. The values are either all inline or all in a heap
// block: with one field more than kMaxInline, the inline count is 0 and the block has room for
// every field.
StructObj* StructObj::NewInterned(const std::string& typeName, const StructLayout* layout) {
  const size_t n = layout->names.size();
  // A struct too big to keep its values inline keeps them all in a heap block.
  const size_t inline_n = n <= kMaxInline ? n : 0;
  const size_t bytes = BlockBytes(inline_n);
  void* mem = bytes <= kMaxSmallBlock ? AllocSmall(bytes) : ::operator new(bytes);
  auto* s = ::new (mem) StructObj(typeName, layout, inline_n);
  Value* values = s->InlineValues();
  if (inline_n != n) {
    HeapBlock* block = NewHeapBlock(layout, n);
    // The word holds either the layout pointer itself or, with kHeapTag set, the heap block that
    // in turn holds the layout pointer.
    s->layout_word_ = reinterpret_cast<uintptr_t>(block) | kHeapTag;
    values = block->values();
  }
  for (size_t i = 0; i < n; ++i) new (&values[i]) Value();
  return s;
}

// The size depends on the inline slot count from creation, which moving the values to the heap
// does not change. It is read before the destructor runs.
void StructObj::Free() const {
  auto* self = const_cast<StructObj*>(this);
  const size_t bytes = BlockBytes(inline_n());
  self->~StructObj();
  if (bytes <= kMaxSmallBlock) {
    FreeSmall(self, bytes);
  } else {
    ::operator delete(static_cast<void*>(self));
  }
}

// Moves the values to a heap block with `room` slots, also when they are inline now; nothing here
// moves them back inline. `room` must cover the current fields, and the caller holds the lock. The
// layout reference passes to the new block uncounted.
void StructObj::Regrow(size_t room) {
  const StructLayout* layout = Layout();
  const size_t n = layout->names.size();
  Value* values = Values();
  HeapBlock* grown = NewHeapBlock(layout, room);
  // The inline slots keep their bits, without the references, which move: a reader that
  // checked the layout word just before it changed still finds the field's value there
  // (objects are never read from them without the lock). A StorePlainAt racing with the
  // move may still write a plain value there, which is then lost.
  for (size_t i = 0; i < n; ++i) new (&grown->values()[i]) Value(Value::LoadRaw(&values[i]));
  if (heap()) ::operator delete(static_cast<void*>(heap_block()));
  std::atomic_ref<uintptr_t>(layout_word_)
      .store(reinterpret_cast<uintptr_t>(grown) | kHeapTag, std::memory_order_relaxed);
}

bool StructObj::Get(std::string_view field, Value* out) const {
  std::lock_guard g(mu);
  const StructLayout* layout = Layout();
  const size_t i = layout->Find(field);
  if (i == layout->names.size()) return false;
  *out = Value::LoadWhole(&Values()[i]);
  return true;
}

bool StructObj::Has(std::string_view field) const {
  std::lock_guard g(mu);
  const StructLayout* layout = Layout();
  return layout->Find(field) != layout->names.size();
}

// A field the struct lacks is added rather than refused, but it is not entered in the display
// order, so printing the struct leaves it out.
void StructObj::Set(std::string_view field, Value v) {
  Value old;
  std::lock_guard g(mu);
  const StructLayout* layout = Layout();
  const size_t i = layout->Find(field);
  if (i != layout->names.size()) {
    old = Value::ExchangeWhole(&Values()[i], std::move(v));
    return;
  }
  AddFieldUnlocked(field, std::move(v), false);
}

// Layouts are shared between structs, so a changed copy is made instead of editing the current
// one. The name must not be present yet, since nothing here checks for it.
void StructObj::AddFieldUnlocked(std::string_view name, Value v, bool shown) {
  const StructLayout* layout = Layout();
  const size_t n = layout->names.size();
  // A full struct doubles its room with a minimum of 4: none becomes 4, and 3 become 6.
  if (n == Room()) Regrow(std::max<size_t>(4, 2 * n));
  auto grown = MakeRef<StructLayout>(layout->names, layout->order);
  grown->names.emplace_back(name);
  if (shown) grown->order.emplace_back(name);
  // The slot past the last field is raw memory, so the value is constructed there, and before the
  // layout that counts it is installed.
  new (&Values()[n]) Value(std::move(v));
  SetLayout(grown.get());
}

// Replaces all fields and the layout together. `values` must hold one value for each name in
// `next`. The old values are dropped first, so Regrow has just empty ones to move.
void StructObj::ResetUnlocked(Ref<const StructLayout> next, std::vector<Value> values) {
  const size_t n = Layout()->names.size();
  for (size_t i = 0; i < n; ++i) Values()[i] = Value();
  if (next->names.size() > Room()) Regrow(next->names.size());
  Value* own = Values();
  for (size_t i = 0; i < next->names.size(); ++i) {
    // Slots below n hold constructed Values and are assigned; those above are raw and must be
    // constructed. Going from 2 fields to 3 assigns slots 0 and 1 and constructs slot 2; going
    // from 3 to 1 leaves slots 1 and 2 to the destroying loop below.
    if (i < n) {
      own[i] = std::move(values[i]);
    } else {
      new (&own[i]) Value(std::move(values[i]));
    }
  }
  for (size_t i = next->names.size(); i < n; ++i) own[i].~Value();
  // Comes last, because the layout's name count tells other code how many slots are constructed.
  SetLayout(next.get());
}

size_t StructObj::FieldCount() const {
  std::lock_guard g(mu);
  return Layout()->names.size();
}

std::vector<std::string> StructObj::OrderSnapshot() const {
  std::lock_guard g(mu);
  return Layout()->order;
}

// Follows the layout's positions and includes fields missing from the display order, so equality
// sees them too.
std::vector<std::pair<std::string, Value>> StructObj::FieldsSnapshot() const {
  std::lock_guard g(mu);
  const StructLayout* layout = Layout();
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(layout->names.size());
  for (size_t i = 0; i < layout->names.size(); ++i) {
    out.emplace_back(layout->names[i], Value::LoadWhole(&Values()[i]));
  }
  return out;
}

Value Struct(std::string typeName, std::vector<std::pair<std::string, Value>> fields,
             std::vector<std::string> order) {
  // Field names are unique; a repeated name keeps its first position and its last value.
  auto layout = MakeRef<StructLayout>();
  layout->names.reserve(fields.size());
  // The position each input field ends up in. For the names a, b, a it holds 0, 1, 0, so the third
  // value overwrites the first.
  std::vector<size_t> slot;
  slot.reserve(fields.size());
  for (const auto& f : fields) {
    const size_t i = layout->Find(f.first);
    if (i == layout->names.size()) layout->names.push_back(f.first);
    slot.push_back(i);
  }
  layout->order = std::move(order);
  StructObj* s = StructObj::New(typeName, layout.get());
  // Written without the lock, as no other thread can reach the new struct yet.
  for (size_t j = 0; j < fields.size(); ++j) s->ValueAt(slot[j]) = std::move(fields[j].second);
  return Value::FromNewObject(Kind::Struct, s);
}

// ---- Other constructors ---------------------------------------------------------------

Value List(std::vector<Value> items) {
  return Value::FromNewObject(Kind::List, new ListObj(std::move(items)));
}

Value Func(Ref<FuncObj> f) { return Value::FromObject(Kind::Fn, f.get()); }

Value MakeBuiltin(std::string name, int arity, Builtin fn, BuiltinObj::Inline inl) {
  return Value::FromObject(Kind::Builtin,
                           new BuiltinObj(std::move(name), arity, std::move(fn), inl));
}

Value TypeInfoValue(Ref<TypeInfo> t) { return Value::FromObject(Kind::TypeInfo, t.get()); }

Value MakeIter(Ref<Object> it) { return Value::FromObject(Kind::Iter, it.get()); }

Value Ok(Value v) { return Value::FromNewObject(Kind::Result, new ResultObj(true, std::move(v))); }

Value Err(Value e) { return Value::FromNewObject(Kind::Result, new ResultObj(false, std::move(e))); }

namespace {

Ref<TypeInfo> PinnedType(const char* name, const char* kind) {
  Ref<TypeInfo> t = MakeRef<TypeInfo>(name, kind);
  t->Pin();
  return t;
}

}  // namespace

const Ref<TypeInfo>& TypeStr() {
  static const Ref<TypeInfo> t = PinnedType("str", "builtin");
  return t;
}
const Ref<TypeInfo>& TypeInt() {
  static const Ref<TypeInfo> t = PinnedType("int", "builtin");
  return t;
}
const Ref<TypeInfo>& TypeFloat() {
  static const Ref<TypeInfo> t = PinnedType("float", "builtin");
  return t;
}
const Ref<TypeInfo>& TypeBool() {
  static const Ref<TypeInfo> t = PinnedType("bool", "builtin");
  return t;
}
const Ref<TypeInfo>& TypeUnit() {
  static const Ref<TypeInfo> t = PinnedType("unit", "struct");
  return t;
}
const Ref<TypeInfo>& TypeAny() {
  static const Ref<TypeInfo> t = PinnedType("any", "builtin");
  return t;
}

// ---- Host errors --------------------------------------------------------------------

std::string ExitSignal::Message() const {
  if (!Msg.empty()) return Msg;
  return "exit " + std::to_string(Code);
}

HostErr MakeError(std::string message) {
  return std::make_shared<PlainError>(std::move(message));
}

// A null error is no exit: dynamic_cast of a null pointer gives null. `code` may be null; it is
// set to 0 when this returns false, and since 0 can be an exit code too, callers must go by the
// return value.
bool IsExit(const HostErr& err, int64_t* code) {
  const auto* sig = dynamic_cast<const ExitSignal*>(err.get());
  if (sig == nullptr) {
    if (code) *code = 0;
    return false;
  }
  if (code) *code = sig->Code;
  return true;
}

// ---- Display ------------------------------------------------------------------------

namespace {

void AppendFloat(double f, std::string* out) {
  // NaN and the infinities are handled first, because their text has no exponent for the parsing
  // below.
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The scientific form gives the shortest round-trip digits and the decimal exponent
  // of the first one; the layout is then chosen like %g.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (neg) out->push_back('-');
  const int n = static_cast<int>(digits.size());
  // The switch points are those of %g at its default precision, but no digits are dropped:
  // 1234567.5 becomes 1.2345675e+06, while 123456 stays plain. At the other end 0.0001 is written
  // out and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out->push_back('0');
    out->append(std::to_string(mag));
  } else if (exp < 0) {
    out->append("0.");
    // The exponent gives the number of zeros after the point: 0.05 is 5e-02, so one zero goes
    // before the 5.
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
  } else if (n <= exp + 1) {
    out->append(digits);
    // Whole numbers get their trailing zeros back and no point: 100.0 has the single digit 1 and
    // exponent 2, so two zeros follow.
    out->append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out->append(digits, 0, static_cast<size_t>(exp + 1));
    out->push_back('.');
    out->append(digits, static_cast<size_t>(exp + 1));
  }
}

// Field values of a struct in display order (null for names without a field), copied
// out under the struct's lock.
std::vector<Value> OrderedFieldValues(const StructObj* s, std::vector<std::string>* names) {
  // Names and values are read under one lock, so they belong to the same layout.
  std::lock_guard g(s->mu);
  const StructLayout* layout = s->Layout();
  *names = layout->order;
  std::vector<Value> vals;
  vals.reserve(names->size());
  for (const std::string& name : *names) {
    const size_t i = layout->Find(name);
    vals.push_back(i == layout->names.size() ? Value() : Value::LoadWhole(&s->ValueAt(i)));
  }
  return vals;
}

// One open container of the display walk. Its children were copied out under the
// container's lock, so no lock is held while they are displayed. The frame keeps the
// container alive so its address on the path cannot be reused meanwhile.
struct ShowFrame {
  Value self;
  bool on_path;                     // false for Results, which cannot form cycles alone
  std::vector<Value> kids;
  std::vector<std::string> labels;  // printed before each child; empty for lists, Results
  size_t next = 0;
  char close;
};

// Visit writes simple values at once and turns a container into a frame; Run then takes the
// children of the top frame one at a time. path_ holds only the containers open right now, so a
// list that appears twice side by side prints in full both times, while a list holding itself
// prints as [[...]].
class Shower {
 public:
  explicit Shower(std::string* out) : out_(out) {}

  // Iterative so that deep values cannot exhaust the native stack; a container already
  // open on the current path (a cycle) or past the depth limit shows as a marker.
  void Run(const Value& root) {
    Visit(root);
    while (!stack_.empty()) {
      ShowFrame& f = stack_.back();
      if (f.next == f.kids.size()) {
        out_->push_back(f.close);
        // Uses f.self, so it has to come before the pop that destroys the frame.
        if (f.on_path) path_.erase(f.self.Obj());
        stack_.pop_back();
        continue;
      }
      if (f.next > 0) out_->append(", ");
      if (!f.labels.empty()) out_->append(f.labels[f.next]);
      Value kid = std::move(f.kids[f.next]);
      ++f.next;
      Visit(kid);  // may push a frame, invalidating f
    }
  }

 private:
  // Stops a container that is already open or would exceed the depth limit. Results test the depth
  // alone, as they are not entered in path_.
  bool Blocked(const Object* o) const {
    return stack_.size() >= static_cast<size_t>(kMaxValueDepth) || path_.count(o) != 0;
  }

  // The caller has already written the opening bracket; Run writes `close` once the children are
  // done.
  void Open(const Value& v, bool on_path, std::vector<Value> kids,
            std::vector<std::string> labels, char close) {
    if (on_path) path_.insert(v.Obj());
    stack_.push_back(ShowFrame{v, on_path, std::move(kids), std::move(labels), 0, close});
  }

  void Visit(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out_->append("null"); return;
      case Kind::Bool: out_->append(v.B() ? "true" : "false"); return;
      case Kind::Int: out_->append(std::to_string(v.I())); return;
      case Kind::Float: AppendFloat(v.F(), out_); return;
      // Strings print bare even inside containers, whereas map keys are quoted: a map from a to b
      // shows as {"a": b}.
      case Kind::Str: out_->append(v.S()); return;
      case Kind::Unit: out_->append("unit"); return;
      case Kind::Iter: out_->append("<iter>"); return;
      case Kind::Fn:
        out_->append("<fn ").append(v.AsFunc()->name).push_back('>');
        return;
      case Kind::Builtin:
        out_->append("<builtin ").append(v.AsBuiltin()->name).push_back('>');
        return;
      case Kind::TypeInfo:
        out_->append("<type ").append(v.AsTypeInfo()->name).push_back('>');
        return;
      case Kind::List: {
        const ListObj* l = v.AsList();
        if (Blocked(l)) {
          out_->append("[...]");
          return;
        }
        out_->push_back('[');
        Open(v, true, l->Snapshot(), {}, ']');
        return;
      }
      case Kind::Map: {
        const MapObj* m = v.AsMap();
        if (Blocked(m)) {
          out_->append("{...}");
          return;
        }
        std::vector<Value> kids;
        std::vector<std::string> labels;
        for (auto& [k, val] : m->Entries()) {
          std::string label;
          AppendQuoted(k.S(), &label);
          label.append(": ");
          labels.push_back(std::move(label));
          kids.push_back(std::move(val));
        }
        out_->push_back('{');
        Open(v, true, std::move(kids), std::move(labels), '}');
        return;
      }
      case Kind::Struct: {
        const StructObj* s = v.AsStruct();
        // Tested before the type name or any field is looked at, so nothing but the mask is
        // printed, at whatever depth the secret sits.
        if (s->IsSecret()) {
          out_->append("***");
          return;
        }
        out_->append(s->type_name.empty() ? std::string_view("struct") : s->type_name);
        if (Blocked(s)) {
          out_->append("{...}");
          return;
        }
        std::vector<std::string> names;
        std::vector<Value> kids = OrderedFieldValues(s, &names);
        for (std::string& n : names) n.append(": ");
        out_->push_back('{');
        Open(v, true, std::move(kids), std::move(names), '}');
        return;
      }
      case Kind::Result: {
        const ResultObj* r = v.AsResult();
        const char* head = r->ok ? "Ok(" : "Err(";
        out_->append(head);
        if (stack_.size() >= static_cast<size_t>(kMaxValueDepth)) {
          out_->append("...)");
          return;
        }
        Open(v, false, {r->ok ? r->val : r->err}, {}, ')');
        return;
      }
      case Kind::Reserved:
      default:
        out_->append("<unknown>");
        return;
    }
  }

  std::string* out_;
  std::vector<ShowFrame> stack_;
  std::unordered_set<const Object*> path_;
};

}  // namespace

std::string FormatFloat(double f) {
  std::string out;
  AppendFloat(f, &out);
  return out;
}

// The kinds below need no walk and are converted directly; the rest go through Shower.
std::string Value::String() const {
  std::string out;
  switch (kind_) {
    case Kind::Str: return std::string(S());
    case Kind::Int: return std::to_string(u_.i);
    case Kind::Float: AppendFloat(u_.f, &out); return out;
    default: break;
  }
  Shower(&out).Run(*this);
  return out;
}

const char* Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Struct: return "struct";
    case Kind::Fn: return "fn";
    case Kind::Builtin: return "builtin";
    case Kind::Result: return "Result";
    case Kind::TypeInfo: return "TypeInfo";
    case Kind::Unit: return "unit";
    case Kind::Iter: return "Iter";
    default: return "?";
  }
}

// A Result is judged by its outcome alone, so Ok(0) is true and an Err is false whatever it holds.
// Kinds that fall to the default, such as structs and functions, are true.
bool Value::IsTruthy() const {
  switch (kind_) {
    case Kind::Null:
    case Kind::Unit: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0;
    case Kind::Float: return u_.f != 0;  // NaN compares unequal to 0, so it is true
    case Kind::Str: return AsStrObj()->size() != 0;
    case Kind::List: return AsList()->Len() != 0;
    case Kind::Map: return AsMap()->Len() != 0;
    case Kind::Result: return AsResult()->ok;
    default: return true;
  }
}

// ---- Equality -----------------------------------------------------------------------

namespace {

struct PairHash {
  size_t operator()(const std::pair<const Object*, const Object*>& p) const {
    auto a = reinterpret_cast<uintptr_t>(p.first);
    auto b = reinterpret_cast<uintptr_t>(p.second);
    // Scaling the first address makes the hash depend on the order of the pair; a plain XOR would
    // send every pair of identical addresses to 0.
    return std::hash<uintptr_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

// Step either settles a pair or queues its children, and the first mismatch ends the walk. For two
// lists that each contain just themselves, the queued pair is the one already seen, so they
// compare equal. The visited pairs stay in the object, so each comparison takes a fresh EqualWalk.
class EqualWalk {
 public:
  // Iterative over a work list of pairs still to compare. A pair of containers met a
  // second time (a cycle, or shared structure) is taken as equal: its first visit
  // already decides the answer.
  bool Run(const Value& a, const Value& b) {
    work_.emplace_back(a, b);
    while (!work_.empty()) {
      auto [x, y] = std::move(work_.back());
      work_.pop_back();
      if (!Step(x, y)) return false;
    }
    return true;
  }

 private:
  // Visited containers are kept alive for the whole walk, so that another thread
  // dropping one cannot let a new object reuse its address and match a stale pair.
  bool FirstVisit(const Value& x, const Value& y) {
    if (!seen_.insert({x.Obj(), y.Obj()}).second) return false;
    keep_.push_back(x);
    keep_.push_back(y);
    return true;
  }

  bool Step(const Value& x, const Value& y) {
    if (x.kind() != y.kind()) {
      // The integer is rounded to a double first, so 9007199254740993 equals the float
      // 9007199254740992.
      if (x.IsInt() && y.IsFloat()) return static_cast<double>(x.I()) == y.F();
      if (x.IsFloat() && y.IsInt()) return x.F() == static_cast<double>(y.I());
      return false;
    }
    switch (x.kind()) {
      case Kind::Null:
      case Kind::Unit: return true;
      case Kind::Bool: return x.B() == y.B();
      case Kind::Int: return x.I() == y.I();
      // NaN differs from itself, and containers have no identity shortcut, so a list holding NaN
      // is not equal even to itself.
      case Kind::Float: return x.F() == y.F();
      case Kind::Str: return x.S() == y.S();
      case Kind::List: {
        if (!FirstVisit(x, y)) return true;
        std::vector<Value> xs = x.AsList()->Snapshot();
        std::vector<Value> ys = y.AsList()->Snapshot();
        if (xs.size() != ys.size()) return false;
        // Pushed last to first, because the work list is taken from its end: the earliest items
        // are compared first.
        for (size_t i = xs.size(); i-- > 0;) work_.emplace_back(std::move(xs[i]), std::move(ys[i]));
        return true;
      }
      case Kind::Map: {
        if (!FirstVisit(x, y)) return true;
        auto xs = x.AsMap()->Entries();
        const MapObj* ym = y.AsMap();
        // Keys are distinct, so equal counts plus each key of x being found in y mean the key sets
        // match. Insertion order plays no part.
        if (xs.size() != ym->Len()) return false;
        for (auto& [k, v] : xs) {
          Value w;
          if (!ym->Get(k.S(), &w)) return false;
          work_.emplace_back(std::move(v), std::move(w));
        }
        return true;
      }
      case Kind::Struct: {
        const StructObj* xs = x.AsStruct();
        const StructObj* ys = y.AsStruct();
        // A script can build Secret{value: guess}; comparing fields would reveal the
        // secret, so secrets are equal only to themselves.
        if (xs->IsSecret() || ys->IsSecret()) return xs == ys;
        if (xs->type_name != ys->type_name) return false;
        if (!FirstVisit(x, y)) return true;
        auto xf = xs->FieldsSnapshot();
        auto yf = ys->FieldsSnapshot();
        if (xf.size() != yf.size()) return false;
        for (auto& [name, v] : xf) {
          auto* other = FindField(yf, name);
          if (other == nullptr) return false;
          work_.emplace_back(std::move(v), other->second);
        }
        return true;
      }
      case Kind::Result: {
        // Not recorded as visited: a Result cannot close a cycle by itself, and a cycle through a
        // list, map or struct is caught there.
        const ResultObj* xr = x.AsResult();
        const ResultObj* yr = y.AsResult();
        if (xr->ok != yr->ok) return false;
        if (xr->ok) {
          work_.emplace_back(xr->val, yr->val);
        } else {
          work_.emplace_back(xr->err, yr->err);
        }
        return true;
      }
      default:
        // The remaining kinds, such as functions and iterators, are equal only when they are the
        // same object.
        return x.Obj() == y.Obj();
    }
  }

  std::vector<std::pair<Value, Value>> work_;
  std::unordered_set<std::pair<const Object*, const Object*>, PairHash> seen_;
  std::vector<Value> keep_;
};

}  // namespace

// Settles simple values of the same kind without setting up a walk. These cases must agree with
// those in EqualWalk::Step, or a value would compare differently inside a container.
bool Equal(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::Null:
      case Kind::Unit: return true;
      case Kind::Bool: return a.B() == b.B();
      case Kind::Int: return a.I() == b.I();
      case Kind::Float: return a.F() == b.F();
      case Kind::Str: return a.S() == b.S();
      default: break;
    }
  }
  return EqualWalk().Run(a, b);
}

// ---- Integer conversion -------------------------------------------------------------

bool AsInt(const Value& v, int64_t* out, std::string* err) {
  switch (v.kind()) {
    case Kind::Int:
      *out = v.I();
      return true;
    case Kind::Float: {
      double f = v.F();
      // Conversions outside the range are undefined in C++, so saturate explicitly.
      constexpr double kTwo63 = 9223372036854775808.0;
      // In range, the cast below drops the fraction: 3.9 gives 3 and -3.9 gives -3. The upper test
      // includes 2^63, which int64_t cannot hold, while the lower one excludes -2^63, which it
      // can.
      if (std::isnan(f)) {
        *out = 0;
      } else if (f >= kTwo63) {
        *out = std::numeric_limits<int64_t>::max();
      } else if (f < -kTwo63) {
        *out = std::numeric_limits<int64_t>::min();
      } else {
        *out = static_cast<int64_t>(f);
      }
      return true;
    }
    case Kind::Str: {
      std::string_view s = v.S();
      std::string_view digits = s;
      bool neg = false;
      // One sign at most, then decimal digits only: spaces, an empty text or a lone sign are
      // refused.
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
      }
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (!ok) {
        if (err) *err = "cannot parse " + QuoteString(s) + " as int: invalid syntax";
        return false;
      }
      // Accumulate the magnitude in unsigned arithmetic; 2^63 is allowed for "-".
      const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
      uint64_t mag = 0;
      for (char c : digits) {
        auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so `mag` cannot overflow. With the positive limit
        // 9223372036854775807 and mag at 922337203685477580, a next digit of 7 passes and 8 is
        // refused.
        if (mag > (limit - d) / 10) {
          if (err) *err = "cannot parse " + QuoteString(s) + " as int: value out of range";
          return false;
        }
        mag = mag * 10 + d;
      }
      *out = neg ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
      return true;
    }
    default:
      if (err) *err = std::string("cannot convert ") + v.KindName() + " to int";
      return false;
  }
}

// ---- Deep copy ------------------------------------------------------------------------

namespace {

// CopyOf makes an empty shell for each container and queues a job; Fill later copies the contents
// into the shell, which may queue more. For a list that contains itself, filling the shell finds
// that same shell in the memo, so the copy contains itself as well.
class Copier {
 public:
  // Copies containers from a work list rather than by recursion. Each source container
  // is copied once (memo), so cycles and shared sub-values keep their shape in the copy.
  bool Run(const Value& v, Value* out, std::string* err) {
    if (!CopyOf(v, 1, out)) return Fail(err);
    while (!jobs_.empty()) {
      Job job = std::move(jobs_.back());
      jobs_.pop_back();
      if (!Fill(job)) return Fail(err);
    }
    return true;
  }

 private:
  struct Job {
    Value src;
    Value dst;
    int depth;
  };

  // `err` may be null, as it is when DeepCopy calls.
  static bool Fail(std::string* err) {
    if (err) {
      *err = "deepcopy: value nested more than " + std::to_string(kMaxValueDepth) +
             " levels deep";
    }
    return false;
  }

  // The copy of one child: shared for non-containers, else a (possibly still empty)
  // new container whose contents a job fills in.
  bool CopyOf(const Value& v, int depth, Value* out) {
    if (!v.IsList() && !v.IsMap() && !v.IsStruct()) {
      *out = v;
      return true;
    }
    auto it = memo_.find(v.Obj());
    if (it != memo_.end()) {
      *out = it->second.second;
      return true;
    }
    // Checked after the memo, so a link from deep inside back to a container already copied is not
    // refused.
    if (depth > kMaxValueDepth) return false;
    Value shell;
    if (v.IsList()) {
      shell = List({});
    } else if (v.IsMap()) {
      shell = NewMap();
    } else {
      // Starts with no fields; Fill installs the source's layout and values together.
      shell = Value::FromObject(
          Kind::Struct, StructObj::NewInterned(v.AsStruct()->type_name, EmptyLayout().get()));
    }
    // Recorded before the contents are copied, so a cycle leading back to v finds this shell
    // instead of starting another.
    memo_.emplace(v.Obj(), std::make_pair(v, shell));
    jobs_.push_back({v, shell, depth});
    *out = std::move(shell);
    return true;
  }

  // The new container is still private to this thread, so its fields are written
  // directly.
  bool Fill(const Job& job) {
    const int next = job.depth + 1;
    if (job.src.IsList()) {
      std::vector<Value> items = job.src.AsList()->Snapshot();
      auto& dst = job.dst.AsList()->items;
      dst.reserve(items.size());
      for (const Value& item : items) {
        Value c;
        if (!CopyOf(item, next, &c)) return false;
        dst.push_back(std::move(c));
      }
    } else if (job.src.IsMap()) {
      MapObj* dst = job.dst.AsMap();
      for (auto& [k, val] : job.src.AsMap()->Entries()) {
        Value c;
        if (!CopyOf(val, next, &c)) return false;
        dst->SetUnlocked(k, std::move(c));
      }
    } else {
      const StructObj* src = job.src.AsStruct();
      StructObj* dst = job.dst.AsStruct();
      Ref<const StructLayout> layout;
      std::vector<Value> vals;
      {
        // Layout and values are taken under one lock so that they match. The copying comes after
        // it is released, as CopyOf allocates and need not hold up other users of the source.
        std::lock_guard g(src->mu);
        layout = Ref<const StructLayout>(src->Layout());
        vals.reserve(layout->names.size());
        for (size_t i = 0; i < layout->names.size(); ++i) {
          vals.push_back(Value::LoadWhole(&src->ValueAt(i)));
        }
      }
      for (Value& val : vals) {
        Value c;
        if (!CopyOf(val, next, &c)) return false;
        val = std::move(c);
      }
      // The copy shares the layout, which neither struct changes in place.
      dst->ResetUnlocked(std::move(layout), std::move(vals));
    }
    return true;
  }

  // Source object to (source, copy); holding the source keeps its address unique.
  std::unordered_map<const Object*, std::pair<Value, Value>> memo_;
  std::vector<Job> jobs_;
};

}  // namespace

// Works on a local copy, so *out keeps its old value when the nesting is too deep.
bool DeepCopyChecked(const Value& v, Value* out, std::string* err) {
  Value copy;
  if (!Copier().Run(v, &copy, err)) return false;
  *out = std::move(copy);
  return true;
}

// A value nested too deeply is returned as it is, shared with the source; callers that must know
// whether a copy was made use DeepCopyChecked.
Value DeepCopy(const Value& v) {
  Value out;
  if (!DeepCopyChecked(v, &out, nullptr)) return v;
  return out;
}

}  // namespace vorn::runtime
