/*
 * Chooses a canned reply by substring searches over the raw request body, without parsing it as
 * JSON.
 */
#include "vorn/llm_mock.h"

namespace vorn {

runtime::LLMReply defaultEvalLLMMock(std::string_view body) {
  struct Tool {
    std::string_view name;
    std::string_view args;
  };
  static constexpr Tool kTools[] = {
      {"weather", R"({"city":"Paris"})"},
      {"add", R"({"a":2,"b":3})"},
      {"read_file", R"({"path":"README.md"})"},
      {"note", R"({"msg":"hi"})"},
  };
  runtime::LLMReply reply;
  bool offered = body.find(R"("tools")") != std::string_view::npos;
  // The match is byte for byte, so a space after the colon would keep this false.
  bool answered = body.find(R"("role":"tool")") != std::string_view::npos;
  if (offered && !answered) {
    // Table order settles ties: a body holding both "weather" and "add" gets the weather call.
    for (const Tool& t : kTools) {
      if (body.find(t.name) != std::string_view::npos) {
        reply.calls.push_back(runtime::ToolCall{"1", std::string(t.name), std::string(t.args)});
        return reply;
      }
    }
  }
  if (body.find("json_object") != std::string_view::npos) {
    reply.text = R"({"city":"Paris","temp_c":21})";
  } else {
    reply.text = "ok from mock model";
  }
  return reply;
}

}  // namespace vorn
