// The `table` package: relational operations over lists of row maps. Every member
// builds new lists (and new row maps where it changes rows); field values are shared.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stdlib/helpers.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Kind;
using runtime::MapObj;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "table";

Value tableErr(std::string_view usage) { return errRes(usage, kKind); }

std::vector<std::string> stringList(const Value& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.AsList()->Snapshot()) out.push_back(item.String());
  return out;
}

// A str counts as a number only when its whole text is one float literal in range:
// no surrounding space, hexadecimal only with a binary exponent, no "nan(...)".
bool parseFloatText(std::string_view s, double* out) {
  if (s.empty() || s.size() > 400) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (std::isspace(first)) return false;
  std::string text(s);
  for (char& c : text) {
    if (c == '(' || c == '_') return false;
  }
  size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool hex = text.size() > digits + 1 && text[digits] == '0' &&
             (text[digits + 1] == 'x' || text[digits + 1] == 'X');
  if (hex && text.find_first_of("pP") == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

bool asFloatVal(const Value& v, double* out) {
  *out = 0;
  switch (v.kind()) {
    case Kind::Int:
      *out = static_cast<double>(v.I());
      return true;
    case Kind::Float:
      *out = v.F();
      return true;
    case Kind::Str:
      if (parseFloatText(v.S(), out)) return true;
      *out = 0;
      return false;
    default:
      return false;
  }
}

int threeWay(double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); }
int threeWay(std::string_view x, std::string_view y) {
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A field name with its hash, looked up in many rows.
struct Field {
  explicit Field(const Value& v) : name(v.String()), hash(MapObj::Hash(name)) {}
  std::string name;
  uint32_t hash;
  bool Get(const Value& row, Value* out) const {
    return row.IsMap() && row.AsMap()->Get(name, hash, out);
  }
};

// The field's value, null when the row lacks it or is no map.
Value fieldOf(const Value& row, const Field& f) {
  Value v;
  f.Get(row, &v);
  return v;
}

std::vector<Value> rowsOf(const Value& v) { return v.AsList()->Snapshot(); }

// Sets every entry of the map `src` in the new map `dst`, which no other thread sees
// yet, reusing the key objects and their hashes; room for `more` entries is kept.
void copyEntries(const Value& src, MapObj* dst, size_t more) {
  if (!src.IsMap()) return;
  MapObj* m = src.AsMap();
  std::lock_guard<runtime::SpinLock> lock(m->mu);
  if (more > 0) dst->ReserveUnlocked(dst->LenUnlocked() + m->LenUnlocked() + more);
  for (const MapObj::Entry& e : m->EntriesUnlocked()) {
    if (e.live) dst->SetUnlocked(e.key, e.hash, e.val);
  }
}

Value mapWith(const Value& row, const Value& key, const Value& v) {
  Value out = runtime::NewMap();
  copyEntries(row, out.AsMap(), 1);
  out.AsMap()->Set(key, v);
  return out;
}


// The display text of a key value; strs and ints without allocating.
class KeyText {
 public:
  std::string_view Of(const Value& v) {
    if (v.IsStr()) return v.S();
    if (v.IsInt()) {
      auto r = std::to_chars(buf_, buf_ + sizeof buf_, v.I());
      return {buf_, static_cast<size_t>(r.ptr - buf_)};
    }
    hold_ = v.String();
    return hold_;
  }

 private:
  char buf_[24];
  std::string hold_;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Display texts to T, looked up without making a string.
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The field values of the rows (null where missing); *has, when given, tells which
// rows hold the field.
std::vector<Value> fieldValues(const std::vector<Value>& rows, const Field& f,
                               std::vector<char>* has) {
  std::vector<Value> out(rows.size());
  if (has != nullptr) has->assign(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    bool found = f.Get(rows[i], &out[i]);
    if (has != nullptr) (*has)[i] = found ? 1 : 0;
  }
  return out;
}

// The field values of the list's rows (null where missing), read under the list's
// lock without copying the rows.
std::vector<Value> lockedFieldValues(const Value& rows, const Field& f,
                                     std::vector<char>* has = nullptr) {
  runtime::ListObj* list = rows.AsList();
  std::lock_guard<runtime::SpinLock> lock(list->mu);
  std::vector<Value> out(list->items.size());
  if (has != nullptr) has->assign(out.size(), 0);
  for (size_t i = 0; i < out.size(); ++i) {
    bool found = f.Get(list->items[i], &out[i]);
    if (has != nullptr) (*has)[i] = found ? 1 : 0;
  }
  return out;
}

// Open-addressing table from int64 keys to ids; the common case of int key fields,
// whose display texts are distinct exactly when the ints are.
class IntIds {
 public:
  // The id of the key, adding it with `next` when new.
  uint32_t Find(int64_t key, uint32_t next) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    size_t i = Slot(key);
    while (slots_[i].id != kEmpty) {
      if (slots_[i].key == key) return slots_[i].id;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {key, next};
    ++count_;
    return next;
  }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  struct Entry {
    int64_t key;
    uint32_t id;
  };
  size_t Slot(int64_t key) const {
    uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Entry{0, kEmpty});
    for (const Entry& e : old) {
      if (e.id == kEmpty) continue;
      size_t i = Slot(e.key);
      while (slots_[i].id != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = e;
    }
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
};

// Numbers the distinct display texts of the values in order of first appearance:
// ids[i] is the number of vals[i], firsts[k] the position of the first value of k.
struct KeyIds {
  explicit KeyIds(const std::vector<Value>& vals) {
    ids.resize(vals.size());
    bool allInt = true;
    for (const Value& v : vals) allInt = allInt && v.IsInt();
    IntIds ints;
    TextMap<uint32_t> texts;
    KeyText text;
    for (size_t i = 0; i < vals.size(); ++i) {
      auto next = static_cast<uint32_t>(firsts.size());
      uint32_t id = next;
      if (allInt) {
        id = ints.Find(vals[i].I(), next);
      } else {
        std::string_view key = text.Of(vals[i]);
        auto it = texts.find(key);
        if (it == texts.end()) {
          texts.emplace(std::string(key), next);
        } else {
          id = it->second;
        }
      }
      if (id == next) firsts.push_back(i);
      ids[i] = id;
    }
  }
  std::vector<uint32_t> ids;
  std::vector<size_t> firsts;
};

// Equal with the common scalar cases first.
bool sameValue(const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) return a.I() == b.I();
  if (a.IsStr() && b.IsStr()) return a.S() == b.S();
  return runtime::Equal(a, b);
}

bool tableTruthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Unit:
      return false;
    case Kind::Bool:
      return v.B();
    case Kind::Int:
      return v.I() != 0;
    case Kind::Float:
      return v.F() != 0;
    case Kind::Str: {
      std::string_view s = v.S();
      return !s.empty() && s != "false" && s != "0";
    }
    default:
      return true;
  }
}

// The sort keys of the rows, read once: a number where the value is numeric, else
// the display text (only kept when some key is not numeric).
class SortKeys {
 public:
  SortKeys(const std::vector<Value>& rows, const Field& f) {
    size_t n = rows.size();
    num_.resize(n);
    isNum_.resize(n);
    std::vector<Value> vals(n);
    for (size_t i = 0; i < n; ++i) {
      vals[i] = fieldOf(rows[i], f);
      isNum_[i] = asFloatVal(vals[i], &num_[i]);
      if (!isNum_[i]) allNum_ = false;
    }
    if (allNum_) return;
    text_.resize(n);
    for (size_t i = 0; i < n; ++i) text_[i] = vals[i].String();
  }

  int Compare(uint32_t a, uint32_t b) const {
    if (isNum_[a] && isNum_[b]) return threeWay(num_[a], num_[b]);
    return threeWay(text_[a], text_[b]);
  }

 private:
  std::vector<double> num_;
  std::vector<char> isNum_;
  std::vector<std::string> text_;
  bool allNum_ = true;
};

// Stable merge sort of the index list: the comparison is not a strict weak order on
// mixed values, so only this sort (which compares each pair it merges and never
// reads past a run) is used. An item of the right run moves ahead only when it goes
// strictly before.
template <typename Before>
void mergeSort(std::vector<uint32_t>* idx, Before before) {
  size_t n = idx->size();
  std::vector<uint32_t> tmp(n);
  std::vector<uint32_t>* src = idx;
  std::vector<uint32_t>* dst = &tmp;
  // Short runs by insertion first, then bottom-up merges.
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = std::min(n, lo + kRun);
    for (size_t i = lo + 1; i < hi; ++i) {
      uint32_t x = (*src)[i];
      size_t j = i;
      while (j > lo && before(x, (*src)[j - 1])) {
        (*src)[j] = (*src)[j - 1];
        --j;
      }
      (*src)[j] = x;
    }
  }
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(n, lo + width);
      size_t hi = std::min(n, lo + 2 * width);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (before((*src)[j], (*src)[i])) {
          (*dst)[k++] = (*src)[j++];
        } else {
          (*dst)[k++] = (*src)[i++];
        }
      }
      while (i < mid) (*dst)[k++] = (*src)[i++];
      while (j < hi) (*dst)[k++] = (*src)[j++];
    }
    std::swap(src, dst);
  }
  if (src != idx) *idx = std::move(*src);
}

Outcome tablePluck(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.pluck(rows, field)");
  return runtime::List(lockedFieldValues(args[0], Field(args[1])));
}

Outcome tableProject(Args args) {
  if (args.size() < 2 || !args[0].IsList() || !args[1].IsList()) {
    return tableErr("table.project(rows, [fields])");
  }
  std::vector<Field> fields;
  std::vector<Value> keys;
  for (const std::string& name : stringList(args[1])) {
    fields.emplace_back(runtime::Str(name));
    keys.push_back(runtime::Str(name));
  }
  std::vector<Value> out;
  for (const Value& row : rowsOf(args[0])) {
    Value m = runtime::NewMap();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (m.AsMap()->Has(fields[i].name)) continue;
      m.AsMap()->Set(keys[i], fieldOf(row, fields[i]));
    }
    out.push_back(std::move(m));
  }
  return runtime::List(std::move(out));
}

// What a filter decides for one row while the row list is locked.
enum class Verdict { kKeep, kDrop, kLater };

bool isContainer(const Value& v) {
  return v.Obj() != nullptr && !v.IsStr();
}

// The rows for which decide(row holds the field, its value) is kKeep. The scan holds
// the list's lock instead of copying the list; a decision that would compare two
// containers (and so take their locks) is kLater and made by later(value) after it.
template <typename Decide, typename Later>
Value filterRows(const Value& rows, const Value& field, Decide decide, Later later) {
  Field f(field);
  std::vector<Value> out;
  std::vector<std::pair<size_t, Value>> kept;  // (position, row) of the later ones
  std::vector<std::tuple<size_t, Value, Value>> pending;
  {
    runtime::ListObj* list = rows.AsList();
    std::lock_guard<runtime::SpinLock> lock(list->mu);
    for (size_t i = 0; i < list->items.size(); ++i) {
      const Value& row = list->items[i];
      Value v;
      bool has = f.Get(row, &v);
      switch (decide(has, v)) {
        case Verdict::kKeep:
          if (!pending.empty()) kept.emplace_back(i, row);
          else out.push_back(row);
          break;
        case Verdict::kLater:
          pending.emplace_back(i, row, std::move(v));
          break;
        case Verdict::kDrop:
          break;
      }
    }
  }
  if (pending.empty()) return runtime::List(std::move(out));
  for (auto& [i, row, v] : pending) {
    if (later(v)) kept.emplace_back(i, std::move(row));
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [i, row] : kept) out.push_back(std::move(row));
  return runtime::List(std::move(out));
}

// Equality with the wanted value, deferring container pairs past the list's lock.
Verdict equalVerdict(const Value& v, const Value& want, bool keepEqual) {
  if (isContainer(v) && isContainer(want)) return Verdict::kLater;
  return sameValue(v, want) == keepEqual ? Verdict::kKeep : Verdict::kDrop;
}

Outcome tableWhereEq(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.where_eq(rows, field, value)");
  const Value& want = args[2];
  return filterRows(
      args[0], args[1],
      [&](bool has, const Value& v) {
        return has ? equalVerdict(v, want, true) : Verdict::kDrop;
      },
      [&](const Value& v) { return runtime::Equal(v, want); });
}

Outcome tableWhereNe(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.where_ne(rows, field, value)");
  const Value& want = args[2];
  return filterRows(
      args[0], args[1],
      [&](bool has, const Value& v) {
        return has ? equalVerdict(v, want, false) : Verdict::kKeep;
      },
      [&](const Value& v) { return !runtime::Equal(v, want); });
}

Outcome tableWhereTruthy(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.where_truthy(rows, field)");
  return filterRows(
      args[0], args[1],
      [](bool has, const Value& v) {
        return has && tableTruthy(v) ? Verdict::kKeep : Verdict::kDrop;
      },
      [](const Value&) { return false; });
}

Outcome tableSort(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.sort(rows, field, desc?)");
  bool desc = args.size() > 2 && args[2].IsBool() && args[2].B();
  std::vector<Value> rows = rowsOf(args[0]);
  Field f(args[1]);
  SortKeys keys(rows, f);
  std::vector<uint32_t> idx(rows.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint32_t>(i);
  if (desc) {
    mergeSort(&idx, [&](uint32_t a, uint32_t b) { return keys.Compare(a, b) > 0; });
  } else {
    mergeSort(&idx, [&](uint32_t a, uint32_t b) { return keys.Compare(a, b) < 0; });
  }
  std::vector<Value> out;
  out.reserve(rows.size());
  for (uint32_t i : idx) out.push_back(std::move(rows[i]));
  return runtime::List(std::move(out));
}

// Numbers the rows' keys (read under the list's lock), then calls use(ids, items,
// vals) with the list locked again; a list that changed length between the two passes
// (another task appending or removing) is read again.
template <typename Use>
void withKeyIds(const Value& rows, const Field& f, Use use) {
  runtime::ListObj* list = rows.AsList();
  for (;;) {
    std::vector<Value> vals = lockedFieldValues(rows, f);
    KeyIds ids(vals);
    std::lock_guard<runtime::SpinLock> lock(list->mu);
    if (list->items.size() != vals.size()) continue;
    use(ids, list->items, vals);
    return;
  }
}

Outcome tableUnique(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.unique(rows, field)");
  std::vector<Value> out;
  withKeyIds(args[0], Field(args[1]),
             [&](const KeyIds& ids, const std::vector<Value>& items, const std::vector<Value>&) {
               out.reserve(ids.firsts.size());
               for (size_t first : ids.firsts) out.push_back(items[first]);
             });
  return runtime::List(std::move(out));
}

Outcome tableGroupBy(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.group_by(rows, field)");
  std::vector<std::vector<Value>> groups;
  std::vector<Value> firstKeys;
  withKeyIds(args[0], Field(args[1]),
             [&](const KeyIds& ids, const std::vector<Value>& items,
                 const std::vector<Value>& vals) {
               groups.assign(ids.firsts.size(), {});
               for (size_t i = 0; i < items.size(); ++i) groups[ids.ids[i]].push_back(items[i]);
               for (size_t first : ids.firsts) firstKeys.push_back(vals[first]);
             });
  Value out = runtime::NewMap();
  out.AsMap()->ReserveUnlocked(groups.size());
  KeyText text;
  for (size_t g = 0; g < groups.size(); ++g) {
    out.AsMap()->Set(text.Of(firstKeys[g]), runtime::List(std::move(groups[g])));
  }
  return out;
}

Outcome tableCount(Args args) {
  if (args.empty() || !args[0].IsList()) return runtime::Int(0);
  return runtime::Int(static_cast<int64_t>(args[0].AsList()->Len()));
}

// take and drop: the rows and the count, or false on misuse.
bool sliceArgs(Args args, std::vector<Value>* rows, size_t* n) {
  if (args.size() < 2 || !args[0].IsList()) return false;
  *rows = rowsOf(args[0]);
  int64_t k = lenientInt(args[1]);
  if (k < 0) k = 0;
  *n = std::min(static_cast<uint64_t>(k), static_cast<uint64_t>(rows->size()));
  return true;
}

Outcome tableTake(Args args) {
  std::vector<Value> rows;
  size_t n = 0;
  if (!sliceArgs(args, &rows, &n)) return runtime::List({});
  rows.resize(n);
  return runtime::List(std::move(rows));
}

Outcome tableDrop(Args args) {
  std::vector<Value> rows;
  size_t n = 0;
  if (!sliceArgs(args, &rows, &n)) return runtime::List({});
  rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
  return runtime::List(std::move(rows));
}

Outcome tableSet(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.set(rows, field, value)");
  Value key = runtime::Str(args[1].String());
  std::vector<Value> out;
  for (const Value& row : rowsOf(args[0])) out.push_back(mapWith(row, key, args[2]));
  return runtime::List(std::move(out));
}

Outcome tableRename(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.rename(rows, from, to)");
  std::string from = args[1].String();
  Value to = runtime::Str(args[2].String());
  std::vector<Value> out;
  for (const Value& row : rowsOf(args[0])) {
    Value m = runtime::NewMap();
    if (row.IsMap()) {
      for (auto& [k, val] : row.AsMap()->Entries()) {
        m.AsMap()->Set(k.S() == from ? to : k, val);
      }
    }
    out.push_back(std::move(m));
  }
  return runtime::List(std::move(out));
}

Outcome tableMerge(Args args) {
  if (args.size() < 3 || !args[0].IsList() || !args[1].IsList()) {
    return tableErr("table.merge(left, right, key)");
  }
  Field f(args[2]);
  std::vector<Value> right = rowsOf(args[1]);
  std::vector<char> rightHas;
  std::vector<Value> keys = fieldValues(right, f, &rightHas);
  std::vector<size_t> rightLen(right.size());
  for (size_t i = 0; i < right.size(); ++i) {
    rightLen[i] = right[i].IsMap() ? right[i].AsMap()->Len() : 0;
  }
  runtime::ListObj* leftList = args[0].AsList();
  for (;;) {
    // One numbering over the right rows' keys, then the left rows' keys.
    std::vector<char> leftHas;
    std::vector<Value> leftKeys = lockedFieldValues(args[0], f, &leftHas);
    std::vector<Value> all = keys;
    all.insert(all.end(), leftKeys.begin(), leftKeys.end());
    KeyIds ids(all);
    constexpr size_t kNoRow = ~size_t{0};
    std::vector<size_t> match(ids.firsts.size(), kNoRow);
    for (size_t i = 0; i < right.size(); ++i) {
      if (rightHas[i]) match[ids.ids[i]] = i;  // a later right row replaces an earlier one
    }
    std::vector<Value> out;
    {
      std::lock_guard<runtime::SpinLock> lock(leftList->mu);
      const std::vector<Value>& left = leftList->items;
      if (left.size() != leftKeys.size()) continue;  // changed meanwhile: read again
      out.reserve(left.size());
      for (size_t i = 0; i < left.size(); ++i) {
        size_t r = leftHas[i] ? match[ids.ids[right.size() + i]] : kNoRow;
        Value m = runtime::NewMap();
        copyEntries(left[i], m.AsMap(), r == kNoRow ? 0 : rightLen[r]);
        if (r != kNoRow) copyEntries(right[r], m.AsMap(), 0);
        out.push_back(std::move(m));
      }
    }
    return runtime::List(std::move(out));
  }
}

Outcome tableToRecords(Args args) {
  if (args.empty()) return runtime::List({});
  return args[0];
}

}  // namespace

Value packageTable(runtime::Env* /*env*/) {
  Value p = pkg();
  set(p, "pluck", tablePluck, 2);
  set(p, "project", tableProject, 2);
  set(p, "pick", tableProject, 2);
  set(p, "where_eq", tableWhereEq, 3);
  set(p, "where_truthy", tableWhereTruthy, 2);
  set(p, "where_ne", tableWhereNe, 3);
  set(p, "sort", tableSort, 3);
  set(p, "unique", tableUnique, 2);
  set(p, "group_by", tableGroupBy, 2);
  set(p, "count", tableCount, 1);
  set(p, "take", tableTake, 2);
  set(p, "drop", tableDrop, 2);
  set(p, "set", tableSet, 3);
  set(p, "rename", tableRename, 3);
  set(p, "merge", tableMerge, 3);
  set(p, "to_records", tableToRecords, 1);
  return p;
}

}  // namespace vorn::stdlib
