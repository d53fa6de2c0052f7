// The documentation of the library against the members as registered: every row of the
// member catalog and of the inference's member table names a member that exists; a
// catalog row's arity fits the member, its argument names follow the member's own usage
// text, and the result it states (like the type table's) is what the member returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "stdlib/common/catalog.h"
#include "stdlib/pkg.h"
#include "types/builtins.h"
#include "types/types.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using runtime::Value;

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Splits at `sep` outside brackets and braces.
std::vector<std::string> SplitTop(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '[' || c == '{' || c == '(') depth++;
    if (c == ']' || c == '}' || c == ')') depth--;
    if (depth == 0 && s.substr(i, sep.size()) == sep) {
      out.push_back(Trim(s.substr(start, i - start)));
      i += sep.size() - 1;
      start = i + 1;
    }
  }
  out.push_back(Trim(s.substr(start)));
  return out;
}

struct Param {
  std::string name;  // the first alternative, without markers or brackets
  bool optional = false;
  bool variadic = false;
};

// A call form "pkg.member(a, b?, rest…) -> Result": the name, the parameters and the
// result text (empty when the form states none).
struct CallForm {
  std::string name;
  bool call = false;
  std::vector<Param> params;
  std::string result;
};

std::string ParamName(std::string text) {
  text = Trim(SplitTop(text, "|")[0]);
  for (std::string_view mark : {"…", "...", "?"}) {
    if (text.ends_with(mark)) text.erase(text.size() - mark.size());
  }
  if (!text.empty() && (text.front() == '[' || text.front() == '{')) {
    text = text.substr(1, text.size() - 2);
  }
  return Trim(text);
}

// The call form starting at `at` in `text`; false when no parenthesised list follows.
bool ParseForm(std::string_view text, CallForm* out) {
  *out = CallForm{};
  size_t open = text.find('(');
  size_t arrow = text.find(" -> ");
  if (open == std::string_view::npos || (arrow != std::string_view::npos && arrow < open)) {
    out->name = Trim(text.substr(0, arrow));
    if (arrow != std::string_view::npos) out->result = Trim(text.substr(arrow + 4));
    return true;
  }
  out->name = Trim(text.substr(0, open));
  out->call = true;
  int depth = 0;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < text.size(); i++) {
    if (text[i] == '(' || text[i] == '[' || text[i] == '{') depth++;
    if (text[i] == ')' || text[i] == ']' || text[i] == '}') depth--;
    if (depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return false;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  if (!Trim(inner).empty()) {
    for (std::string p : SplitTop(inner, ",")) {
      Param param;
      param.variadic = p.ends_with("…") || p.ends_with("...");
      std::string bare = p;
      if (param.variadic) bare.erase(bare.size() - 3);  // "…" and "..." are 3 bytes
      param.optional = Trim(bare).ends_with("?");
      param.name = ParamName(p);
      out->params.push_back(std::move(param));
    }
  }
  std::string_view rest = text.substr(close + 1);
  if (rest.starts_with(" -> ")) out->result = Trim(rest.substr(4));
  return true;
}

// Every "key(…)" call form in a member's own message ("a(x) or a(x, y)").
std::vector<CallForm> UsageForms(std::string_view key, std::string_view message) {
  std::vector<CallForm> forms;
  std::string want = std::string(key) + "(";
  for (size_t at = message.find(want); at != std::string_view::npos;
       at = message.find(want, at + 1)) {
    CallForm f;
    if (ParseForm(message.substr(at), &f) && f.call) forms.push_back(std::move(f));
  }
  return forms;
}

// Whether the catalog's argument names follow a usage form: the same names in the
// same places, as far as the usage goes (a usage may leave trailing options out). A
// usage parameter written as a map literal stands for any name.
bool NamesFollow(const CallForm& row, const CallForm& usage) {
  if (row.params.size() < usage.params.size()) return false;
  for (size_t i = 0; i < usage.params.size(); i++) {
    const std::string& u = usage.params[i].name;
    // A map literal or a bare "..." stands for any name.
    if (u.empty() || u.find(',') != std::string::npos) continue;
    if (ParamName(u) != row.params[i].name) return false;
  }
  return true;
}

std::string Names(const CallForm& f) {
  std::string s;
  for (const Param& p : f.params) s += (s.empty() ? "" : ", ") + p.name;
  return "(" + s + ")";
}

// ---- What a result text promises ---------------------------------------------------

// The words for handles: maps of builtins (or structs) that a member gives back.
const std::set<std::string>& HandleWords() {
  static const auto* words = new std::set<std::string>{
      "agent",    "app",   "client",   "conn",   "governor", "handle",   "hub",
      "limiter",  "listener", "lock", "store", "supervisor", "task group", "tool", "process",
      "counter"};
  return *words;
}

// Whether `v` is what the result text `text` says; `why` names a text the test does not
// know.
bool Fits(const Value& v, std::string text, std::string* why) {
  text = Trim(text);
  std::vector<std::string> alts = SplitTop(text, "|");
  if (alts.size() > 1) {
    for (const std::string& a : alts) {
      if (Fits(v, a, why)) return true;
    }
    return false;
  }
  if (text.ends_with("?")) return v.IsNull() || Fits(v, text.substr(0, text.size() - 1), why);
  if (text == "any") return true;
  if (text == "str" || text == "bytes") return v.IsStr();
  if (text == "int") return v.IsInt();
  if (text == "float") return v.IsFloat();
  if (text == "bool") return v.IsBool();
  if (text == "unit") return v.IsUnit();
  if (text == "map" || text.starts_with("{")) return v.IsMap();
  if (text == "list") return v.IsList();
  if (text == "fn") return v.IsCallable();
  if (text == "Iter") return v.kind() == runtime::Kind::Iter;
  if (text == "channel" || text == "Secret" || text == "decimal") {
    return v.IsStruct() && v.AsStruct()->TypeName() == text;
  }
  if (text == "Result") return v.IsResult();
  if (text.starts_with("Result[") && text.ends_with("]")) {
    if (!v.IsResult()) return false;
    if (!v.AsResult()->ok) return true;
    return Fits(v.AsResult()->val, text.substr(7, text.size() - 8), why);
  }
  if (text.starts_with("[") && text.ends_with("]")) {
    if (!v.IsList()) return false;
    std::vector<std::string> items = SplitTop(text.substr(1, text.size() - 2), ",");
    if (items.size() > 1) return v.AsList()->Len() == items.size();
    for (const Value& item : v.AsList()->Snapshot()) {
      if (!Fits(item, items[0], why)) return false;
    }
    return true;
  }
  if (HandleWords().count(text) != 0) return v.IsMap() || v.IsStruct();
  *why = "unknown result text " + text;
  return false;
}

// Whether `v` has the static type `t` (a float is a float: an int is no float here,
// since a float row makes `n: int = call()` warn).
bool HasType(const Value& v, const types::TypeRef& t) {
  if (t == nullptr) return true;
  switch (t->Kind) {
    case types::Kind::kAny:
      return true;
    case types::Kind::kUnit:
      return v.IsUnit();
    case types::Kind::kNull:
      return v.IsNull();
    case types::Kind::kBool:
      return v.IsBool();
    case types::Kind::kInt:
      return v.IsInt();
    case types::Kind::kFloat:
      return v.IsFloat();
    case types::Kind::kStr:
      return v.IsStr();
    case types::Kind::kList:
      if (!v.IsList()) return false;
      for (const Value& item : v.AsList()->Snapshot()) {
        if (!HasType(item, t->Elem)) return false;
      }
      return true;
    case types::Kind::kMap:
      return v.IsMap();
    case types::Kind::kResult:
      return v.IsResult() && (!v.AsResult()->ok || HasType(v.AsResult()->val, t->Elem));
    case types::Kind::kOptional:
      return v.IsNull() || HasType(v, t->Elem);
    case types::Kind::kFn:
      return v.IsCallable();
    case types::Kind::kNamed:
      return v.IsMap() || v.IsStruct();
    case types::Kind::kChannel:
      return v.IsStruct();
  }
  return false;
}

// ---- The members -------------------------------------------------------------------

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-members-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("d");
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"a.txt", "x\ny\n"},
             {"d/a.txt", "x\n"},
             {"data.csv", "a,b\n1,2\n"},
             {"rows.jsonl", "{\"a\": 1}\n{\"a\": 2}\n"},
             {"conf.ini", "[s]\nk = v\n"},
             {"conf.toml", "a = 1\n"},
             {"conf.yaml", "a: 1\n"},
         }) {
      FILE* f = std::fopen(name.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    for (const char* var : {"VORN_HF_INFERENCE_URL", "VORN_DEEPGRAM_URL", "VORN_ELEVENLABS_URL"}) {
      ::setenv(var, "http://127.0.0.1:1", 1);
    }
    Options opts;
    opts.Stdout = out_;
    opts.Stderr = out_;
    // Nothing a member does may leave the machine: every service lives at a closed
    // local port, and the LLM answers from here.
    opts.Environ = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{
            {"HOME", dir_},
            {"OLLAMA_HOST", "http://127.0.0.1:1"},
            {"VLLM_BASE_URL", "http://127.0.0.1:1/v1"},
            {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"},
            {"VORN_REGISTRY_URL", "http://127.0.0.1:1"},
        });
    opts.LLMBaseURL = "http://127.0.0.1:1/v1";
    opts.LLMDo = [](std::string_view) { return runtime::LLMReply{"{\"answer\": 42}", {}, nullptr}; };
    ctx_ = std::make_unique<Context>(New(std::move(opts)));
  }
  void TearDown() override {
    ctx_.reset();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The member a key names: "pkg.member" (a package or another global map of builtins,
  // such as `int`), "conn.member" of a real connection, or a bare prelude name.
  bool Find(const std::string& key, Value* member) {
    size_t dot = key.find('.');
    runtime::Env* env = ctx_->Env();
    if (dot == std::string::npos) return env->Get(key, member);
    std::string owner = key.substr(0, dot);
    Value holder;
    if (owner == "conn") {
      holder = Conn();
    } else if (!env->Get(owner, &holder)) {
      return false;
    }
    return holder.IsMap() && holder.AsMap()->Get(key.substr(dot + 1), member);
  }

  // A connection of the `socket` package, dialled to a listener on loopback.
  Value Conn() {
    if (!conn_.IsNull()) return conn_;
    runtime::Outcome l = ctx_->Eval("socket.listen(\"tcp\", \"127.0.0.1:0\")");
    if (!l.ok() || !l.value.IsResult() || !l.value.AsResult()->ok) return conn_;
    listener_ = l.value.AsResult()->val;
    Value addr;
    listener_.AsMap()->Get("addr", &addr);
    runtime::Outcome c = ctx_->Eval("socket.dial(\"tcp\", \"" + addr.String() + "\")");
    if (c.ok() && c.value.IsResult() && c.value.AsResult()->ok) conn_ = c.value.AsResult()->val;
    return conn_;
  }

  // Every registered package member and what the global maps of builtins hold.
  std::vector<std::string> PackageMemberKeys() {
    std::vector<std::string> keys;
    for (const std::string& pkg : stdlib::Names()) {
      for (const std::string& m : stdlib::PackageMembers(pkg)) keys.push_back(pkg + "." + m);
    }
    return keys;
  }

  std::string dir_;
  fs::path old_;
  std::shared_ptr<runtime::StringStream> out_ = std::make_shared<runtime::StringStream>();
  std::unique_ptr<Context> ctx_;
  Value listener_;
  Value conn_;
};

// Members registered with a larger arity than the arguments they read.
const std::set<std::string> kWiderArity = {
    "html.escape",      // arity 2, reads its first argument only
    "mlinfer.onnx",     // arity 4, reads three
    "mlinfer.triton",   // arity 4, reads three
    "mlinfer.detect",   // arity 3, reads two
    "mlinfer.batch",    // arity 3, reads two
};

TEST_F(Members, CatalogRowsNameRealMembersWithFittingArity) {
  int rows = 0;
  for (const std::string& key : stdlib::MemberCatalogKeys()) {
    SCOPED_TRACE(key);
    stdlib::MemberHelp h;
    ASSERT_TRUE(stdlib::LookupMemberHelp(key, &h));
    Value member;
    ASSERT_TRUE(Find(key, &member)) << "no such member";
    CallForm row;
    ASSERT_TRUE(ParseForm(h.Sig, &row)) << h.Sig;
    EXPECT_EQ(row.name, key) << h.Sig;
    size_t chars = 0;
    for (char c : h.Detail) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(chars, 75u) << h.Detail;
    rows++;
    if (!member.IsBuiltin()) {
      EXPECT_FALSE(row.call) << h.Sig << ": not callable";
      continue;
    }
    ASSERT_TRUE(row.call) << h.Sig;
    int arity = member.AsBuiltin()->arity;
    if (arity < 0) continue;  // any number: the member checks its own arguments
    size_t required = 0, most = 0;
    bool variadic = false;
    for (const Param& p : row.params) {
      variadic = variadic || p.variadic;
      if (p.variadic) continue;
      most++;
      if (!p.optional) required++;
    }
    EXPECT_LE(required, static_cast<size_t>(arity)) << h.Sig << " declares arity " << arity;
    if (!variadic && kWiderArity.count(key) == 0) {
      EXPECT_LE(static_cast<size_t>(arity), most) << h.Sig << " declares arity " << arity;
    }
  }
  EXPECT_EQ(rows, static_cast<int>(stdlib::MemberCatalogSize()));
}

// A member called without the arguments its row requires answers with its own usage
// text where it has one; the row names the arguments as that text does.
TEST_F(Members, CatalogArgumentNamesFollowTheMembersOwnUsage) {
  int compared = 0;
  for (const std::string& key : stdlib::MemberCatalogKeys()) {
    stdlib::MemberHelp h;
    stdlib::LookupMemberHelp(key, &h);
    CallForm row;
    Value member;
    if (!ParseForm(h.Sig, &row) || row.params.empty() || row.params[0].optional ||
        !Find(key, &member) || !member.IsBuiltin()) {
      continue;
    }
    runtime::Outcome o = member.AsBuiltin()->fn(runtime::Args());
    std::string message = !o.ok() ? o.err->Message() : o.value.String();
    std::vector<CallForm> forms = UsageForms(key, message);
    if (forms.empty()) continue;
    compared++;
    bool follows = false;
    std::string usage;
    for (const CallForm& f : forms) {
      follows = follows || NamesFollow(row, f);
      usage += (usage.empty() ? "" : " or ") + Names(f);
    }
    EXPECT_TRUE(follows) << key << ": the row says " << Names(row) << ", the member "
                         << usage;
  }
  EXPECT_GT(compared, 150);
}

// A call of every member whose catalog row or type row states a result: the arguments
// as a script writes them. Files the calls read are made by the fixture.
const std::map<std::string, std::string> kSamples = {
    {"Err", R"("boom")"},
    {"Ok", R"(1)"},
    {"bail", R"("boom")"},
    {"ensure", R"(true, "never")"},
    {"channel", R"(2)"},
    {"gather", R"([fn() { 1 }])"},
    {"parallel", R"([fn() { 1 }])"},
    {"race", R"([fn() { 1 }])"},
    {"timeout", R"(5, fn() { 1 })"},
    {"group", R"()"},
    {"len", R"("abc")"},
    {"push", R"([1], 2)"},
    {"send", R"(channel(1), 1)"},
    {"recv", R"(ready)"},
    {"try_recv", R"(channel(1))"},
    {"seq_map", R"([1, 2], fn(x) { x * 2 })"},
    {"seq_filter", R"([1, 2], fn(x) { x > 1 })"},
    {"accelerator.supported", R"()"},
    {"accelerator.load", R"("/nonexistent/plugin.so")"},
    {"accelerator.run", R"({}, "op", {})"},
    {"accelerator.close", R"({})"},
    {"amqp.connect", R"("amqp://127.0.0.1:1")"},
    {"archive.zip", R"("out.zip", ["a.txt"])"},
    {"archive.unzip", R"("nope.zip", "outdir")"},
    {"base64.encode", R"("hi")"},
    {"base64.decode", R"("aGk=")"},
    {"base64.url_encode", R"("hi")"},
    {"base64.url_decode", R"("aGk")"},
    {"binstruct.pack", R"("<I", 1)"},
    {"binstruct.unpack", R"("<I", "\u0001\u0000\u0000\u0000")"},
    {"binstruct.size", R"("<I")"},
    {"bisect.left", R"([1, 3], 2)"},
    {"bisect.right", R"([1, 3], 2)"},
    {"bisect.insort", R"([1, 3], 2)"},
    {"cli.args", R"()"},
    {"cli.argv", R"()"},
    {"cli.flag", R"("nope", "x")"},
    {"cli.has", R"("nope")"},
    {"cli.parse", R"({})"},
    {"cluster.store", R"("redis://127.0.0.1:1")"},
    {"cluster.lock", R"({}, "k", {"wait_sec": 0})"},
    {"cluster.register", R"({}, "n")"},
    {"cluster.nodes", R"({})"},
    {"cluster.rate_limit", R"({}, "k", 1, 1)"},
    {"cluster.counter", R"({}, "k")"},
    {"cluster.publish", R"({}, "c", "m")"},
    {"collections.counter", R"(["a", "b", "a"])"},
    {"collections.group_by", R"([{"k": 1}], "k")"},
    {"compress.gzip", R"("hello")"},
    {"compress.gunzip", R"("nope")"},
    {"compress.deflate", R"("hello")"},
    {"compress.inflate", R"("nope")"},
    {"conn.read", R"(1)"},
    {"conn.read_all_timeout", R"(0.01)"},
    {"conn.read_timeout", R"(1, 0.01)"},
    {"conn.write", R"("x")"},
    {"conn.write_timeout", R"("x", 1)"},
    {"conn.set_deadline", R"(10)"},
    {"conn.set_read_deadline", R"(10)"},
    {"conn.clear_read_deadline", R"()"},
    {"conn.set_write_deadline", R"(10)"},
    {"conn.clear_write_deadline", R"()"},
    {"conn.close", R"()"},
    {"copy.copy", R"([1])"},
    {"copy.deepcopy", R"([1])"},
    {"crypto.argon2id", R"("pw", "saltsalt")"},
    {"crypto.md5", R"("x")"},
    {"crypto.pbkdf2", R"("pw", "salt")"},
    {"crypto.sha256", R"("x")"},
    {"crypto.sha512", R"("x")"},
    {"crypto.uuid", R"()"},
    {"csv.parse", R"("a,b\n1,2\n")"},
    {"csv.read", R"("data.csv")"},
    {"csv.stringify", R"([["a", "b"]])"},
    {"csv.write", R"("out.csv", [["a"]])"},
    {"dataset.head", R"("rows.jsonl", 1)"},
    {"dataset.sample", R"("rows.jsonl", 1)"},
    {"dataset.stream", R"("rows.jsonl")"},
    {"db.drivers", R"()"},
    {"db.open", R"("sqlite::memory:")"},
    {"decimal.new", R"("1.5")"},
    {"decimal.add", R"("1.5", "2")"},
    {"decimal.sub", R"("1.5", "2")"},
    {"decimal.mul", R"("1.5", "2")"},
    {"decimal.div", R"("1", "4")"},
    {"decimal.abs", R"("-1.5")"},
    {"deepgram.stream", R"()"},
    {"deepgram.transcribe", R"("a.txt")"},
    {"difflib.ndiff", R"("a\nb", "a\nc")"},
    {"difflib.unified_diff", R"("a\nb", "a\nc")"},
    {"dns.lookup", R"("localhost")"},
    {"elevenlabs.speak", R"("hi")"},
    {"elevenlabs.stream", R"("hi")"},
    {"elevenlabs.stream_ws", R"()"},
    {"elevenlabs.voices", R"()"},
    {"email.parse", R"("Subject: hi\n\nbody")"},
    {"email.send", R"({})"},
    {"encoding.base32_decode", R"("NBUQ====")"},
    {"encoding.base32_encode", R"("hi")"},
    {"encoding.hex_decode", R"("6869")"},
    {"encoding.hex_encode", R"("hi")"},
    {"encoding.path_decode", R"("a%20b")"},
    {"encoding.path_encode", R"("a b")"},
    {"encoding.to_hex", R"(255)"},
    {"encoding.url_decode", R"("a+b")"},
    {"encoding.url_encode", R"("a b")"},
    {"env.get", R"("NOPE_NOT_SET")"},
    {"env.home", R"()"},
    {"env.hostname", R"()"},
    {"env.keys", R"()"},
    {"env.pid", R"()"},
    {"env.require", R"("HOME")"},
    {"fs.abs", R"("a.txt")"},
    {"fs.append", R"("a.txt", "z\n")"},
    {"fs.base", R"("d/a.txt")"},
    {"fs.copy", R"("a.txt", "b.txt")"},
    {"fs.cwd", R"()"},
    {"fs.dir", R"("d/a.txt")"},
    {"fs.exists", R"("a.txt")"},
    {"fs.ext", R"("a.txt")"},
    {"fs.glob", R"("*.txt")"},
    {"fs.is_dir", R"("d")"},
    {"fs.is_file", R"("a.txt")"},
    {"fs.join", R"("d", "a.txt")"},
    {"fs.lines", R"("a.txt")"},
    {"fs.list", R"(".")"},
    {"fs.mkdir", R"("made")"},
    {"fs.read", R"("a.txt")"},
    {"fs.remove", R"("b.txt")"},
    {"fs.remove_all", R"("made")"},
    {"fs.rglob", R"(".", "*.txt")"},
    {"fs.size", R"("a.txt")"},
    {"fs.stat", R"("a.txt")"},
    {"fs.temp_dir", R"("x")"},
    {"fs.temp_file", R"("x")"},
    {"fs.walk", R"("d")"},
    {"fs.write", R"("w.txt", "x")"},
    {"functools.once", R"(fn() { 1 })"},
    {"functools.partial", R"(fn(a, b) { a + b }, 1)"},
    {"governor.new", R"({})"},
    {"graphql.query", R"("http://127.0.0.1:1/", "{ a }")"},
    {"graphql.mutation", R"("http://127.0.0.1:1/", "{ a }")"},
    {"graphql.request", R"("http://127.0.0.1:1/", "{ a }")"},
    {"heap.nlargest", R"(1, [1, 2])"},
    {"heap.nsmallest", R"(1, [1, 2])"},
    {"heap.pop", R"([1, 2])"},
    {"heap.push", R"([1], 2)"},
    {"html.escape", R"("<a>")"},
    {"html.links", R"("<a href=\"x\">x</a>")"},
    {"html.strip_tags", R"("<b>x</b>")"},
    {"http.delete", R"("http://127.0.0.1:1/")"},
    {"http.fetch", R"({"url": "http://127.0.0.1:1/"})"},
    {"http.get", R"("http://127.0.0.1:1/")"},
    {"http.get_json", R"("http://127.0.0.1:1/")"},
    {"http.json", R"(201, {"a": 1})"},
    {"http.patch", R"("http://127.0.0.1:1/", "x")"},
    {"http.post", R"("http://127.0.0.1:1/", "x")"},
    {"http.post_form", R"("http://127.0.0.1:1/", {"a": "b"})"},
    {"http.put", R"("http://127.0.0.1:1/", "x")"},
    {"http.serve", R"("127.0.0.1:1", 5)"},
    {"http.text", R"("hi")"},
    {"ini.get", R"({"s": {"k": "v"}}, "s", "k")"},
    {"ini.load", R"("conf.ini")"},
    {"ini.parse", R"("[s]\nk = v\n")"},
    {"ini.save", R"("out.ini", {"s": {"k": "v"}})"},
    {"ini.stringify", R"({"s": {"k": "v"}})"},
    {"int.parse", R"("42")"},
    {"io.is_tty", R"()"},
    {"ip.in_network", R"("10.0.0.1", "10.0.0.0/8")"},
    {"ip.is_loopback", R"("127.0.0.1")"},
    {"ip.is_private", R"("10.0.0.1")"},
    {"ip.is_valid", R"("1.2.3.4")"},
    {"ip.network", R"("10.0.0.0/8")"},
    {"ip.parse", R"("10.0.0.1")"},
    {"iter.chain", R"([1], [2])"},
    {"iter.chunk", R"([1, 2, 3], 2)"},
    {"iter.drop", R"([1, 2, 3], 1)"},
    {"iter.take", R"([1, 2, 3], 1)"},
    {"json.clone", R"({"a": 1})"},
    {"json.get", R"({"a": {"b": 1}}, "a.b")"},
    {"json.has", R"({"a": 1}, "a")"},
    {"json.merge", R"({"a": 1}, {"b": 2})"},
    {"json.parse", R"("{\"a\": 1}")"},
    {"json.pretty", R"({"a": 1})"},
    {"json.set", R"({"a": 1}, "b", 2)"},
    {"json.stringify", R"({"a": 1})"},
    {"jsonl.append", R"("out.jsonl", {"a": 1})"},
    {"jsonl.parse", R"("{\"a\": 1}\n")"},
    {"jsonl.read", R"("rows.jsonl")"},
    {"jsonl.write", R"("out.jsonl", [{"a": 1}])"},
    {"llm.agent", R"([])"},
    {"llm.ask", R"("hi")"},
    {"llm.chat", R"("hi")"},
    {"llm.client", R"({})"},
    {"llm.extract", R"("hi")"},
    {"llm.stream", R"("hi")"},
    {"llm.stream_text", R"("hi")"},
    {"math.abs", R"(-2.5)"},
    {"math.atan2", R"(1, 1)"},
    {"math.ceil", R"(2.5)"},
    {"math.clamp", R"(5, 1, 3)"},
    {"math.cos", R"(0)"},
    {"math.e", R"()"},
    {"math.exp", R"(1)"},
    {"math.floor", R"(2.5)"},
    {"math.log", R"(2)"},
    {"math.max", R"(1, 2)"},
    {"math.mean", R"([1, 2])"},
    {"math.median", R"([1, 2, 3])"},
    {"math.min", R"(1, 2)"},
    {"math.pi", R"()"},
    {"math.pow", R"(2, 3)"},
    {"math.round", R"(2.5)"},
    {"math.sin", R"(0)"},
    {"math.sqrt", R"(4)"},
    {"math.sum", R"([1, 2])"},
    {"math.tan", R"(0)"},
    {"mcp.connect", R"("/nonexistent/server")"},
    {"mcp.connect_sse", R"("http://127.0.0.1:1/")"},
    {"mcp.tool", R"("t", "a tool", fn() { 1 })"},
    {"metrics.accuracy", R"(["a", "b"], ["a", "a"])"},
    {"metrics.f1", R"(["1", "0"], ["1", "1"])"},
    {"metrics.precision", R"(["1", "0"], ["1", "1"])"},
    {"migrate.create", R"("mig", "init")"},
    {"migrate.run", R"({}, "mig")"},
    {"migrate.status", R"({}, "mig")"},
    {"mime.by_ext", R"(".json")"},
    {"mime.ext", R"("application/json")"},
    {"mlinfer.batch", R"("http://127.0.0.1:1/", [1])"},
    {"mlinfer.classify", R"("http://127.0.0.1:1/", "x")"},
    {"mlinfer.detect", R"("http://127.0.0.1:1/", "http://127.0.0.1:1/i.png")"},
    {"mlinfer.embed", R"("http://127.0.0.1:1/", "x")"},
    {"mlinfer.hf", R"("m", {})"},
    {"mlinfer.onnx", R"("http://127.0.0.1:1", "m", {})"},
    {"mlinfer.onnx_health", R"("http://127.0.0.1:1")"},
    {"mlinfer.predict", R"("http://127.0.0.1:1/", {})"},
    {"mlinfer.triton", R"("http://127.0.0.1:1", "m", {})"},
    {"mlinfer.triton_health", R"("http://127.0.0.1:1")"},
    {"mongo.connect", R"("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100")"},
    {"nats.connect", R"("nats://127.0.0.1:1")"},
    {"netutil.lookup_host", R"("localhost")"},
    {"netutil.port_open", R"("127.0.0.1", 1)"},
    {"netutil.resolve", R"("localhost")"},
    {"netutil.scan_ports", R"("127.0.0.1", [1])"},
    {"netutil.tcp_ping", R"("127.0.0.1", 1)"},
    {"ollama.chat", R"("hi")"},
    {"ollama.connect", R"()"},
    {"ollama.generate", R"("m", "hi")"},
    {"ollama.host", R"()"},
    {"ollama.list", R"()"},
    {"ollama.openai_base", R"()"},
    {"ollama.ps", R"()"},
    {"ollama.pull", R"("m")"},
    {"os.args", R"()"},
    {"os.chdir", R"(".")"},
    {"os.chmod", R"("a.txt", 420)"},
    {"os.cwd", R"()"},
    {"os.environ", R"()"},
    {"os.getenv", R"("NOPE_NOT_SET")"},
    {"os.home", R"()"},
    {"os.hostname", R"()"},
    {"os.mkdir", R"("osmade")"},
    {"os.path_exists", R"("a.txt")"},
    {"os.path_join", R"("a", "b")"},
    {"os.pid", R"()"},
    {"os.platform", R"()"},
    {"os.remove", R"("osmade")"},
    {"os.remove_tree", R"("nothere")"},
    {"os.rename", R"("w.txt", "w2.txt")"},
    {"os.separator", R"()"},
    {"os.setenv", R"("VORN_MEMBERS_TEST", "1")"},
    {"os.stat", R"("a.txt")"},
    {"os.temp_dir", R"()"},
    {"os.unsetenv", R"("VORN_MEMBERS_TEST")"},
    {"os.user", R"()"},
    {"pcap.ethernet", R"({"payload": [1]})"},
    {"pcap.hex", R"("0a0b")"},
    {"pcap.ipv4", R"({"payload": [1]})"},
    {"pcap.packet", R"([1, 2])"},
    {"pcap.raw", R"("ab")"},
    {"pcap.read", R"("nope.pcap")"},
    {"pcap.tcp", R"({})"},
    {"pcap.udp", R"({})"},
    {"pcap.write", R"("out.pcap", [[1, 2]])"},
    {"pickle.dumps", R"([1])"},
    {"pickle.loads", R"("x")"},
    {"pipe.reduce", R"([1, 2], 0, fn(a, x) { a + x })"},
    {"platform.arch", R"()"},
    {"platform.cpus", R"()"},
    {"platform.hostname", R"()"},
    {"platform.os", R"()"},
    {"proc.exists", R"(1)"},
    {"proc.find", R"("nosuchprocessname")"},
    {"proc.kill", R"(999999999)"},
    {"proc.list", R"()"},
    {"proc.self", R"()"},
    {"random.bytes", R"(4)"},
    {"random.choice", R"([1])"},
    {"random.float", R"()"},
    {"random.int", R"(1, 3)"},
    {"random.shuffle", R"([1, 2])"},
    {"ratelimit.acquire", R"(ratelimit.new(1, "s"))"},
    {"ratelimit.new", R"(1, "s")"},
    {"re.find", R"("b", "abc")"},
    {"re.find_all", R"("b", "abcb")"},
    {"re.is_match", R"("b", "abc")"},
    {"re.replace", R"("b", "abc", "x")"},
    {"re.split", R"("b", "abc")"},
    {"redis.connect", R"("redis://127.0.0.1:1")"},
    {"secrets.from", R"("x")"},
    {"secrets.get", R"("HOME")"},
    {"secrets.require", R"("HOME")"},
    {"sh.capture", R"("true")"},
    {"sh.ok", R"("true")"},
    {"sh.run", R"("true")"},
    {"sh.shell", R"("true")"},
    {"sh.which", R"("sh")"},
    {"shlex.join", R"(["a", "b c"])"},
    {"shlex.quote", R"("b c")"},
    {"shlex.split", R"("a 'b c'")"},
    {"signal.received", R"()"},
    {"socket.dial", R"("tcp", "127.0.0.1:1")"},
    {"socket.listen", R"("tcp", "127.0.0.1:0")"},
    {"socket.resolve", R"("localhost")"},
    {"str.contains", R"("abc", "b")"},
    {"str.ends_with", R"("abc", "c")"},
    {"str.fields", R"("a b")"},
    {"str.has_prefix", R"("abc", "a")"},
    {"str.has_suffix", R"("abc", "c")"},
    {"str.join", R"(["a", "b"], ",")"},
    {"str.lines", R"("a\nb")"},
    {"str.lower", R"("A")"},
    {"str.repeat", R"("a", 2)"},
    {"str.replace", R"("abc", "b", "x")"},
    {"str.slice", R"("abc", 1)"},
    {"str.split", R"("a,b", ",")"},
    {"str.starts_with", R"("abc", "a")"},
    {"str.trim", R"(" a ")"},
    {"str.upper", R"("a")"},
    {"supervisor.new", R"({})"},
    {"supervisor.process", R"(fn(msg) { msg })"},
    {"sysinfo.cpu_count", R"()"},
    {"sysinfo.disk", R"()"},
    {"sysinfo.env_summary", R"()"},
    {"sysinfo.loadavg", R"()"},
    {"sysinfo.memory", R"()"},
    {"sysinfo.net_interfaces", R"()"},
    {"sysinfo.uptime", R"()"},
    {"table.count", R"([{"a": 1}])"},
    {"table.group_by", R"([{"a": 1}], "a")"},
    {"table.merge", R"([{"k": 1}], [{"k": 1, "b": 2}], "k")"},
    {"table.pick", R"([{"a": 1, "b": 2}], ["a"])"},
    {"table.pluck", R"([{"a": 1}], "a")"},
    {"table.project", R"([{"a": 1, "b": 2}], ["a"])"},
    {"table.sort", R"([{"a": 2}, {"a": 1}], "a")"},
    {"table.unique", R"([{"a": 1}, {"a": 1}], "a")"},
    {"table.where_eq", R"([{"a": 1}], "a", 1)"},
    {"table.where_ne", R"([{"a": 1}], "a", 2)"},
    {"table.where_truthy", R"([{"a": 1}], "a")"},
    {"time.format", R"("iso", 0)"},
    {"time.from_parts", R"(2024, 1, 2)"},
    {"time.iso", R"(0)"},
    {"time.now", R"()"},
    {"time.now_ms", R"()"},
    {"time.parse", R"("2024-01-02T00:00:00Z")"},
    {"time.parts", R"(0)"},
    {"time.since", R"(0)"},
    {"time.sleep", R"(0)"},
    {"tls.cert_info", R"("127.0.0.1:1")"},
    {"tls.chain", R"("127.0.0.1:1")"},
    {"tls.expiry_check", R"("127.0.0.1:1")"},
    {"tls.supported_versions", R"()"},
    {"tls.system_roots", R"()"},
    {"tls.verify", R"("127.0.0.1:1")"},
    {"tokenizer.count", R"(tokenizer.new(), "a b")"},
    {"tokenizer.decode", R"(tokenizer.new(), ["a", " ", "b"])"},
    {"tokenizer.encode", R"(tokenizer.new(), "a b")"},
    {"toml.load", R"("conf.toml")"},
    {"toml.parse", R"("a = 1\n")"},
    {"toml.save", R"("out.toml", {"a": 1})"},
    {"toml.stringify", R"({"a": 1})"},
    {"traceback.format", R"(Err("boom"))"},
    {"url.build", R"({"scheme": "http", "host": "h", "path": "/p"})"},
    {"url.join", R"("http://h/a/", "b")"},
    {"url.parse", R"("http://h/p?q=1")"},
    {"uuid.v4", R"()"},
    {"viz.bar", R"({"a": 1})"},
    {"viz.line", R"([1, 2])"},
    {"viz.save", R"("chart.svg", viz.bar({"a": 1}))"},
    {"vllm.base", R"()"},
    {"vllm.chat", R"("hi")"},
    {"vllm.connect", R"()"},
    {"vllm.health", R"()"},
    {"vllm.list", R"()"},
    {"web.app", R"()"},
    {"web.clear_cookie", R"("c")"},
    {"web.cookie", R"("c", "v")"},
    {"web.cookie_get", R"({"cookies": {"c": "v"}}, "c")"},
    {"web.file", R"({}, "f")"},
    {"web.form", R"({"form": {"a": "1"}})"},
    {"web.form_get", R"({"form": {"a": "1"}}, "a")"},
    {"web.form_list", R"({"form_all": {"a": ["1"]}}, "a")"},
    {"web.html", R"("<p>")"},
    {"web.htmx", R"("<p>")"},
    {"web.htmx_cdn", R"()"},
    {"web.htmx_location", R"("/x")"},
    {"web.htmx_oob", R"("id", "<p>")"},
    {"web.htmx_redirect", R"("/x")"},
    {"web.htmx_refresh", R"()"},
    {"web.htmx_trigger", R"("ev")"},
    {"web.is_htmx", R"({})"},
    {"web.json", R"({"a": 1})"},
    {"web.redirect", R"("/x")"},
    {"web.sse", R"([])"},
    {"web.status", R"(404)"},
    {"web.text", R"(410, "gone")"},
    {"webrtc.hub", R"()"},
    {"webrtc.ice_servers", R"()"},
    {"xml.parse", R"("<a>x</a>")"},
    {"xml.stringify", R"({"name": "a", "text": "x"})"},
    {"yaml.load", R"("conf.yaml")"},
    {"yaml.parse", R"("a: 1\n")"},
    {"yaml.save", R"("out.yaml", {"a": 1})"},
    {"yaml.stringify", R"({"a": 1})"},
};

// Members with a stated result that the test does not call, and why.
const std::map<std::string, std::string> kUncalled = {
    {"conn.read_all", "waits for the peer to close"},
    {"io.lines", "reads the process's standard input"},
    {"io.stdin", "reads the process's standard input"},
    {"mcp.serve_stdio", "serves the process's standard input"},
    {"dns.srv", "asks a DNS server"},
    {"dns.cname", "asks a DNS server"},
    {"dns.ns", "asks a DNS server"},
    {"dns.mx", "asks a DNS server"},
    {"dns.txt", "asks a DNS server"},
    {"dns.reverse", "asks a DNS server"},
    {"netutil.lookup_mx", "asks a DNS server"},
    {"netutil.lookup_txt", "asks a DNS server"},
    {"netutil.reverse_lookup", "asks a DNS server"},
};

// The result a member gives is what its catalog row and its type row say.
TEST_F(Members, ResultsAreWhatTheMembersReturn) {
  std::map<std::string, std::string> rowResult;
  for (const std::string& key : stdlib::MemberCatalogKeys()) {
    stdlib::MemberHelp h;
    stdlib::LookupMemberHelp(key, &h);
    CallForm row;
    if (ParseForm(h.Sig, &row) && !row.result.empty()) rowResult[key] = row.result;
  }
  std::map<std::string, types::TypeRef> typed;
  for (const std::string& key : types::MemberResultKeys()) {
    size_t dot = key.find('.');
    types::TypeRef t = types::MemberResult(key.substr(0, dot), key.substr(dot + 1));
    if (t != nullptr && t->Kind != types::Kind::kAny) typed[key] = t;
  }
  std::set<std::string> keys;
  for (const auto& [key, r] : rowResult) keys.insert(key);
  for (const auto& [key, t] : typed) keys.insert(key);
  ctx_->Env()->Set("conn", Conn());
  // A channel holding one value, for `recv`.
  ASSERT_TRUE(ctx_->Eval("ready := channel(1)").ok());
  ASSERT_TRUE(ctx_->Eval("send(ready, 1)").ok());
  int called = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    if (kUncalled.count(key) != 0) continue;
    auto sample = kSamples.find(key);
    if (sample == kSamples.end()) {
      ADD_FAILURE() << "no sample call for " << key;
      continue;
    }
    Value member;
    ASSERT_TRUE(Find(key, &member));
    std::string call = member.IsCallable() ? key + "(" + sample->second + ")" : key;
    runtime::Outcome o = ctx_->Eval(call);
    if (!o.ok()) {
      ADD_FAILURE() << call << ": " << o.err->Message();
      continue;
    }
    called++;
    auto r = rowResult.find(key);
    if (r != rowResult.end()) {
      std::string why;
      EXPECT_TRUE(Fits(o.value, r->second, &why))
          << call << " gave " << o.value.String() << " (" << o.value.KindName()
          << "); the catalog says " << r->second << " " << why;
    }
    auto t = typed.find(key);
    if (t != typed.end()) {
      EXPECT_TRUE(HasType(o.value, t->second))
          << call << " gave " << o.value.String() << " (" << o.value.KindName()
          << "); the type table says " << types::String(t->second);
    }
  }
  EXPECT_GT(called, 350);
}

TEST_F(Members, TypeTableRowsNameRealMembers) {
  for (const std::string& key : types::MemberResultKeys()) {
    Value member;
    EXPECT_TRUE(Find(key, &member)) << key;
  }
}

}  // namespace
}  // namespace vorn
