/*
 * Holds the types of the prelude globals and the result types of package member calls as display
 * text, and reads that text into type records. installPrelude parses the prelude rows into the
 * caller's map; MemberResult finds a joined key in an index built once from compact rows and
 * parses the text stored there. Both rely on ParseDisplay, whose recursive-descent reader yields
 * null at the first mismatch, which then becomes any. A misspelt row therefore raises no error: it
 * turns into any or into a named type.
 */
#include "types/builtins.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/package_names.h"

namespace vorn::types {

namespace {

// A trailing any marks an argument that may be left out, because inferCall requires arguments only
// up to the last parameter that is not any. slice, with a list, an int and an any, can thus be
// called with two arguments.
constexpr PreludeEntry kPrelude[] = {
    {"println", "fn(any) -> unit"},
    {"print", "fn(any) -> unit"},
    {"say", "fn(any) -> unit"},
    {"len", "fn(any) -> int"},
    {"push", "fn([any], any) -> [any]"},
    {"pop", "fn([any]) -> any"},
    {"concat", "fn([any], [any]) -> [any]"},
    {"slice", "fn([any], int, any) -> [any]"},
    {"contains", "fn(any, any) -> bool"},
    {"keys", "fn(any) -> [str]"},
    {"values", "fn(any) -> [any]"},
    {"delete", "fn(any, any) -> any"},
    {"deepcopy", "fn(any) -> any"},
    {"map", "fn([any], any, any) -> [any]"},
    {"seq_map", "fn([any], any) -> [any]"},
    {"filter", "fn([any], any, any) -> [any]"},
    {"seq_filter", "fn([any], any) -> [any]"},
    {"reduce", "fn([any], any, any) -> any"},
    {"each", "fn([any], any) -> unit"},
    {"flat_map", "fn([any], any) -> [any]"},
    {"par_map", "fn([any], any, any) -> [any]"},
    {"find", "fn([any], any) -> any"},
    {"any", "fn([any], any) -> bool"},
    {"all", "fn([any], any) -> bool"},
    // The rest of the runtime's list operations. The key function of sort, the
    // needle of count and the lists after the second of zip are optional, so
    // those positions are any.
    {"sort", "fn([any], any) -> [any]"},
    {"min_of", "fn([any]) -> any"},
    {"max_of", "fn([any]) -> any"},
    {"first", "fn([any]) -> any"},
    {"last", "fn([any]) -> any"},
    {"sum_of", "fn([any]) -> any"},
    {"reverse", "fn([any]) -> [any]"},
    {"unique", "fn([any]) -> [any]"},
    {"zip", "fn([any], [any], any) -> [[any]]"},
    {"flatten", "fn([any]) -> [any]"},
    {"enumerate", "fn([any]) -> [[any]]"},
    {"count", "fn([any], any) -> int"},
    {"Ok", "fn(any) -> Result[any]"},
    {"Err", "fn(any) -> Result[any]"},
    {"ensure", "fn(any) -> Result[unit]"},
    {"bail", "fn(any) -> Result[any]"},
    {"is_ok", "fn(any) -> bool"},
    {"is_err", "fn(any) -> bool"},
    {"type_of", "fn(any) -> str"},
    {"unit", "unit"},
    {"int", "package:int"},
    {"Error", "package:Error"},
    {"args", "[str]"},
    {"os", "package:os"},
    {"range", "fn(int, any) -> [int]"},
    {"", ""},  // the script packages
    {"spawn", "fn(any) -> task"},
    {"parallel", "fn([any]) -> Result[[any]]"},
    {"gather", "fn([any]) -> Result[[any]]"},
    {"race", "fn([any]) -> Result[any]"},
    {"timeout", "fn(any, any) -> Result[any]"},
    {"group", "fn() -> group"},
    {"channel", "fn(any) -> channel"},
    {"send", "fn(channel, any) -> Result[unit]"},
    {"recv", "fn(channel) -> Result[any]"},
    {"try_recv", "fn(channel) -> Result[any]"},
    {"close", "fn(channel) -> Result[unit]"},
    {"select_recv", "fn([channel], any) -> Result[select]"},
};

struct MemberGroup {
  std::string_view package;
  std::string_view members;  // separated by single blanks
};

// Members are grouped under their result so that each display text is written once; memberIndex
// turns this round into one entry per member.
struct MemberRows {
  std::string_view result;
  std::vector<MemberGroup> groups;
};

// "pkg.member" to the result's display text. Package and member names hold no
// '.', so the joined key is unambiguous.
const std::unordered_map<std::string, std::string_view>& memberIndex() {
  // The index is never freed. Its values are views of string literals, which outlive the local
  // kMembers rows; a result text built at run time would leave them dangling.
  static const auto* index = [] {
    // Rows whose result is any are listed too, so the table reads as the whole of
    // what inference knows; they answer exactly like an unknown member.
    const MemberRows kMembers[] = {
        {"Result[any]",
         {{"amqp", "connect"},
          {"cli", "parse"},
          {"csv", "parse read write"},
          {"db", "open"},
          {"decimal", "new"},
          {"fs", "abs append copy glob lines list mkdir read remove remove_all write"},
          {"graphql", "mutation query request"},
          {"heap", "pop"},
          {"ini", "parse"},
          {"io", "lines stdin"},
          {"json", "parse"},
          {"llm", "ask chat extract stream stream_text"},
          {"mongo", "connect"},
          {"nats", "connect"},
          {"ollama", "chat connect generate list ps pull"},
          {"pcap", "read write"},
          {"redis", "connect"},
          {"sh", "capture ok run shell"},
          {"toml", "parse"},
          {"vllm", "chat connect health list"},
          {"xml", "parse"},
          {"yaml", "parse"}}},
        {"str",
         {{"base64", "encode"},
          {"crypto", "md5 sha256 sha512"},
          {"csv", "stringify"},
          {"fs", "base cwd dir ext join"},
          {"ini", "stringify"},
          {"json", "stringify"},
          {"ollama", "host openai_base"},
          {"platform", "arch os"},
          {"re", "replace"},
          {"str", "join lower repeat replace trim upper"},
          {"time", "format iso"},
          {"uuid", "v4"},
          {"vllm", "base"},
          {"xml", "stringify"}}},
        {"float",
         {{"math", "atan2 cos e exp log pi pow round sin sqrt tan"}, {"random", "float"}}},
        {"bool",
         {{"cli", "has"},
          {"fs", "exists is_dir is_file"},
          {"io", "is_tty"},
          {"ip", "is_loopback is_private is_valid"},
          {"str", "contains has_prefix has_suffix"}}},
        {"int",
         {{"bisect", "left right"},
          {"math", "ceil floor"},
          {"platform", "cpus"},
          {"random", "int"},
          {"time", "now now_ms since"}}},
        {"[str]",
         {{"cli", "args argv"}, {"db", "drivers"}, {"re", "find_all"}, {"str", "fields lines split"}}},
        {"[int]", {{"pcap", "ethernet hex ipv4 raw tcp udp"}}},
        {"Result[str]",
         {{"base64", "decode"},
          {"env", "require"},
          {"platform", "hostname"},
          {"toml", "stringify"},
          {"viz", "save"},
          {"yaml", "stringify"}}},
        {"[any]", {{"heap", "push"}, {"random", "shuffle"}, {"webrtc", "ice_servers"}}},
        {"Result[Response]", {{"http", "fetch get post"}}},
        {"str?", {{"env", "get"}}},
        {"Secret?", {{"secrets", "get"}}},
        {"Result[Secret]", {{"secrets", "require"}}},
        {"Map[str,int]", {{"collections", "counter"}}},
        {"Map[str,[any]]", {{"collections", "group_by"}}},
        {"Result[unit]", {{"http", "serve"}}},
        {"Result[int]", {{"int", "parse"}}},
        {"Map[str,any]", {{"pcap", "packet"}}},
        {"unit", {{"time", "sleep"}}},
        {"Result[Map[str,str]]", {{"url", "parse"}}},
        {"web.App", {{"web", "app"}}},
        {"webrtc.Hub", {{"webrtc", "hub"}}},
        {"any",
         {{"cli", "die exit flag ok prog usage"},
          {"decimal", "add div mul sub"},
          {"http", "json text"},
          {"llm", "agent client tool"},
          {"math", "abs clamp max min"},
          {"random", "choice"},
          {"re", "find match"},
          {"sh", "which"},
          {"viz", "area bar hist html line page pie scatter spark svg table"},
          {"web", "html json redirect status text"}}},
    };
    auto* m = new std::unordered_map<std::string, std::string_view>();
    for (const auto& rows : kMembers) {
      for (const auto& g : rows.groups) {
        std::string_view rest = g.members;
        while (!rest.empty()) {
          // For "left right" the first cut is 4 and five characters are dropped with the blank;
          // then find gives npos, cut becomes 5 and the rest empties. Two blanks in a row would
          // enter a member with an empty name.
          std::size_t cut = std::min(rest.find(' '), rest.size());
          // emplace keeps the first entry, so a pair listed under two results would answer with
          // the earlier row, unlike the prelude, where the later one wins.
          m->emplace(std::string(g.package) + "." + std::string(rest.substr(0, cut)), rows.result);
          rest.remove_prefix(std::min(cut + 1, rest.size()));
        }
      }
    }
    return m;
  }();
  return *index;
}

// Reads the display grammar of String back.
class DisplayReader {
 public:
  // Keeps only a view, so the text must outlive the reader. pos_ only moves forward, so one object
  // serves one read.
  explicit DisplayReader(std::string_view s) : s_(s) {}

  // The type, or null when the text is not one (or has text left over).
  TypeRef ReadAll() {
    // Left-over text fails the whole read: "int]" is not accepted as int.
    TypeRef t = read();
    skipSpace();
    return t && pos_ == s_.size() ? t : nullptr;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Consumes tok if it comes next after blanks. On a mismatch only the blanks are gone, so the
  // caller can go on to try another token.
  bool eat(std::string_view tok) {
    skipSpace();
    // pos_ never passes the end, so substr cannot throw; close to the end it gives a shorter
    // piece, which does not match.
    if (s_.substr(pos_, tok.size()) != tok) return false;
    pos_ += tok.size();
    return true;
  }
  // The '.' and ':' let "web.App" and "package:os" each read as one name.
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':';
  }

  // Reads a base type and wraps it once for each '?' that follows. "[str]?" is an optional list,
  // but in "fn(any) -> str?" the inner read of the result takes the mark, so the function returns
  // an optional.
  TypeRef read() {
    TypeRef t = readBase();
    while (t && eat("?")) t = tyOpt(t);
    return t;
  }

  // Tries the bracketed forms before plain names. Their tokens include the opening bracket, so a
  // name that merely begins with Map or fn is still read whole. A null from an inner read is
  // passed straight up; there is no backtracking.
  TypeRef readBase() {
    if (eat("[")) {
      TypeRef e = read();
      return e && eat("]") ? tyList(e) : nullptr;
    }
    if (eat("Map[")) {
      TypeRef k = read();
      if (!k || !eat(",")) return nullptr;
      TypeRef v = read();
      return v && eat("]") ? tyMap(k, v) : nullptr;
    }
    if (eat("Result[")) {
      TypeRef e = read();
      return e && eat("]") ? tyResult(e) : nullptr;
    }
    if (eat("fn(")) {
      std::vector<TypeRef> params;
      // An immediate ')' is the empty parameter list, as in "fn() -> group". Otherwise a type must
      // follow each comma, so a trailing comma fails.
      if (!eat(")")) {
        do {
          TypeRef p = read();
          if (!p) return nullptr;
          params.push_back(std::move(p));
        } while (eat(","));
        if (!eat(")")) return nullptr;
      }
      if (!eat("->")) return nullptr;
      TypeRef r = read();
      return r ? tyFn(std::move(params), r) : nullptr;
    }
    skipSpace();
    std::size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    std::string_view name = s_.substr(start, pos_ - start);
    // Reached at the end of the text or at a character that starts no type.
    if (name.empty()) return nullptr;
    if (name == "any") return tyAny();
    if (name == "unit") return tyUnit();
    if (name == "null") return tyNull();
    if (name == "bool") return tyBool();
    if (name == "int") return tyInt();
    if (name == "float") return tyFloat();
    if (name == "str") return tyStr();
    if (name == "channel") return tyChannel();
    // Any other word becomes a named type without a check that it exists; "task" and "package:os"
    // end here.
    return tyNamed(std::string(name));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

TypeRef ParseDisplay(std::string_view text) {
  TypeRef t = DisplayReader(text).ReadAll();
  return t ? t : tyAny();
}

std::span<const PreludeEntry> PreludeTable() { return kPrelude; }

void installPrelude(std::unordered_map<std::string, TypeRef>& globals) {
  for (const auto& e : kPrelude) {
    if (!e.name.empty()) {
      // Assignment replaces an entry already in the map. Inferrer::Run therefore calls this before
      // it reads the file's declarations, so that those win over the prelude.
      globals[std::string(e.name)] = ParseDisplay(e.type);
      continue;
    }
    // The row with the empty name expands here, at its place in the table: a package replaces a
    // global of the same name listed above it, and a row further down would replace the package.
    for (const auto& name : runtime::PackageNamesSorted()) {
      globals[name] = tyNamed("package:" + name);
    }
  }
}

std::vector<std::string> MemberResultKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, result] : memberIndex()) keys.push_back(key);
  return keys;
}

TypeRef MemberResult(std::string_view pkg, std::string_view member) {
  // Answered before the index is consulted, so even a member that does not exist gives unit for
  // these two packages.
  if (pkg == "log" || pkg == "test") return tyUnit();
  const auto& index = memberIndex();
  // "str" and "split" join to "str.split", whose text "[str]" is parsed into a new list type. A
  // row marked any and a missing row give the same answer.
  auto it = index.find(std::string(pkg) + "." + std::string(member));
  return it == index.end() ? tyAny() : ParseDisplay(it->second);
}

}  // namespace vorn::types
