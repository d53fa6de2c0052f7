// The HTML template engine of `app.templates` and `app.render`. Each action that
// prints a value learns, when the template is parsed, where in the HTML it stands (text,
// attribute value, URL attribute, event handler, script body) and escapes for it.
#include "stdlib/web/server/template.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stdlib/web/server/web.h"

namespace vorn::stdlib::web {

namespace {

// Turns HTML files into trees of nodes and runs a tree against a value to produce a page. Parser
// reads each source in one pass and feeds its literal text to HtmlState, so a print node gets its
// escaping context at parse time, in source order, and Exec only acts on it. ParseDir comes first:
// it fills the named map that Execute and template calls search at run time. Parser and Exec
// report failure by returning false with the text in err, which stops the whole parse or run, and
// output reaches the caller only on success.
enum class Ctx { kText, kAttr, kURL, kJSAttr, kScript };

}  // namespace

// File roots and define bodies keep the default kList and are run through their body; every node
// that Parse appends gets another kind. alt holds the else branch of if, range and with.
struct TemplateNode {
  enum Kind { kList, kText, kPrint, kIf, kRange, kWith, kCall } kind = kList;
  std::string text;               // kText, or the called name of kCall
  std::vector<std::string> path;  // the operand: field names from dot; empty for "."
  bool literal = false;           // the operand is the string `text`
  bool urlStart = false;          // a URL value begins here
  Ctx ctx = Ctx::kText;
  std::vector<std::shared_ptr<TemplateNode>> body, alt;
};

namespace {

using Node = std::shared_ptr<TemplateNode>;

// Follows the HTML text seen so far to tell where the next value lands.
class HtmlState {
 public:
  void Feed(std::string_view s) {
    for (char c : s) Step(c);
  }
  // Gives the context at the current point without moving the state, so printed values are never
  // counted in valueLen_. In href="/u/{{.id}}" three characters precede the value and urlStart is
  // false; in href="{{.link}}" it is true.
  Ctx Context(bool* urlStart) const {
    *urlStart = false;
    if (state_ == kScript) return Ctx::kScript;
    if (state_ == kDQ || state_ == kSQ || state_ == kUnq || state_ == kAfterEq) {
      if (attr_.starts_with("on")) return Ctx::kJSAttr;
      if (attr_ == "href" || attr_ == "src" || attr_ == "action" || attr_ == "formaction" ||
          attr_ == "poster" || attr_ == "cite") {
        *urlStart = valueLen_ == 0;
        return Ctx::kURL;
      }
      return Ctx::kAttr;
    }
    return Ctx::kText;
  }

 private:
  enum State { kTextS, kTagName, kTag, kAttrName, kAfterEq, kDQ, kSQ, kUnq, kScript };
  void Step(char c) {
    auto lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    switch (state_) {
      case kTextS:
        if (c == '<') {
          state_ = kTagName;
          tag_.clear();
        }
        break;
      case kTagName:
        // A slash counts only as the first character, so a closing tag is kept as /p, while the
        // slash in br/ ends the name. In text such as a < b the name is still empty at the space,
        // and the state drops back to plain text.
        if (std::isalnum(static_cast<unsigned char>(c)) || (c == '/' && tag_.empty())) {
          tag_.push_back(lc);
        } else if (tag_.empty() || tag_ == "/") {
          state_ = kTextS;
        } else {
          state_ = c == '>' ? AfterTag() : kTag;
        }
        break;
      case kTag:
        if (c == '>') {
          state_ = AfterTag();
        } else if (!std::isspace(static_cast<unsigned char>(c)) && c != '/') {
          attr_.assign(1, lc);
          state_ = kAttrName;
        }
        break;
      case kAttrName:
        if (c == '=') {
          state_ = kAfterEq;
          valueLen_ = 0;
        } else if (c == '>') {
          state_ = AfterTag();
        } else if (std::isspace(static_cast<unsigned char>(c))) {
          state_ = kTag;
        } else {
          attr_.push_back(lc);
        }
        break;
      case kAfterEq:
        if (c == '"') {
          state_ = kDQ;
        } else if (c == '\'') {
          state_ = kSQ;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
          state_ = c == '>' ? AfterTag() : kUnq;
          valueLen_ = 1;
        }
        break;
      case kDQ:
      case kSQ:
        if (c == (state_ == kDQ ? '"' : '\'')) {
          state_ = kTag;
        } else {
          ++valueLen_;
        }
        break;
      case kUnq:
        if (c == '>') {
          state_ = AfterTag();
        } else if (std::isspace(static_cast<unsigned char>(c))) {
          state_ = kTag;
        } else {
          ++valueLen_;
        }
        break;
      case kScript:
        // Markup means nothing inside a script, so characters are collected until they end with
        // the closing tag's name, in any case. tag_ is then set to /script, so that the coming >
        // leads through AfterTag to text and not back to kScript.
        script_.push_back(lc);
        if (script_.ends_with("</script")) {
          script_.clear();
          tag_ = "/script";
          state_ = kTag;
        }
        break;
    }
  }
  State AfterTag() { return tag_ == "script" ? kScript : kTextS; }

  State state_ = kTextS;
  std::string tag_, attr_, script_;
  size_t valueLen_ = 0;
};

// Recursive parser over one source. pos and html are shared by all nesting levels, so an inner
// Parse continues just where the outer one stopped. named must be set before Parse, which stores
// define bodies through it.
struct Parser {
  std::string src;
  size_t pos = 0;
  HtmlState html;
  std::map<std::string, Node, std::less<>>* named;
  std::string err;

  // Parses nodes until {{end}} or {{else}} (reported in *stop) or the end.
  bool Parse(std::vector<Node>* out, std::string* stop) {
    while (pos < src.size()) {
      size_t open = src.find("{{", pos);
      std::string text =
          src.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      if (open != std::string::npos && src.compare(open, 3, "{{-") == 0) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
          text.pop_back();
      }
      if (!text.empty()) {
        auto n = std::make_shared<TemplateNode>();
        n->kind = TemplateNode::kText;
        n->text = text;
        html.Feed(text);
        out->push_back(n);
      }
      if (open == std::string::npos) {
        pos = src.size();
        break;
      }
      size_t close = src.find("}}", open + 2);
      if (close == std::string::npos) return Fail("unclosed action");
      std::string act = src.substr(open + 2, close - open - 2);
      pos = close + 2;
      if (!act.empty() && act.front() == '-') act.erase(0, 1);
      if (!act.empty() && act.back() == '-') {
        act.pop_back();
        while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) ++pos;
      }
      act = Trim(act);
      if (act.starts_with("/*")) continue;
      std::string word = act.substr(0, act.find(' '));
      std::string rest = Trim(act.substr(word.size()));
      // Ends this level and leaves the caller to judge the word. At the end of the source *stop
      // keeps its earlier value, which is how callers notice a block without its end.
      if (word == "end" || word == "else") {
        *stop = word;
        return true;
      }
      auto n = std::make_shared<TemplateNode>();
      // The body goes into the named map and no node is appended, so a define prints nothing where
      // it stands. A later define of the same name replaces the earlier one.
      if (word == "define") {
        std::string name;
        if (!Quoted(rest, &name)) return Fail("define needs a quoted name");
        auto body = std::make_shared<TemplateNode>();
        std::string s;
        if (!Parse(&body->body, &s)) return false;
        if (s != "end") return Fail("unexpected EOF in define");
        (*named)[name] = body;
        continue;
      }
      if (word == "template") {
        n->kind = TemplateNode::kCall;
        std::string arg = rest;
        if (!QuotedPrefix(&arg, &n->text)) return Fail("template needs a quoted name");
        arg = Trim(arg);
        if (arg.empty()) {
          n->literal = true;  // no data passed
        } else if (!Operand(arg, n.get())) {
          return false;
        }
      } else if (word == "if" || word == "range" || word == "with") {
        n->kind = word == "if"      ? TemplateNode::kIf
                  : word == "range" ? TemplateNode::kRange
                                    : TemplateNode::kWith;
        if (!Operand(rest, n.get())) return false;
        std::string s;
        if (!Parse(&n->body, &s)) return false;
        // s is reused: if the source ends inside the else branch it still holds "else", so the
        // check below reports the missing end.
        if (s == "else" && !Parse(&n->alt, &s)) return false;
        if (s != "end") return Fail("unexpected EOF in " + word);
      } else {
        n->kind = TemplateNode::kPrint;
        if (!Operand(act, n.get())) return false;
        n->ctx = html.Context(&n->urlStart);
      }
      out->push_back(n);
    }
    return true;
  }

  // Accepts a quoted string, a lone dot or a dotted path; .user.name becomes the path user, name.
  // Variables and function calls are errors, and so is a doubled dot, which yields an empty field.
  bool Operand(std::string s, TemplateNode* n) {
    s = Trim(s);
    if (!s.empty() && s.front() == '"') {
      n->literal = true;
      return Quoted(s, &n->text) || Fail("bad string " + s);
    }
    if (s.empty() || s.front() != '.') return Fail("unsupported action: " + s);
    if (s == ".") return true;
    std::string_view v(s);
    v.remove_prefix(1);
    while (!v.empty()) {
      size_t d = v.find('.');
      std::string_view f = v.substr(0, d);
      if (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
          })) {
        return Fail("bad field in " + s);
      }
      n->path.emplace_back(f);
      v = d == std::string_view::npos ? std::string_view() : v.substr(d + 1);
    }
    return true;
  }

  // Cuts a leading quoted string off *s: "row" .item yields row and leaves the rest with its
  // space. There are no escapes, so the string ends at the next quote.
  static bool QuotedPrefix(std::string* s, std::string* out) {
    if (s->empty() || s->front() != '"') return false;
    size_t end = s->find('"', 1);
    if (end == std::string::npos) return false;
    *out = s->substr(1, end - 1);
    s->erase(0, end + 1);
    return true;
  }
  static bool Quoted(const std::string& s, std::string* out) {
    std::string t = s;
    return QuotedPrefix(&t, out) && Trim(t).empty();
  }
  static std::string Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
  }
  bool Fail(std::string m) {
    err = std::move(m);
    return false;
  }
};

// Decides if and with, and whether range takes its else branch: null, false, a zero int64_t or
// double, and empty strings, lists and maps are false.
bool truth(const Plain& p) {
  if (p.IsNull()) return false;
  if (p.Is<bool>()) return p.As<bool>();
  if (p.Is<int64_t>()) return p.As<int64_t>() != 0;
  if (p.Is<double>()) return p.As<double>() != 0;
  if (p.Is<std::string>()) return !p.As<std::string>().empty();
  if (p.Is<Plain::List>()) return !p.As<Plain::List>().empty();
  if (p.Is<Plain::Map>()) return !p.As<Plain::Map>().empty();
  return true;
}

// The plain text of a value, not yet escaped. Lists and maps recurse: a list of 1 and 2 gives [1
// 2], a map from a to 1 gives map[a:1].
std::string show(const Plain& p) {
  if (p.IsNull()) return "";
  if (p.Is<bool>()) return p.As<bool>() ? "true" : "false";
  if (p.Is<int64_t>()) return std::to_string(p.As<int64_t>());
  if (p.Is<uint64_t>()) return std::to_string(p.As<uint64_t>());
  if (p.Is<double>()) return runtime::FormatFloat(p.As<double>());
  if (p.Is<std::string>()) return p.As<std::string>();
  if (p.Is<Plain::List>()) {
    std::string out = "[";
    for (const auto& x : p.As<Plain::List>()) out += (out.size() > 1 ? " " : "") + show(x);
    return out + "]";
  }
  if (p.Is<Plain::Map>()) {
    std::string out = "map[";
    for (const auto& [k, x] : p.As<Plain::Map>())
      out += (out.size() > 4 ? " " : "") + k + ":" + show(x);
    return out + "]";
  }
  if (p.Is<Plain::Other>()) return p.As<Plain::Other>().text;
  if (p.Is<Plain::NumberText>()) return p.As<Plain::NumberText>().text;
  return "";
}

// A value inside JavaScript: a quoted string literal safe in HTML too.
std::string escJS(const Plain& p) {
  // Numbers and booleans stand bare as JavaScript literals. A list or map does not become an array
  // or object but a string holding its show text.
  if (p.Is<bool>() || p.Is<int64_t>() || p.Is<uint64_t>() || p.Is<double>()) return show(p);
  if (p.IsNull()) return "null";
  std::string s = show(p);
  std::string out = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string escURL(std::string_view s, bool start) {
  // A value that opens the URL can choose its scheme. In javascript:x the colon at 10 comes before
  // any slash, so the scheme is tested and the whole value replaced; in /a:b the slash at 0 comes
  // first, so the colon belongs to the path.
  if (start) {
    size_t colon = s.find(':');
    size_t cut = s.find_first_of("/?#");
    if (colon != std::string_view::npos && (cut == std::string_view::npos || colon < cut)) {
      std::string scheme = lower(s.substr(0, colon));
      if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
    }
  }
  // The ampersand is among the characters kept, so HTML escaping has to follow.
  return htmlEscape(percentEscape(s, "-_.~!#$&*+,/:;=?@[]()"));
}

struct Exec {
  const TemplateSet& set;
  std::string out;
  std::string err;
  int depth = 0;

  // Walks the path from dot and copies what it finds to *v. A missing key, or a null on the way,
  // gives null without an error, so templates can test for optional data; asking a list or a
  // string for a field is an error.
  bool Resolve(const TemplateNode& n, const Plain& dot, Plain* v) {
    if (n.literal) {
      *v = Plain::Text(n.text);
      return true;
    }
    const Plain* cur = &dot;
    for (const auto& f : n.path) {
      if (!cur->Is<Plain::Map>()) {
        if (cur->IsNull()) {
          *v = Plain::Null();
          return true;
        }
        err = "can't evaluate field " + f + " in type " +
              std::string(cur->Is<Plain::List>() ? "list" : "value");
        return false;
      }
      const auto& m = cur->As<Plain::Map>();
      auto it = m.find(f);
      if (it == m.end()) {
        *v = Plain::Null();
        return true;
      }
      cur = &it->second;
    }
    *v = *cur;
    return true;
  }

  bool Run(const std::vector<Node>& nodes, const Plain& dot) {
    for (const auto& n : nodes) {
      Plain v;
      switch (n->kind) {
        case TemplateNode::kList:
          if (!Run(n->body, dot)) return false;
          break;
        case TemplateNode::kText:
          out += n->text;
          break;
        case TemplateNode::kPrint:
          if (!Resolve(*n, dot, &v)) return false;
          switch (n->ctx) {
            case Ctx::kText:
            case Ctx::kAttr:
              out += htmlEscape(show(v));
              break;
            case Ctx::kURL:
              out += escURL(show(v), n->urlStart);
              break;
            case Ctx::kJSAttr:
              // The quotes that escJS puts around a string would end a double-quoted attribute, so
              // its result is HTML-escaped too; the browser undoes that before it runs the
              // handler.
              out += htmlEscape(escJS(v));
              break;
            case Ctx::kScript:
              // No HTML escaping here, because browsers do not decode entities in a script body.
              out += escJS(v);
              break;
          }
          break;
        case TemplateNode::kIf:
        case TemplateNode::kWith:
          if (!Resolve(*n, dot, &v)) return false;
          if (truth(v)) {
            // with makes its value the dot of the body, while if keeps the current dot; the else
            // branch runs with the outer dot for both.
            if (!Run(n->body, n->kind == TemplateNode::kWith ? v : dot)) return false;
          } else if (!Run(n->alt, dot)) {
            return false;
          }
          break;
        case TemplateNode::kRange:
          if (!Resolve(*n, dot, &v)) return false;
          if (!truth(v)) {
            if (!Run(n->alt, dot)) return false;
          } else if (v.Is<Plain::List>()) {
            for (const auto& x : v.As<Plain::List>()) {
              if (!Run(n->body, x)) return false;
            }
          } else if (v.Is<Plain::Map>()) {
            // The dot becomes each value in turn; the body has no way to reach the key.
            for (const auto& [k, x] : v.As<Plain::Map>()) {
              if (!Run(n->body, x)) return false;
            }
          } else {
            err = "range can't iterate over " + show(v);
            return false;
          }
          break;
        case TemplateNode::kCall: {
          // Looked up at run time, so a template may call itself or one that comes from a later
          // file.
          auto it = set.named.find(n->text);
          if (it == set.named.end()) {
            err = "no such template \"" + n->text + "\"";
            return false;
          }
          // Bounds recursion: 100 nested calls pass and the 101st fails. The error returns leave
          // depth raised, which has no effect because they end the whole run.
          if (++depth > 100) {
            err = "exceeded maximum template depth (100)";
            return false;
          }
          if (n->literal) {
            v = Plain::Null();
          } else if (!Resolve(*n, dot, &v)) {
            return false;
          }
          if (!Run(it->second->body, v)) return false;
          --depth;
          break;
        }
      }
    }
    return true;
  }
};

}  // namespace

bool TemplateSet::ParseDir(const std::string& dir, std::shared_ptr<const TemplateSet>* out,
                           std::string* err) {
  namespace fs = std::filesystem;
  auto set = std::make_shared<TemplateSet>();
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms keep a missing directory from throwing; the loop ends and the check below
  // reports it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".html") files.push_back(it->path());
  }
  // Directory order is unspecified, and a later file's define replaces an earlier one of the same
  // name, so sorting makes the winner predictable.
  std::sort(files.begin(), files.end());
  if (ec || files.empty()) {
    *err = "html/template: pattern matches no files: `" + (fs::path(dir) / "*.html").string() + "`";
    return false;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A new parser for each file starts the HTML state at plain text again, while the named map is
    // shared by all files.
    Parser p;
    p.src = ss.str();
    p.named = &set->named;
    auto root = std::make_shared<TemplateNode>();
    std::string stop;
    if (!p.Parse(&root->body, &stop) || !stop.empty()) {
      std::string why = p.err.empty() ? "unexpected {{" + stop + "}}" : p.err;
      *err = "template: " + f.filename().string() + ": " + why;
      return false;
    }
    // Stored after the file's own defines, so the file itself wins over a define in it that uses
    // the file's name.
    set->named[f.filename().string()] = root;
  }
  *out = set;
  return true;
}

bool TemplateSet::Execute(const std::string& name, const Plain& data, std::string* out,
                          std::string* err) const {
  auto it = named.find(name);
  if (it == named.end()) {
    *err = "html/template: \"" + name + "\" is undefined";
    return false;
  }
  // Output and depth belong to this one run, and the set is only read. If the run fails, *out
  // keeps its old content.
  Exec e{*this, {}, {}, 0};
  if (!e.Run(it->second->body, data)) {
    *err = "template: " + name + ": " + e.err;
    return false;
  }
  *out = std::move(e.out);
  return true;
}

}  // namespace vorn::stdlib::web
