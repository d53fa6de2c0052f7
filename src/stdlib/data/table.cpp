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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"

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

// The entries of a map, read once to be set in many others.
struct Member {
  Value key;
  uint32_t hash;
  Value val;
};
using Members = std::vector<Member>;

Members membersOf(const Value& row) {
  Members out;
  if (!row.IsMap()) return out;
  MapObj* m = row.AsMap();
  std::lock_guard<runtime::SpinLock> lock(m->mu);
  out.reserve(m->LenUnlocked());
  for (const MapObj::Entry& e : m->EntriesUnlocked()) {
    if (e.key != nullptr) {
      out.push_back({Value::FromObject(Kind::Str, e.key), MapObj::Hash(e.key->view()), e.val});
    }
  }
  return out;
}

// A new map holding the entries of `row` (when it is a map) and then `more`, whose
// keys replace equal ones in place. It is made at its final size: the keys of `more`
// that `row` lacks are counted under row's lock, while its entries are copied.
Value mapWith(const Value& row, const Members& more) {
  Value out;
  if (row.IsMap()) {
    MapObj* m = row.AsMap();
    std::lock_guard<runtime::SpinLock> lock(m->mu);
    size_t n = m->LenUnlocked();
    for (const Member& x : more) {
      if (m->FindUnlocked(x.key.S(), x.hash) == nullptr) ++n;
    }
    out = runtime::NewMap(n);
    out.AsMap()->SetAllUnlocked(*m);
  } else {
    out = runtime::NewMap(more.size());
  }
  for (const Member& x : more) out.AsMap()->SetUnlocked(x.key, x.hash, x.val);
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

// Calls fn(row) for every row in order. The rows are copied out of the list a block
// at a time, so no lock is held while fn runs (fn takes row locks of its own) and each
// row is still in cache when its copy is released. Rows another task adds or removes
// meanwhile are seen as a loop over the list would see them.
template <typename Fn>
void eachRow(const Value& rows, Fn fn) {
  constexpr size_t kBlock = 1024;
  runtime::ListObj* list = rows.AsList();
  std::vector<Value> block;
  for (size_t at = 0;; at += block.size()) {
    block.clear();
    {
      std::lock_guard<runtime::SpinLock> lock(list->mu);
      size_t n = list->items.size();
      if (at >= n) return;
      auto first = list->items.begin() + static_cast<ptrdiff_t>(at);
      block.assign(first, first + static_cast<ptrdiff_t>(std::min(kBlock, n - at)));
    }
    for (const Value& row : block) fn(row);
  }
}

// Open-addressing table from int64 keys to ids; the common case of int key fields,
// whose display texts are distinct exactly when the ints are.
class IntIds {
 public:
  static constexpr uint32_t kEmpty = ~uint32_t{0};

  // The id of the key; when it is new, `next` (which becomes its id) or, with kEmpty
  // as next, kEmpty without adding it.
  uint32_t Find(int64_t key, uint32_t next) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    size_t i = Slot(key);
    while (slots_[i].id != kEmpty) {
      if (slots_[i].key == key) return slots_[i].id;
      i = (i + 1) & (slots_.size() - 1);
    }
    if (next == kEmpty) return kEmpty;
    slots_[i] = {key, next};
    ++count_;
    return next;
  }

 private:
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

// Numbers the distinct display texts of values in order of first appearance. Ints
// go through IntIds until the first value of another kind, when the ints seen so far
// move to the table of texts.
class KeyIds {
 public:
  static constexpr uint32_t kNone = IntIds::kEmpty;

  // The number of the value's text, a new one when the text is new.
  uint32_t Add(const Value& v) { return Find(v, true); }
  // The number of the value's text, or kNone when it has none yet.
  uint32_t Lookup(const Value& v) { return Find(v, false); }
  size_t size() const { return count_; }

 private:
  uint32_t Find(const Value& v, bool add) {
    auto next = add ? static_cast<uint32_t>(count_) : kNone;
    uint32_t id = next;
    if (intsOnly_ && v.IsInt()) {
      id = ints_.Find(v.I(), next);
      if (add && id == next) seenInts_.push_back(v.I());
    } else {
      if (intsOnly_) MoveIntsToTexts();
      std::string_view key = text_.Of(v);
      auto it = texts_.find(key);
      if (it != texts_.end()) {
        id = it->second;
      } else if (add) {
        texts_.emplace(std::string(key), next);
      }
    }
    if (add && id == next) ++count_;
    return id;
  }

  void MoveIntsToTexts() {
    intsOnly_ = false;
    for (size_t i = 0; i < seenInts_.size(); ++i) {
      texts_.emplace(std::to_string(seenInts_[i]), static_cast<uint32_t>(i));
    }
  }

  bool intsOnly_ = true;
  IntIds ints_;
  std::vector<int64_t> seenInts_;  // in id order, while intsOnly_
  TextMap<uint32_t> texts_;
  KeyText text_;
  size_t count_ = 0;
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
  Field f(args[1]);
  std::vector<Value> out;
  eachRow(args[0], [&](const Value& row) { out.push_back(fieldOf(row, f)); });
  return runtime::List(std::move(out));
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

// The rows for which keep(row holds the field, its value) is true.
template <typename Keep>
Value filterRows(const Value& rows, const Value& field, Keep keep) {
  Field f(field);
  std::vector<Value> out;
  eachRow(rows, [&](const Value& row) {
    Value v;
    bool has = f.Get(row, &v);
    if (keep(has, v)) out.push_back(row);
  });
  return runtime::List(std::move(out));
}

Outcome tableWhereEq(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.where_eq(rows, field, value)");
  const Value& want = args[2];
  return filterRows(args[0], args[1],
                    [&](bool has, const Value& v) { return has && sameValue(v, want); });
}

Outcome tableWhereNe(Args args) {
  if (args.size() < 3 || !args[0].IsList()) return tableErr("table.where_ne(rows, field, value)");
  const Value& want = args[2];
  return filterRows(args[0], args[1],
                    [&](bool has, const Value& v) { return !has || !sameValue(v, want); });
}

Outcome tableWhereTruthy(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.where_truthy(rows, field)");
  return filterRows(args[0], args[1],
                    [](bool has, const Value& v) { return has && tableTruthy(v); });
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

Outcome tableUnique(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.unique(rows, field)");
  Field f(args[1]);
  KeyIds ids;
  std::vector<Value> out;
  eachRow(args[0], [&](const Value& row) {
    size_t before = ids.size();
    ids.Add(fieldOf(row, f));
    if (ids.size() > before) out.push_back(row);
  });
  return runtime::List(std::move(out));
}

Outcome tableGroupBy(Args args) {
  if (args.size() < 2 || !args[0].IsList()) return tableErr("table.group_by(rows, field)");
  Field f(args[1]);
  KeyIds ids;
  std::vector<std::vector<Value>> groups;
  std::vector<Value> firstKeys;
  eachRow(args[0], [&](const Value& row) {
    Value v = fieldOf(row, f);
    uint32_t id = ids.Add(v);
    if (id == groups.size()) {
      groups.emplace_back();
      firstKeys.push_back(std::move(v));
    }
    groups[id].push_back(row);
  });
  Value out = runtime::NewMap(groups.size());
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
  const Members set = {{key, MapObj::Hash(key.S()), args[2]}};
  std::vector<Value> out;
  for (const Value& row : rowsOf(args[0])) out.push_back(mapWith(row, set));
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
  // The right rows' entries by key text; a later row with the same text replaces an
  // earlier one.
  KeyIds ids;
  std::vector<Members> match;
  eachRow(args[1], [&](const Value& row) {
    Value v;
    if (!f.Get(row, &v)) return;
    uint32_t id = ids.Add(v);
    if (id == match.size()) match.emplace_back();
    match[id] = membersOf(row);
  });
  const Members none;
  std::vector<Value> out;
  out.reserve(args[0].AsList()->Len());
  eachRow(args[0], [&](const Value& row) {
    Value v;
    uint32_t id = f.Get(row, &v) ? ids.Lookup(v) : KeyIds::kNone;
    out.push_back(mapWith(row, id == KeyIds::kNone ? none : match[id]));
  });
  return runtime::List(std::move(out));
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
