// The `collections` package: counting and grouping the items of a list under their
// display texts, and ranking counts. Every member reads its argument once (a locked
// snapshot), so a list or map that other tasks change meanwhile is seen in one state.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/core/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

Value collectionsErr(std::string_view message) { return errRes(message, "collections"); }

std::string counterKey(const Value& v) {
  if (v.IsStr()) return std::string(v.S());
  return v.String();
}

// The key of an item when grouping by `field`: the item's own key for an empty field,
// else the key of the map entry or struct field of that name; empty when there is none,
// and always for a Secret, whose fields are never read.
std::string groupKey(const Value& v, const std::string& field) {
  if (field.empty()) return counterKey(v);
  Value got;
  if (v.IsMap()) return v.AsMap()->Get(field, &got) ? counterKey(got) : std::string();
  if (v.IsStruct() && !v.AsStruct()->IsSecret()) {
    return v.AsStruct()->Get(field, &got) ? counterKey(got) : std::string();
  }
  return std::string();
}

// Items gathered under keys in the order each key first occurs.
struct Tally {
  std::vector<std::string> order;
  std::unordered_map<std::string, size_t> slot;
  std::vector<std::vector<Value>> items;

  void Add(std::string key, Value item) {
    auto [it, fresh] = slot.emplace(std::move(key), order.size());
    if (fresh) {
      order.push_back(it->first);
      items.emplace_back();
    }
    items[it->second].push_back(std::move(item));
  }
};

Tally countItems(const Value& list) {
  Tally t;
  for (Value& item : list.AsList()->Snapshot()) {
    std::string key = counterKey(item);
    t.Add(std::move(key), std::move(item));
  }
  return t;
}

Outcome counter(Args a) {
  if (a.empty() || !a[0].IsList()) return collectionsErr("collections.counter(list)");
  Tally t = countItems(a[0]);
  Value m = runtime::NewMap();
  for (size_t i = 0; i < t.order.size(); ++i) {
    m.AsMap()->SetUnlocked(runtime::Str(t.order[i]),
                           runtime::Int(static_cast<int64_t>(t.items[i].size())));
  }
  return m;
}

struct Pair {
  Value item;
  int64_t count;
  std::string key;  // the display text of item, the tie-break
};

Outcome mostCommon(Args a) {
  if (a.empty()) return collectionsErr("collections.most_common(list|map, n?)");
  std::vector<Pair> pairs;
  if (a[0].IsList()) {
    Tally t = countItems(a[0]);
    for (size_t i = 0; i < t.order.size(); ++i) {
      pairs.push_back(
          {t.items[i].front(), static_cast<int64_t>(t.items[i].size()), std::move(t.order[i])});
    }
  } else if (a[0].IsMap()) {
    for (auto& [k, v] : a[0].AsMap()->Entries()) {
      pairs.push_back({k, lenientInt(v), std::string(k.S())});
    }
  } else {
    return collectionsErr("collections.most_common: list or map");
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.key < y.key;
  });
  int64_t n = 0;
  if (a.size() >= 2 && runtime::AsInt(a[1], &n, nullptr) && n >= 0 &&
      static_cast<uint64_t>(n) < pairs.size()) {
    pairs.resize(static_cast<size_t>(n));
  }
  std::vector<Value> out;
  out.reserve(pairs.size());
  for (Pair& p : pairs) out.push_back(runtime::List({std::move(p.item), runtime::Int(p.count)}));
  return runtime::List(std::move(out));
}

Outcome groupBy(Args a) {
  if (a.empty() || !a[0].IsList()) return collectionsErr("collections.group_by(list, field?)");
  const std::string field = a.size() >= 2 ? a[1].String() : std::string();
  Tally t;
  for (Value& item : a[0].AsList()->Snapshot()) {
    std::string key = groupKey(item, field);
    t.Add(std::move(key), std::move(item));
  }
  Value m = runtime::NewMap();
  for (size_t i = 0; i < t.order.size(); ++i) {
    m.AsMap()->SetUnlocked(runtime::Str(t.order[i]), runtime::List(std::move(t.items[i])));
  }
  return m;
}

}  // namespace

Value packageCollections() {
  Value m = pkg();
  set(m, "counter", counter, 1);
  set(m, "most_common", mostCommon, 2);
  set(m, "group_by", groupBy, 2);
  return m;
}

}  // namespace vorn::stdlib
