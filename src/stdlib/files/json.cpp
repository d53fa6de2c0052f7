// The `json` package: parse and stringify over the shared encoding, and path lookups
// and updates on plain values.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

// Parses and writes JSON, and reads or changes nested values by a path. A path first becomes a
// list of steps; lookup and update then walk from the root, each step replacing the current
// container with its child. Updates run on a deep copy, so a step that fails halfway leaves the
// caller's value as it was. The helpers report failure as false with a message, which the package
// functions turn into an error result, a default or a plain false.
constexpr const char* kKind = "json";

Value jsonErr(std::string_view msg) { return errRes(msg, kKind); }

// The steps of a path: a str split at every dot, or the display texts of a list's items.
bool jsonPathParts(const Value& path, std::vector<std::string>* steps, std::string* err) {
  if (path.IsStr()) {
    std::string_view s = path.S();
    if (s.empty()) {
      *err = "empty path";
      return false;
    }
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      if (dot == std::string_view::npos) {
        steps->emplace_back(s.substr(start));
        return true;
      }
      // Dots have no escape and empty steps are kept: a..b gives a, an empty step and b. A key
      // that holds a dot needs the list form.
      steps->emplace_back(s.substr(start, dot - start));
      start = dot + 1;
    }
  }
  if (path.IsList()) {
    std::vector<Value> items = path.AsList()->Snapshot();
    if (items.empty()) {
      *err = "empty path";
      return false;
    }
    for (const Value& item : items) steps->push_back(item.String());
    return true;
  }
  *err = "path must be string or list";
  return false;
}

// A list step as an index: an optional sign and decimal digits.
bool parseIndex(const std::string& step, int64_t* out, std::string* err) {
  return runtime::AsInt(runtime::Str(step), out, err);
}

// Walks one step at a time and sets *out only after the last one. In the path users.0.name the
// step 0 is an index if users holds a list, but the key "0" if it holds a map.
bool jsonPathGet(const Value& root, const Value& path, Value* out, std::string* err) {
  std::vector<std::string> steps;
  if (!jsonPathParts(path, &steps, err)) return false;
  Value cur = root;
  for (const std::string& step : steps) {
    Value next;
    if (cur.IsList()) {
      int64_t i = 0;
      std::string ignored;
      if (!parseIndex(step, &i, &ignored)) {
        *err = "list index " + runtime::QuoteString(step);
        return false;
      }
      // The sign is tested before the cast, which would turn -1 into a huge size_t.
      if (i < 0 || !cur.AsList()->Get(static_cast<size_t>(i), &next)) {
        *err = "index " + std::to_string(i) + " out of range";
        return false;
      }
    } else if (cur.IsMap()) {
      if (!cur.AsMap()->Get(step, &next)) {
        *err = "missing key " + runtime::QuoteString(step);
        return false;
      }
    } else if (cur.IsStruct()) {
      if (cur.AsStruct()->IsSecret()) {
        *err = "Secret fields are sealed; use secrets.unwrap";
        return false;
      }
      if (!cur.AsStruct()->Get(step, &next)) {
        *err = "missing field " + runtime::QuoteString(step);
        return false;
      }
    } else {
      *err = std::string("cannot index ") + cur.KindName();
      return false;
    }
    cur = std::move(next);
  }
  *out = std::move(cur);
  return true;
}

// Stores `value` at the end of `steps` inside `root` (a private copy), making missing
// map levels on the way. A loop rather than recursion: paths may be long.
bool setAt(const Value& root, const std::vector<std::string>& steps, const Value& value,
           std::string* err) {
  Value cur = root;
  for (size_t at = 0; at < steps.size(); ++at) {
    const std::string& step = steps[at];
    const bool last = at + 1 == steps.size();
    Value next;
    if (cur.IsList()) {
      int64_t i = 0;
      if (!parseIndex(step, &i, err)) return false;
      // Get both checks the range and finds the child, so a list is never extended: with three
      // items, index 3 fails even as the last step.
      if (i < 0 || !cur.AsList()->Get(static_cast<size_t>(i), &next)) {
        *err = "index " + std::to_string(i) + " out of range";
        return false;
      }
      if (last) cur.AsList()->Set(static_cast<size_t>(i), value);
    } else if (cur.IsMap()) {
      if (last) {
        cur.AsMap()->Set(step, value);
      } else if (!cur.AsMap()->Get(step, &next)) {
        // A missing level becomes a map whatever the next step looks like: setting a.0 in an empty
        // map gives key a holding a map with key "0", not a list. The stored map and next are the
        // same one, so later steps fill it in place.
        next = runtime::NewMap();
        cur.AsMap()->Set(step, next);
      }
    } else {
      *err = std::string("cannot set on ") + cur.KindName();
      return false;
    }
    cur = std::move(next);
  }
  return true;
}

bool jsonPathSet(const Value& root, const Value& path, const Value& value, Value* out,
                 std::string* err) {
  std::vector<std::string> steps;
  if (!jsonPathParts(path, &steps, err)) return false;
  Value copy;
  // setAt may have added levels before it fails; they are in the copy, which is then dropped, and
  // *out stays unset.
  if (!runtime::DeepCopyChecked(root, &copy, err)) return false;
  if (!setAt(copy, steps, value, err)) return false;
  *out = std::move(copy);
  return true;
}

// A missing or falsy indent gives compact text. An int gives that many spaces, held to 0 to 8, so
// 12 gives eight; a str is used as it is; any other truthy value keeps the two spaces set first.
Outcome stringifyWith(const Value& v, const Value* indentArg) {
  std::string out;
  std::string err;
  bool ok;
  if (indentArg == nullptr || !indentArg->IsTruthy()) {
    ok = jsonBytes(v, &out, &err);
  } else {
    std::string indent = "  ";
    if (indentArg->IsInt()) {
      int64_t n = std::clamp<int64_t>(indentArg->I(), 0, 8);
      indent.assign(static_cast<size_t>(n), ' ');
    } else if (indentArg->IsStr()) {
      indent = std::string(indentArg->S());
    }
    ok = jsonIndentBytes(v, indent, &out, &err);
  }
  if (!ok) return jsonErr(err);
  return runtime::Str(out);
}

Outcome jsonParseMember(Args args) {
  if (args.empty()) return jsonErr("json.parse needs a string");
  Value out;
  std::string err;
  bool ok = args[0].IsStr() ? jsonParse(args[0].S(), &out, &err)
                            : jsonParse(args[0].String(), &out, &err);
  if (!ok) return jsonErr(err);
  return runtime::Ok(std::move(out));
}

Outcome jsonGet(Args args) {
  if (args.size() < 2) return jsonErr("json.get(obj, path, default?)");
  Value out;
  std::string err;
  if (jsonPathGet(args[0], args[1], &out, &err)) return runtime::Ok(std::move(out));
  // The number of arguments decides, so a null passed as the default counts. It covers every
  // failed lookup, a malformed path as well as a missing key.
  if (args.size() >= 3) return runtime::Ok(args[2]);
  return jsonErr(err);
}

Outcome jsonSet(Args args) {
  if (args.size() < 3) return jsonErr("json.set(obj, path, value)");
  Value out;
  std::string err;
  if (!jsonPathSet(args[0], args[1], args[2], &out, &err)) return jsonErr(err);
  return runtime::Ok(std::move(out));
}

Outcome jsonMerge(Args args) {
  if (args.size() < 2) return jsonErr("json.merge(a, b)");
  if (!args[0].IsMap() || !args[1].IsMap()) return jsonErr("json.merge: need maps");
  Value out = runtime::NewMap();
  for (const auto& [k, v] : args[0].AsMap()->Entries()) out.AsMap()->Set(k, v);
  // The second map goes in last, so its values win. Only the top level is merged: {a: {x: 1}} with
  // {a: {y: 2}} gives {a: {y: 2}}.
  for (const auto& [k, v] : args[1].AsMap()->Entries()) out.AsMap()->Set(k, v);
  return out;
}

}  // namespace

Value packageJSON() {
  Value m = pkg();
  set(m, "parse", jsonParseMember, 1);
  set(
      m, "stringify",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("null");
        return stringifyWith(args[0], args.size() >= 2 ? &args[1] : nullptr);
      },
      2);
  set(
      m, "pretty",
      [](Args args) -> Outcome {
        if (args.empty()) return runtime::Str("null");
        Value two = runtime::Int(2);
        return stringifyWith(args[0], &two);
      },
      1);
  set(m, "get", jsonGet, 3);
  set(
      m, "has",
      [](Args args) -> Outcome {
        if (args.size() < 2) return runtime::Bool(false);
        Value out;
        std::string err;
        // The message is dropped, so a malformed path answers false just like a missing key.
        return runtime::Bool(jsonPathGet(args[0], args[1], &out, &err));
      },
      2);
  set(m, "set", jsonSet, 3);
  set(m, "merge", jsonMerge, 2);
  set(
      m, "clone",
      [](Args args) -> Outcome {
        if (args.empty()) return Value();
        return runtime::DeepCopy(args[0]);
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
