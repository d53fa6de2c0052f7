// The system card tells models the truth about the library: every `pkg.member` it names
// exists, each call it writes out takes an argument count the member accepts, and its
// example scripts compile (those that need no model also run).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compile/compiler.h"
#include "llmpack/llmpack.h"
#include "parse/parser.h"
#include "runtime/env.h"
#include "stdlib/common/catalog.h"
#include "stdlib/pkg.h"
#include "vorn/vorn.h"

namespace vorn::llmpack {
namespace {

using runtime::Value;

// The number of arguments of a call text "(a, f(b, c), [d])", or -1 when it is not one.
int ArgumentCount(const std::string& call) {
  if (call.size() < 2 || call.front() != '(') return -1;
  int depth = 0;
  int commas = 0;
  bool any = false;
  for (size_t i = 0; i < call.size(); i++) {
    char c = call[i];
    if (c == '(' || c == '[' || c == '{') depth++;
    if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return any ? commas + 1 : 0;
    }
    if (depth == 1 && c == ',') commas++;
    if (depth >= 1 && i > 0 && c != ' ' && c != '(') any = true;
  }
  return -1;
}

// The fewest and most arguments a catalog signature takes (-1: any number).
void SignatureRange(const std::string& sig, int* least, int* most) {
  *least = 0;
  *most = 0;
  size_t open = sig.find('(');
  size_t close = sig.find(')', open);
  std::string params = sig.substr(open + 1, close - open - 1);
  if (params.find_first_not_of(' ') == std::string::npos) return;
  std::regex piece("[^,]+");
  for (auto it = std::sregex_iterator(params.begin(), params.end(), piece);
       it != std::sregex_iterator(); ++it) {
    std::string p = it->str();
    if (p.find("\xe2\x80\xa6") != std::string::npos || p.find("...") != std::string::npos) {
      *most = -1;
      continue;
    }
    if (*most >= 0) (*most)++;
    if (p.find('?') == std::string::npos) (*least)++;
  }
}

TEST(SystemCard, NamesRealMembersCalledAsTheyTakeArguments) {
  const std::string card = SystemCard();
  Context ctx = New();
  std::regex span("`([^`\n]+)`");
  std::regex member("\\b([a-z][a-z0-9_]*)\\.([a-z][a-z0-9_]*)(\\([^`]*)?");
  int named = 0;
  for (auto s = std::sregex_iterator(card.begin(), card.end(), span);
       s != std::sregex_iterator(); ++s) {
    const std::string text = (*s)[1].str();
    for (auto m = std::sregex_iterator(text.begin(), text.end(), member);
         m != std::sregex_iterator(); ++m) {
      const std::string pkg = (*m)[1].str();
      const std::string name = (*m)[2].str();
      if (!stdlib::IsPackage(pkg)) continue;  // a handle or a record, as app.get
      named++;
      Value p, fn;
      ASSERT_TRUE(ctx.Env()->Get(pkg, &p));
      EXPECT_TRUE(p.IsMap() && p.AsMap()->Get(name, &fn)) << pkg << "." << name;
      int args = (*m)[3].matched ? ArgumentCount((*m)[3].str()) : -1;
      stdlib::MemberHelp h;
      if (args < 0 || !stdlib::LookupMemberHelp(pkg + "." + name, &h)) continue;
      int least = 0, most = 0;
      SignatureRange(h.Sig, &least, &most);
      EXPECT_GE(args, least) << text << " against " << h.Sig;
      if (most >= 0) {
        EXPECT_LE(args, most) << text << " against " << h.Sig;
      }
    }
  }
  EXPECT_GT(named, 150);
}

TEST(SystemCard, ExamplesCompileAndTheOnesWithoutAModelRun) {
  const std::string card = SystemCard();
  std::regex block("```vorn\n([^`]*)```");
  int examples = 0;
  for (auto b = std::sregex_iterator(card.begin(), card.end(), block);
       b != std::sregex_iterator(); ++b) {
    const std::string source = (*b)[1].str();
    examples++;
    auto out = std::make_shared<runtime::StringStream>();
    Options opts;
    opts.Stdout = out;
    opts.Stderr = out;
    // A model that always answers the same, so nothing leaves the machine.
    opts.LLMDo = [](std::string_view) { return runtime::LLMReply{"5", {}, nullptr}; };
    Context ctx = New(std::move(opts));
    runtime::HostErr err = ctx.RunSource(nullptr, "card.vorn", source);
    EXPECT_EQ(err, nullptr) << source << "\n" << (err ? err->Message() : "");
  }
  EXPECT_GE(examples, 5);
}

}  // namespace
}  // namespace vorn::llmpack
