/*
 * Checks the built-in knowledge that inference starts from: the prelude table of global names, the
 * reader that turns displayed type text into type records, and the lookup that gives a package
 * member's result type. Some tests query these tables directly. Others parse a small script, run
 * inference on it, and compare the printed diagnostics or the types left in Globals and Bindings.
 * Types are compared mostly through their displayed text, so spacing matters: map types print with
 * no space after the comma, function parameters with one.
 */
#include "types/builtins.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "parse/parser.h"
#include "runtime/package_names.h"
#include "types/infer.h"

namespace vorn::types {
namespace {

// The empty file name is why expected diagnostics start directly with line and column. EXPECT is
// used because gtest's fatal ASSERT macros need a function returning void; after a parse error the
// test is marked failed, but inference still runs on the tree.
Info InferSource(const std::string& src) {
  auto r = parse::ParseFile("", src);
  EXPECT_FALSE(r.errs.HasErrors()) << r.errs.Error();
  return Infer(r.file);
}

std::vector<std::string> Printed(const diag::List& l) {
  std::vector<std::string> out;
  for (const auto& d : l) out.push_back(d.String());
  return out;
}

TEST(Prelude, TableTextsReadBackAsWritten) {
  for (const auto& e : PreludeTable()) {
    if (e.name.empty()) continue;
    // A round trip through reader and printer must give back the exact text, so a table entry with
    // odd spacing or a type the reader can't handle fails here instead of quietly turning into
    // any.
    EXPECT_EQ(String(ParseDisplay(e.type)), e.type) << e.name;
  }
}

TEST(Prelude, DisplayReaderRejectsMalformedText) {
  for (const char* bad :
       {"", "[int", "Map[str int]", "fn(int", "fn(int) int", "int ]", "Result[]"}) {
    // Malformed text yields a usable any record, not a null or an exception. The inputs cover
    // empty text, unclosed brackets, a missing comma, a missing arrow, trailing characters and an
    // empty type argument.
    EXPECT_EQ(ParseDisplay(bad)->Kind, Kind::kAny) << bad;
  }
  EXPECT_EQ(String(ParseDisplay("fn([channel], any) -> Result[select]")),
            "fn([channel], any) -> Result[select]");
  EXPECT_EQ(ParseDisplay("package:os")->Name, "package:os");
}

TEST(Prelude, GlobalsOfAnEmptyFile) {
  Info info = InferSource("");
  EXPECT_TRUE(info.Diags.empty());
  // Some names serve two purposes: int and Error appear as packages here, which is what lets a
  // script write int.parse or Error.new.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"say", "fn(any) -> unit"},
      {"len", "fn(any) -> int"},
      {"slice", "fn([any], int, any) -> [any]"},
      {"keys", "fn(any) -> [str]"},
      {"map", "fn([any], any, any) -> [any]"},
      {"any", "fn([any], any) -> bool"},
      {"Ok", "fn(any) -> Result[any]"},
      {"ensure", "fn(any) -> Result[unit]"},
      {"unit", "unit"},
      {"int", "package:int"},
      {"Error", "package:Error"},
      {"args", "[str]"},
      {"os", "package:os"},
      {"range", "fn(int, any) -> [int]"},
      {"spawn", "fn(any) -> task"},
      {"gather", "fn([any]) -> Result[[any]]"},
      {"group", "fn() -> group"},
      {"channel", "fn(any) -> channel"},
      {"select_recv", "fn([channel], any) -> Result[select]"},
      {"deepcopy", "fn(any) -> any"},
      {"zip", "fn([any], [any], any) -> [[any]]"},
      {"count", "fn([any], any) -> int"},
  };
  for (const auto& [name, want] : rows) {
    // ASSERT stops the test before at() would throw on a missing name.
    ASSERT_TRUE(info.Globals.contains(name)) << name;
    EXPECT_EQ(String(info.Globals.at(name)), want) << name;
  }
  const auto packages = runtime::PackageNamesSorted();
  // The exact count makes adding or removing a runtime package show up here, so this number must
  // change together with the package list.
  EXPECT_EQ(packages.size(), 83u);
  for (const auto& p : packages) {
    ASSERT_TRUE(info.Globals.contains(p)) << p;
    EXPECT_EQ(String(info.Globals.at(p)), "package:" + p);
    // Package records carry no field table; their members are resolved by name through
    // MemberResult.
    EXPECT_EQ(info.Globals.at(p)->Fields, nullptr);
  }
  for (const auto& e : PreludeTable()) {
    if (e.name.empty()) continue;
    EXPECT_TRUE(info.Globals.contains(std::string(e.name))) << e.name;
  }
}

// The handles are compared, not the types they describe, which print the same. Both Info objects
// stay alive, so equal handles would mean that two inferences share a record, and a change made
// during one could then leak into the other.
TEST(Prelude, RecordsAreFreshPerInference) {
  Info a = InferSource("");
  Info b = InferSource("");
  EXPECT_NE(a.Globals.at("len"), b.Globals.at("len"));
  EXPECT_NE(a.Globals.at("str"), b.Globals.at("str"));
}

TEST(Prelude, CallWarnings) {
  struct Case {
    std::string call;
    std::vector<std::string> want;
  };
  // As the rows show, a parameter list ending in any sets only a minimum: zip([1], [2], [3], [4])
  // passes although the table lists three parameters, and slice may leave out its third. When the
  // last parameter has a specific type the count is exact, as for pop. group, which lists no
  // parameters, accepts extra arguments without a warning.
  const std::vector<Case> cases = {
      {"range()", {"3:8: warning: wrong number of arguments: have 0, want at least 1"}},
      {"send(ch)", {}},
      {"slice([1], \"s\")", {"3:8: warning: argument 2: have str, want int"}},
      {"pop([1], 2)", {"3:6: warning: wrong number of arguments: have 2, want 1"}},
      {"group(1, 2)", {}},
      {"concat([1])", {"3:9: warning: wrong number of arguments: have 1, want at least 2"}},
      {"recv(1)", {"3:7: warning: argument 1: have int, want channel"}},
      {"close(null)", {"3:8: warning: argument 1: have null, want channel"}},
      {"Ok(1, 2, 3)", {}},
      {"Err()", {}},
      {"println(1, 2, 3)", {}},
      {"parallel([], [])", {"3:11: warning: wrong number of arguments: have 2, want 1"}},
      {"map([1])", {}},
      {"map()", {"3:6: warning: wrong number of arguments: have 0, want at least 1"}},
      {"zip([1])", {"3:6: warning: wrong number of arguments: have 1, want at least 2"}},
      {"zip([1], [2], [3], [4])", {}},
      {"sort([2, 1])", {}},
      {"first(\"s\")", {"3:8: warning: argument 1: have str, want [any]"}},
  };
  for (const auto& c : cases) {
    Info info = InferSource("fn main() {\n  ch := channel(1)\n  " + c.call + "\n}");
    EXPECT_EQ(Printed(info.Diags), c.want) << c.call;
  }
}

TEST(Members, ResultTable) {
  // Lookup is case-sensitive and falls back to any for an unknown package or member, so a typo in
  // a member name gives an opaque type here, not a diagnostic. log differs: even a name it doesn't
  // have yields unit.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"str", "upper", "str"},
      {"str", "split", "[str]"},
      {"str", "upperx", "any"},
      {"Str", "upper", "any"},
      {"str", "Upper", "any"},
      {"math", "log", "float"},
      {"math", "pi", "float"},
      {"log", "info", "unit"},
      {"log", "no_such_member", "unit"},
      {"test", "anything", "unit"},
      {"env", "get", "str?"},
      {"secrets", "require", "Result[Secret]"},
      {"secrets", "get", "Secret?"},
      {"int", "parse", "Result[int]"},
      {"http", "get", "Result[Response]"},
      {"http", "post", "Result[Response]"},
      {"http", "fetch", "Result[Response]"},
      {"http", "serve", "Result[unit]"},
      {"http", "json", "any"},
      {"fs", "remove_all", "Result[any]"},
      {"fs", "exists", "bool"},
      {"fs", "join", "str"},
      {"json", "parse", "Result[any]"},
      {"json", "stringify", "str"},
      {"time", "now_ms", "int"},
      {"time", "sleep", "unit"},
      {"pcap", "tcp", "[int]"},
      {"pcap", "packet", "Map[str,any]"},
      {"heap", "push", "[any]"},
      {"heap", "pop", "Result[any]"},
      {"collections", "counter", "Map[str,int]"},
      {"collections", "group_by", "Map[str,[any]]"},
      {"url", "parse", "Result[Map[str,str]]"},
      {"web", "app", "web.App"},
      {"webrtc", "hub", "webrtc.Hub"},
      {"webrtc", "ice_servers", "[any]"},
      {"viz", "save", "Result[str]"},
      {"viz", "bar", "any"},
      {"bisect", "left", "int"},
      {"ip", "is_private", "bool"},
      {"ollama", "openai_base", "str"},
      // Rows name only members that exist, with what they return.
      {"vllm", "pull", "any"},
      {"re", "test", "any"},
      {"math", "floor", "int"},
      {"math", "abs", "any"},
      {"toml", "stringify", "Result[str]"},
      {"uuid", "v4", "str"},
      {"random", "choice", "any"},
      {"nosuchpkg", "upper", "any"},
      {"", "", "any"},
  };
  for (const auto& [pkg, member, want] : cases) {
    EXPECT_EQ(String(MemberResult(pkg, member)), want) << pkg << "." << member;
  }
  // Two lookups of the same member must give distinct records, for the same reason as the globals
  // above.
  EXPECT_NE(MemberResult("str", "upper"), MemberResult("str", "upper"));
}

TEST(Members, IntResultsGoIntoIntBindings) {
  // Both calls must yield int for this to stay silent, since a float does not fit where int is
  // written. Comparing whole lists, not just testing for emptiness, prints any unexpected message
  // on failure.
  Info info = InferSource(
      "fn main() {\n  n: int = math.floor(2.5)\n  m: int = math.ceil(2.5)\n  say(n + m)\n}");
  EXPECT_EQ(Printed(info.Diags), std::vector<std::string>{});
}

TEST(Members, CallsInScripts) {
  // Package calls are recognised by the name written before the dot, seen through parentheses. So
  // f is still str after the local str := 5, while c is any because the alias j is not looked up
  // as json. Receivers that are not plain names, as for d and e, also give any. r takes the
  // Response declared in the script, which is how r.status becomes int.
  Info info = InferSource(
      "use json as j\n"
      "type Response {\n  status: int\n}\n"
      "fn mk() { 1 }\n"
      "fn main() {\n"
      "  a := str.upper(\"x\")\n"
      "  b := (str).upper(\"x\")\n"
      "  c := j.parse(\"{}\")\n"
      "  d := mk().upper()\n"
      "  e := [str][0].upper(\"x\")\n"
      "  str := 5\n"
      "  f := str.lower(\"X\")\n"
      "  g := env.get(\"HOME\") ?? \"/\"\n"
      "  h := int.parse(\"4\")?\n"
      "  r := http.get(\"u\")?\n"
      "  s := r.status\n"
      "  t := math.log(2)\n"
      "  u := log.info(\"x\")\n"
      "}\n");
  EXPECT_TRUE(info.Diags.empty()) << info.Diags.Error();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "str"}, {"b", "str"}, {"c", "any"},      {"d", "any"}, {"e", "any"},   {"f", "str"},
      {"g", "str"}, {"h", "int"}, {"r", "Response"}, {"s", "int"}, {"t", "float"}, {"u", "unit"},
  };
  for (const auto& [name, type] : want) EXPECT_EQ(String(info.Bindings.at(name)), type) << name;
}

TEST(Members, ResponseWithoutADeclarationIsOpaque) {
  // With no Response declared there are no fields to check against, so r.status must give any
  // without a missing-field warning.
  Info info = InferSource("fn main() {\n  r := http.get(\"u\")?\n  s := r.status\n}\n");
  EXPECT_TRUE(info.Diags.empty()) << info.Diags.Error();
  EXPECT_EQ(String(info.Bindings.at("s")), "any");
}

TEST(Members, PackageNamesAreGlobals) {
  // Reading or assigning a package name is silent, while a name that is neither declared nor a
  // package is an error. p keeps the type it received before the assignment to fs.
  Info info = InferSource("fn main() {\n  p := fs\n  fs = 1\n  q := nosuchpkg\n}\n");
  EXPECT_EQ(Printed(info.Diags),
            std::vector<std::string>{"4:8: error: undefined name \"nosuchpkg\""});
  EXPECT_EQ(String(info.Bindings.at("p")), "package:fs");
}

// A script that uses every prelude global and list operation the way the
// runtime accepts them: inference must find nothing to say about it.
TEST(Prelude, CorrectUseOfEveryGlobalIsSilent) {
  // main declares a Result because the script uses `?` on int.parse, which is an error in a
  // function declared to return anything else. When a global is added to the prelude, a correct
  // use of it must be added here too, or the word search below fails.
  const std::string src = R"(fn work(x) { x * 2 }
fn positive(x) { x > 0 }
fn main() -> Result[int] {
  xs := [3, 1, 2]
  ys := [4, 5]
  println("a", 1)
  print("b")
  say "c"
  n := len(xs)
  pushed := push(xs, 4)
  popped := pop(pushed)
  joined := concat(xs, ys)
  part := slice(xs, 0, 2)
  tail := slice(xs, 1)
  has := contains(xs, 1)
  m := {"a": 1}
  ks := keys(m)
  vs := values(m)
  gone := delete(m, "a")
  dup := deepcopy(m)
  doubled := map(xs, work)
  doubled2 := map(xs, work, 4)
  sm := seq_map(xs, work)
  big := filter(xs, positive)
  big2 := seq_filter(xs, positive)
  total := reduce(xs, 0, fn(acc, v) { acc + v })
  each(xs, fn(v) { println(v) })
  pairs := flat_map(xs, fn(v) { [v, v] })
  pm := par_map(xs, work, 2)
  found := find(xs, positive)
  some := any(xs, positive)
  every := all(xs, positive)
  sorted := sort(xs)
  by_key := sort(xs, fn(v) { -v })
  lo := min_of(xs)
  hi := max_of(xs)
  head := first(xs)
  end := last(xs)
  sum := sum_of(xs)
  back := reverse(xs)
  once := unique(xs)
  zipped := zip(xs, ys)
  zipped3 := zip(xs, ys, xs)
  flat := flatten([[1], [2, 3]])
  numbered := enumerate(xs)
  how_many := count(xs)
  ones := count(xs, 1)
  pos := count(xs, positive)
  good := Ok(1)
  bad := Err("no")
  bad2 := Err("no", "kind")
  checked := ensure(n > 0)
  checked2 := ensure(n > 0, "empty")
  failed := bail("stop")
  yes := is_ok(good)
  no := is_err(bad)
  kind := type_of(n)
  nothing := unit
  parsed := int.parse("5")?
  err := Error.new("m")
  wrapped := Error.wrap(err, "ctx")
  argv := args
  system := os
  nums := range(5)
  nums2 := range(1, 5)
  task := spawn(fn() { 1 })
  joined_task := task.join()
  all_done := parallel([fn() { 1 }, fn() { 2 }])
  all_done2 := gather([fn() { 1 }])
  winner := race([fn() { 1 }])
  limited := timeout(fn() { 1 }, 100)
  g := group()
  g.go(fn() { 1 })
  waited := g.wait()
  ch := channel(1)
  unbuffered := channel()
  sent := send(ch, 1)
  got := recv(ch)
  maybe := try_recv(ch)
  picked := select_recv([ch], 10)
  closed := close(ch)
  text := json.stringify(xs)
  Ok(parsed)
}
)";
  Info info = InferSource(src);
  EXPECT_TRUE(info.Diags.empty()) << info.Diags.Error();

  // The script must name every prelude global as a word of its own.
  for (const auto& e : PreludeTable()) {
    if (e.name.empty()) continue;
    // Underscores and digits count as part of a word, so seq_map does not stand in for map, nor
    // sorted for sort. The search is purely textual: a name inside a string or used as a variable
    // would also satisfy it. Names go into the pattern unescaped, so they must not contain regex
    // metacharacters.
    std::regex word("(^|[^A-Za-z0-9_])" + std::string(e.name) + "([^A-Za-z0-9_]|$)");
    EXPECT_TRUE(std::regex_search(src, word)) << "script does not use " << e.name;
  }
  // xs is [int], yet sorting gives [any]: the result type comes from the prelude table and is not
  // narrowed by the argument.
  EXPECT_EQ(String(info.Bindings.at("sorted")), "[any]");
  EXPECT_EQ(String(info.Bindings.at("numbered")), "[[any]]");
  EXPECT_EQ(String(info.Bindings.at("how_many")), "int");
  EXPECT_EQ(String(info.Bindings.at("task")), "task");
  EXPECT_EQ(String(info.Bindings.at("picked")), "Result[select]");
  EXPECT_EQ(String(info.Bindings.at("parsed")), "int");
}

}  // namespace
}  // namespace vorn::types
