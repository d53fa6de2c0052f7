// Inspection of the last pause: stack, scopes, variables and one-level evaluation.
#include <filesystem>

#include "dap/session.h"

namespace vorn::dap {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
      if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        const int64_t n = std::stoll(std::string(idx));
        if (n >= 0 && it->second.AsList()->Get(static_cast<size_t>(n), out)) return true;
      }
    }
  }
  return false;
}

}  // namespace

jsonrpc::Error Session::onStackTrace(const json& id, bool hasID) {
  std::vector<vm::FrameLoc> stack;
  vm::FrameLoc loc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stack = lastStack_;
    loc = lastLoc_;
  }
  if (stack.empty() && loc.Line > 0) stack.push_back(loc);
  json frames = json::array();
  for (size_t i = 0; i < stack.size(); ++i) {
    const std::string path = stack[i].File.empty() ? program_ : stack[i].File;
    frames.push_back({{"id", static_cast<int64_t>(i) + 1},
                      {"name", stack[i].Func},
                      {"line", stack[i].Line},
                      {"column", 1},
                      {"source", {{"name", std::filesystem::path(path).filename().string()}, {"path", path}}}});
  }
  return replyCmd(id, hasID, "stackTrace", {{"stackFrames", frames}, {"totalFrames", frames.size()}});
}

jsonrpc::Error Session::onScopes(const json& id, bool hasID) {
  return replyCmd(id, hasID, "scopes",
                  {{"scopes", json::array({{{"name", "Locals"}, {"variablesReference", 1}, {"expensive", false}}})}});
}

jsonrpc::Error Session::onVariables(const json& id, bool hasID, const json& params) {
  int64_t ref = 0;
  if (params.is_object() && params.contains("variablesReference") && params["variablesReference"].is_number_integer()) {
    ref = params["variablesReference"].get<int64_t>();
  }
  std::shared_ptr<const std::vector<variable>> vars;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = varByRef_.find(static_cast<int>(ref)); it != varByRef_.end() && ref == it->first) vars = it->second;
  }
  json out = json::array();
  if (vars != nullptr) {
    for (const variable& v : *vars) {
      out.push_back({{"name", v.Name}, {"value", v.Value}, {"type", v.Type}, {"variablesReference", 0}});
    }
  }
  return replyCmd(id, hasID, "variables", {{"variables", out}});
}

jsonrpc::Error Session::onEvaluate(const json& id, bool hasID, const json& params) {
  std::string expr;
  if (params.is_object() && params.contains("expression") && params["expression"].is_string()) {
    expr = params["expression"].get<std::string>();
  }
  const std::string e(trim(expr));
  runtime::Value v;
  bool ok = false;
  json body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ok = lookup(locals_, e, &v);
    // The display text is taken while the pause record is held; the value is the
    // pause's private copy.
    body = ok ? found(v) : json{{"result", "undefined: " + e}, {"variablesReference", 0}};
  }
  return replyCmd(id, hasID, "evaluate", body);
}

}  // namespace vorn::dap
