// Inspection of the last pause: stack, scopes, variables and one-level evaluation.
#include <algorithm>
#include <filesystem>

#include "dap/session.h"

namespace vorn::dap {

namespace {

// Returns a view into the caller's text, so nothing is copied and the result lasts only as long as
// that text. The casts matter because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A reference of 0 tells the client that there is nothing to expand, which keeps evaluation one
// level deep.
json found(const runtime::Value& v) {
  return {{"result", v.String()}, {"type", v.KindName()}, {"variablesReference", 0}};
}

// An expression's value among the pause's locals: a name, name.field of a map or a
// struct (never of a Secret), or name[index] of a list.
bool lookup(const std::map<std::string, runtime::Value>& locals, const std::string& e, runtime::Value* out) {
  if (auto it = locals.find(e); it != locals.end()) {
    *out = it->second;
    return true;
  }
  // Splits at the first dot only: "a.b.c" asks the local "a" for a field called "b.c" and does not
  // descend further. With an empty name, as in ".b", this step is skipped.
  if (size_t dot = e.find('.'); dot != std::string::npos && dot > 0) {
    auto it = locals.find(e.substr(0, dot));
    const std::string field = e.substr(dot + 1);
    if (it != locals.end()) {
      const runtime::Value& v = it->second;
      if (v.IsMap() && v.AsMap()->Get(field, out)) return true;
      if (v.IsStruct() && !v.AsStruct()->IsSecret() && v.AsStruct()->Get(field, out)) return true;
    }
  }
  if (size_t open = e.find('['); open != std::string::npos && open > 0) {
    auto it = locals.find(e.substr(0, open));
    if (it != locals.end() && it->second.IsList()) {
      std::string_view idx = e;
      idx.remove_prefix(open + 1);
      while (!idx.empty() && (idx.front() == '[' || idx.front() == ']' || idx.front() == ' ')) idx.remove_prefix(1);
      while (!idx.empty() && (idx.back() == '[' || idx.back() == ']' || idx.back() == ' ')) idx.remove_suffix(1);
      std::string_view digits = idx;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      // Eighteen digits always fit in int64_t, so std::stoll below cannot throw. "xs[2]" gives 2,
      // "xs[-1]" parses but fails the n >= 0 test, and "xs[i]" stops here because an index is not
      // itself looked up among the locals.
      if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        const int64_t n = std::stoll(std::string(idx));
        if (n >= 0 && it->second.AsList()->Get(static_cast<size_t>(n), out)) return true;
      }
    }
  }
  return false;
}

}  // namespace

jsonrpc::Error Session::onStackTrace(const request& r) {
  std::vector<vm::FrameLoc> stack;
  vm::FrameLoc loc;
  {
    // The stack is copied out under the lock, so the reply is built and written without holding up
    // the program thread's next pause.
    std::lock_guard<std::mutex> lock(mu_);
    stack = lastStack_;
    loc = lastLoc_;
  }
  // A pause that recorded a location but no stack still shows one frame.
  if (stack.empty() && loc.Line > 0) stack.push_back(loc);
  // A client may ask for a window of the frames; the total is always the whole stack.
  size_t first = 0;
  size_t count = stack.size();
  if (const json* start = jsonrpc::Member(r.args, "startFrame");
      start != nullptr && start->is_number_integer()) {
    // Clamping keeps the window inside the stack. With 10 frames, startFrame 8 and levels 5 give
    // first 8 and count 5, so the loop sends indexes 8 and 9; startFrame 50 becomes 10 and sends
    // none.
    first = static_cast<size_t>(
        std::clamp<int64_t>(start->get<int64_t>(), 0, static_cast<int64_t>(stack.size())));
  }
  if (const json* levels = jsonrpc::Member(r.args, "levels");
      levels != nullptr && levels->is_number_integer() && levels->get<int64_t>() > 0) {
    count = static_cast<size_t>(
        std::min<int64_t>(levels->get<int64_t>(), static_cast<int64_t>(stack.size())));
  }
  json frames = json::array();
  for (size_t i = first; i < stack.size() && i < first + count; ++i) {
    // A frame without a file of its own is attributed to the launched program.
    const std::string path = stack[i].File.empty() ? program_ : stack[i].File;
    frames.push_back(
        {{"id", static_cast<int64_t>(i) + 1},
         {"name", stack[i].Func},
         {"line", clientLine(stack[i].Line)},
         {"column", columnsBase_},
         {"source", {{"name", std::filesystem::path(path).filename().string()}, {"path", path}}}});
  }
  return replyCmd(r, "stackTrace", {{"stackFrames", frames}, {"totalFrames", stack.size()}});
}

// The reference 1 must match the key under which rebuildVariables stores the rows.
jsonrpc::Error Session::onScopes(const request& r) {
  return replyCmd(
      r, "scopes",
      {{"scopes",
        json::array({{{"name", "Locals"}, {"variablesReference", 1}, {"expensive", false}}})}});
}

jsonrpc::Error Session::onVariables(const request& r) {
  int64_t ref = 0;
  if (const json* m = jsonrpc::Member(r.args, "variablesReference");
      m != nullptr && m->is_number_integer()) {
    ref = m->get<int64_t>();
  }
  std::shared_ptr<const std::vector<variable>> vars;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The second test undoes the narrowing to int: 4294967297 would typically become 1 and find
    // the locals, but it differs from the key and so yields an empty list. The shared pointer
    // keeps the rows alive after the lock is released, even if a new pause replaces them.
    if (auto it = varByRef_.find(static_cast<int>(ref)); it != varByRef_.end() && ref == it->first) vars = it->second;
  }
  json out = json::array();
  if (vars != nullptr) {
    for (const variable& v : *vars) {
      out.push_back({{"name", v.Name}, {"value", v.Value}, {"type", v.Type}, {"variablesReference", 0}});
    }
  }
  return replyCmd(r, "variables", {{"variables", out}});
}

jsonrpc::Error Session::onEvaluate(const request& r) {
  const std::string e(trim(jsonrpc::StringMember(r.args, "expression")));
  runtime::Value v;
  json body;
  {
    // locals_ is rewritten by onPause on the program thread, so both the lookup and the formatting
    // stay inside this lock.
    std::lock_guard<std::mutex> lock(mu_);
    // The display text is taken while the pause record is held; the value is the
    // pause's private copy.
    body = lookup(locals_, e, &v) ? found(v)
                                  : json{{"result", "undefined: " + e}, {"variablesReference", 0}};
  }
  return replyCmd(r, "evaluate", body);
}

}  // namespace vorn::dap
