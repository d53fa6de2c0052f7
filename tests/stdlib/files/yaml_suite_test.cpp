// The YAML reader and writer against the public YAML test suite (the part copied in
// yaml-test-suite/, or the folder VORN_YAML_SUITE names): every case reads as the suite
// says, except where the package defines another result, and every JSON value of the
// suite written with yaml.stringify reads back equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/common/json.h"
#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

namespace fs = std::filesystem;
using runtime::Value;

// Cases whose result the package defines otherwise than the suite, each with the
// reason: valid YAML that the package refuses, or a value that differs from the suite's
// first JSON document by the edits given (text replaced in that JSON).
struct Exception {
  const char* reason;
  bool refused;
  std::vector<std::pair<std::string, std::string>> edits;
};

const std::map<std::string, Exception>& exceptions() {
  static const std::map<std::string, Exception> kCases = {
      {"2JQS", {"the empty (null) key is given twice, and a key given twice is refused", true, {}}},
      {"UGM3",
       {"a plain date is a timestamp, read as its display form",
        false,
        {{"\"2001-01-23\"", "\"2001-01-23 00:00:00 +0000 UTC\""}}}},
  };
  return kCases;
}

fs::path suiteDir() {
  if (const char* dir = std::getenv("VORN_YAML_SUITE"); dir != nullptr && *dir != 0) return dir;
  const char* root = std::getenv("VORN_SOURCE_DIR");
  return fs::path(root != nullptr ? root : ".") / "tests/stdlib/files/yaml-test-suite";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The case folders (a case with numbered variants has one folder per variant), by id.
std::vector<std::pair<std::string, fs::path>> cases() {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(suiteDir())) return out;
  for (const auto& e : fs::recursive_directory_iterator(suiteDir())) {
    if (e.path().filename() != "in.yaml") continue;
    fs::path dir = e.path().parent_path();
    std::string id = fs::relative(dir, suiteDir()).generic_string();
    out.emplace_back(id, dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The JSON values of a text holding several, one after another.
std::vector<std::string> jsonValues(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (space(); i < text.size(); space()) {
    size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) {
            ++i;
            break;
          }
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
        break;
      }
    }
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Value json(const std::string& text) {
  Value v;
  std::string err;
  EXPECT_TRUE(jsonParse(text, &v, &err)) << text << ": " << err;
  return v;
}

Value call(const char* member, const Value& arg) {
  Value fn;
  EXPECT_TRUE(packageYAML().AsMap()->Get(member, &fn));
  return fn.AsBuiltin()->fn(std::span<const Value>(&arg, 1)).value;
}

TEST(YamlSuite, EveryCaseReadsAsTheSuiteSays) {
  auto all = cases();
  ASSERT_GT(all.size(), 150u) << suiteDir();
  std::map<std::string, bool> used;
  for (const auto& [id, dir] : all) {
    SCOPED_TRACE(id + ": " + readFile(dir / "===") + "\n" + readFile(dir / "in.yaml"));
    Value r = call("parse", runtime::Str(readFile(dir / "in.yaml")));
    const runtime::ResultObj* res = r.AsResult();
    std::string got = res->ok ? res->val.String() : res->err.String();
    auto ex = exceptions().find(id);
    if (ex != exceptions().end()) {
      used[id] = true;
      if (ex->second.refused) {
        EXPECT_FALSE(res->ok) << ex->second.reason << "; got " << got;
      } else {
        auto docs = jsonValues(readFile(dir / "in.json"));
        ASSERT_FALSE(docs.empty());
        std::string want = docs[0];
        for (const auto& [from, to] : ex->second.edits) {
          size_t at = want.find(from);
          ASSERT_NE(at, std::string::npos) << from;
          want.replace(at, from.size(), to);
        }
        EXPECT_TRUE(res->ok && runtime::Equal(res->val, json(want)))
            << ex->second.reason << "; got " << got;
      }
      continue;
    }
    if (fs::exists(dir / "error")) {
      EXPECT_FALSE(res->ok) << "an invalid text read as " << got;
      continue;
    }
    if (!res->ok) {
      ADD_FAILURE() << "a valid text was refused: " << got;
      continue;
    }
    if (!fs::exists(dir / "in.json")) continue;
    auto docs = jsonValues(readFile(dir / "in.json"));
    Value want = docs.empty() ? Value() : json(docs[0]);
    EXPECT_TRUE(runtime::Equal(res->val, want)) << "got " << got << ", want " << want.String();
  }
  // Every listed exception is a case of the suite in use.
  if (std::getenv("VORN_YAML_SUITE") == nullptr) {
    for (const auto& [id, ex] : exceptions()) {
      EXPECT_TRUE(used.count(id)) << id << " is not in the suite";
    }
  }
}

TEST(YamlSuite, EveryJsonValueRoundTrips) {
  int values = 0;
  for (const auto& [id, dir] : cases()) {
    if (!fs::exists(dir / "in.json")) continue;
    for (const std::string& doc : jsonValues(readFile(dir / "in.json"))) {
      SCOPED_TRACE(id + ": " + doc);
      Value v = json(doc);
      Value text = call("stringify", v);
      ASSERT_TRUE(text.AsResult()->ok);
      Value back = call("parse", text.AsResult()->val);
      ASSERT_TRUE(back.AsResult()->ok) << text.AsResult()->val.S() << " -> " << back.String();
      EXPECT_TRUE(runtime::Equal(back.AsResult()->val, v))
          << text.AsResult()->val.S() << " -> " << back.String();
      ++values;
    }
  }
  EXPECT_GT(values, 150);
}

}  // namespace
}  // namespace vorn::stdlib
