// The `web` package's response builders, cookies, form readers, event streams and htmx
// members; `app` comes from the application file.
#include <cctype>

#include "stdlib/common/helpers.h"
#include "stdlib/common/json.h"
#include "stdlib/common/package.h"
#include "stdlib/web/packages.h"
#include "stdlib/web/server/sse.h"
#include "stdlib/web/server/web.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace web {

// Blocks the producer while the queue holds kRoom texts, so a slow client slows the sender instead
// of growing memory. A sender still waiting when the queue is closed gets kClosed and its text is
// dropped.
SSEQueue::Sent SSEQueue::Send(std::string text) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_ || gone_ || q_.size() < kRoom; });
  // Tested before done_, so a producer learns that the client left even if the stream was closed
  // as well.
  if (gone_) return Sent::kGone;
  if (done_) return Sent::kClosed;
  q_.push_back(std::move(text));
  cv_.notify_all();
  return Sent::kQueued;
}

// Queued texts are kept: the reader still receives them before it sees the end. Waiting senders
// wake and return.
void SSEQueue::Close() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

SSEQueue::Got SSEQueue::Next(std::string* out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return done_ || gone_ || !q_.empty(); })) {
    return Got::kIdle;
  }
  // After Close the queue drains first, since kEnd needs it empty; after Abandon the end comes at
  // once.
  if (q_.empty() || gone_) return Got::kEnd;
  *out = std::move(q_.front());
  q_.pop_front();
  // Senders and the reader wait on the same condition variable, so all are woken and each tests
  // its own condition; waking just one might pick the wrong side.
  cv_.notify_all();
  return Got::kText;
}

// Called for the reading side when it gives up. Dropping the texts and waking everyone lets a
// sender blocked on a full queue return kGone instead of waiting for room that will not come.
void SSEQueue::Abandon() {
  std::lock_guard lock(mu_);
  gone_ = true;
  q_.clear();
  cv_.notify_all();
}

bool ChanSSEIter::Next(Value* out) {
  while (true) {
    SSEQueue::Got got = NextFor(out, std::chrono::hours(1));
    // Idle only means that the hour passed without a text, so the wait starts again; false is
    // returned for the real end of the stream alone.
    if (got != SSEQueue::Got::kIdle) return got == SSEQueue::Got::kText;
  }
}

SSEQueue::Got ChanSSEIter::NextFor(Value* out, std::chrono::milliseconds wait) {
  std::string text;
  SSEQueue::Got got = q_->Next(&text, wait);
  // `out` is written only for kText, so on idle or end the caller's value stays as it was.
  if (got == SSEQueue::Got::kText) *out = runtime::Str(text);
  return got;
}

namespace {

// The conversion's message is dropped because callers only need to know whether the argument can
// serve as a status; if not, they treat it as content or keep a default.
bool statusOf(const Value& v, int64_t* out) {
  std::string err;
  return runtime::AsInt(v, out, &err);
}

std::string arg(Args a, size_t i) { return i < a.size() ? displayOf(a[i]) : std::string(); }

}  // namespace

// A lone argument is a status if it converts to an integer and the body otherwise: 404 gives
// status 404 with an empty body, "hello" gives status 200 with that text. A second argument is the
// body in either case.
Outcome httpText(Args a) {
  int64_t status = 200;
  std::string body;
  if (!a.empty()) {
    int64_t s;
    if (statusOf(a[0], &s)) {
      status = s;
    } else {
      body = displayOf(a[0]);
    }
  }
  if (a.size() >= 2) body = displayOf(a[1]);
  return respMap(status, body, "text/plain; charset=utf-8");
}

// A lone argument is always the value to encode, so 404 becomes the JSON body 404 with status 200,
// unlike in the plain text builder. With two, the first must convert to an integer to be the
// status; otherwise it is itself the value and the second is not used. An encoding failure comes
// back as an error result tagged with `kind`.
Outcome httpJSON(Args a, std::string_view kind) {
  int64_t status = 200;
  Value v;
  if (a.size() == 1) {
    v = a[0];
  } else if (a.size() >= 2) {
    int64_t s;
    if (statusOf(a[0], &s)) {
      status = s;
      v = a[1];
    } else {
      v = a[0];
    }
  }
  std::string body, err;
  if (!jsonBytes(v, &body, &err)) return errRes(err, kind);
  return respMap(status, body, "application/json");
}

namespace {

// Reads its arguments as the JSON builder does: a lone number is page content, not a status.
Outcome html(Args a) {
  int64_t status = 200;
  std::string body;
  if (a.size() == 1) {
    body = displayOf(a[0]);
  } else if (a.size() >= 2) {
    int64_t s;
    if (statusOf(a[0], &s)) {
      status = s;
      body = displayOf(a[1]);
    } else {
      body = displayOf(a[0]);
    }
  }
  return respMap(status, body, "text/html; charset=utf-8");
}

Outcome redirect(Args a) {
  if (a.empty()) return errWeb("web.redirect(url)");
  int64_t status = 302;
  std::string loc = displayOf(a[0]);
  int64_t s;
  // Only the two-argument form can carry a status: (301, "/x") redirects to "/x" with 301, while
  // "/x" alone uses 302. If the first argument is not an integer it stays the location.
  if (a.size() >= 2 && statusOf(a[0], &s)) {
    status = s;
    loc = displayOf(a[1]);
  }
  Value m = respMap(status, "", "text/plain");
  Value h = runtime::NewMap();
  h.AsMap()->Set("Location", runtime::Str(loc));
  m.AsMap()->Set("headers", h);
  return m;
}

Outcome statusResp(Args a) {
  int64_t status = 200;
  // The status is set back to 200 on failure, since what a failed conversion leaves in the output
  // is not relied on.
  if (!a.empty() && !statusOf(a[0], &status)) status = 200;
  return respMap(status, arg(a, 1), "text/plain; charset=utf-8");
}

// ---- Cookies ----

bool attrSafe(std::string_view s) { return s.find_first_of("\r\n;") == std::string_view::npos; }

std::string buildSetCookie(std::string_view name, std::string_view value, const Value& opts,
                           bool clearing) {
  std::string n;
  for (char c : name) {
    // Drops control characters, spaces and the separators that would end the name early, so "my
    // key;" becomes "mykey". The cast keeps bytes above 127 from counting as negative and being
    // dropped. A name left empty falls back to "cookie" below.
    if (static_cast<unsigned char>(c) <= 32 || c == ',' || c == ';' || c == '=') continue;
    n.push_back(c);
  }
  if (n.empty()) n = "cookie";
  std::string out = n + "=" + (clearing ? std::string() : queryEscape(value));
  std::string path = mapGetStr(opts, "path", "/");
  // A line break or semicolon in the path would begin another header or attribute, so such a path
  // is replaced as a whole rather than trimmed.
  if (path.empty() || !attrSafe(path)) path = "/";
  int64_t maxAge = -1;
  Value x;
  // -1 stands for no Max-Age attribute, which makes a cookie that lasts for the browser session. A
  // value that does not convert is treated as if it were absent.
  if (mapGet(opts, "max_age", &x) && !statusOf(x, &maxAge)) maxAge = -1;
  // Max-Age=0 tells the browser to drop the cookie at once; an empty value alone would leave it
  // stored.
  if (clearing && maxAge < 0) maxAge = 0;
  bool httpOnly = true, secure = false;
  if (mapGet(opts, "http_only", &x) && x.IsBool()) httpOnly = x.B();
  if (mapGet(opts, "secure", &x) && x.IsBool()) secure = x.B();
  std::string sameSite;
  // The `same_site` spelling wins; `samesite` is consulted only when the first is missing or null.
  if (mapGet(opts, "same_site", &x) && !x.IsNull()) {
    sameSite = displayOf(x);
  } else {
    sameSite = mapGetStr(opts, "samesite", "");
  }
  if (sameSite.empty()) sameSite = "Lax";
  out += "; Path=" + path;
  if (maxAge >= 0) out += "; Max-Age=" + std::to_string(maxAge);
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  // An unsafe value drops the attribute altogether, where an unsafe path gets a replacement.
  if (attrSafe(sameSite)) out += "; SameSite=" + sameSite;
  return out;
}

Outcome cookie(Args a) {
  if (a.size() < 2) return errWeb("web.cookie(name, value, opts?)");
  return runtime::Str(
      buildSetCookie(displayOf(a[0]), displayOf(a[1]), a.size() > 2 ? a[2] : Value(), false));
}

// Browsers match a cookie by name, path and domain, so `opts` needs the same path the cookie was
// set with, or the old one stays.
Outcome clearCookie(Args a) {
  if (a.empty()) return errWeb("web.clear_cookie(name, opts?)");
  return runtime::Str(buildSetCookie(displayOf(a[0]), "", a.size() > 1 ? a[1] : Value(), true));
}

Outcome cookieGet(Args a) {
  if (a.size() < 2) return runtime::Str("");
  Value cookies, v;
  // A missing cookie map, a missing name and a null value all lead to the third argument, or to an
  // empty string without one.
  if (mapGet(a[0], "cookies", &cookies) && mapGet(cookies, displayOf(a[1]), &v) && !v.IsNull()) {
    return runtime::Str(displayOf(v));
  }
  return runtime::Str(arg(a, 2));
}

// ---- Forms ----

// The record's stored map under `key`, else the fields parsed from its body.
Value formMap(const Value& rec, std::string_view key) {
  Value stored;
  // A map already stored on the record is used as it is, which spares parsing the body again; the
  // steps below serve records that carry only a body and headers.
  if (mapGet(rec, key, &stored) && stored.IsMap()) return stored;
  std::string body;
  Value b;
  if (mapGet(rec, "body", &b) && !b.IsNull()) body = displayOf(b);
  std::string ctype;
  Value headers;
  if (mapGet(rec, "headers", &headers) && headers.IsMap()) {
    for (const auto& [k, v] : headers.AsMap()->Entries()) {
      // Header names are case-insensitive, so the entries are scanned instead of looked up by one
      // spelling; the first match counts.
      if (equalFold(k.S(), "Content-Type")) {
        ctype = displayOf(v);
        break;
      }
    }
  }
  FormParts fp = parseFormParts(body, ctype, nullptr);
  // The parser yields both views at once; any key other than "form" selects the one that holds a
  // list per field.
  return key == "form" ? fp.form : fp.formAll;
}

Outcome form(Args a) {
  if (a.empty()) return runtime::NewMap();
  return formMap(a[0], "form");
}

Outcome formGet(Args a) {
  if (a.size() < 2) return runtime::Str("");
  Value v;
  if (mapGet(formMap(a[0], "form"), displayOf(a[1]), &v) && !v.IsNull()) {
    return runtime::Str(displayOf(v));
  }
  return runtime::Str(arg(a, 2));
}

Outcome formList(Args a) {
  Value v;
  // Reads the "form_all" view, where a repeated field keeps its values; the single-value readers
  // use "form". An absent field gives an empty list, so callers can loop without a check.
  if (a.size() >= 2 && mapGet(formMap(a[0], "form_all"), displayOf(a[1]), &v)) return v;
  return runtime::List({});
}

Outcome file(Args a) {
  Value files, v;
  // Files are taken only from the record's stored map, with no attempt to parse the body; when
  // nothing is found the result is null.
  if (a.size() >= 2 && mapGet(a[0], "files", &files) && files.IsMap() &&
      files.AsMap()->Get(displayOf(a[1]), &v)) {
    return v;
  }
  return Value();
}

// ---- Event streams ----

Outcome sse(Args a) {
  if (a.empty()) return errWeb("web.sse(list|iter)");
  Value m = runtime::NewMap();
  m.AsMap()->Set("status", runtime::Int(200));
  m.AsMap()->Set("type", runtime::Str("text/event-stream; charset=utf-8"));
  // The list or iterator is attached unread: nothing is consumed while the record is built.
  m.AsMap()->Set("stream", a[0]);
  m.AsMap()->Set("sse", runtime::Bool(true));
  return m;
}

Outcome sseChannel(Args) {
  // The send and close functions and the response's iterator each hold a share of this queue, so
  // it lives until the last of them is gone, whichever side finishes first.
  auto q = std::make_shared<SSEQueue>();
  Value m = runtime::NewMap();
  m.AsMap()->Set("send", runtime::MakeBuiltin("sse.send", 1, [q](Args a) -> Outcome {
                   if (a.empty()) return runtime::Unit();
                   // The writer stops reading when its client goes; saying so beats waiting
                   // forever.
                   if (q->Send(displayOf(a[0])) == SSEQueue::Sent::kGone) {
                     return errWeb("sse: client disconnected");
                   }
                   return runtime::Unit();
                 }));
  m.AsMap()->Set("close", runtime::MakeBuiltin("sse.close", 0, [q](Args) -> Outcome {
                   q->Close();
                   return runtime::Unit();
                 }));
  Value resp = runtime::NewMap();
  resp.AsMap()->Set("status", runtime::Int(200));
  resp.AsMap()->Set("type", runtime::Str("text/event-stream; charset=utf-8"));
  resp.AsMap()->Set("stream", runtime::MakeIter(runtime::Ref<runtime::Object>(new ChanSSEIter(q))));
  resp.AsMap()->Set("sse", runtime::Bool(true));
  m.AsMap()->Set("response", resp);
  return m;
}

// ---- htmx ----

Outcome isHtmx(Args a) {
  if (a.empty()) return runtime::Bool(false);
  Value hx, req;
  // A boolean already worked out on the record decides, true or false; the headers are scanned
  // only when there is none.
  if (mapGet(a[0], "htmx", &hx) && mapGet(hx, "request", &req) && req.IsBool()) return req;
  Value headers;
  if (mapGet(a[0], "headers", &headers) && headers.IsMap()) {
    for (const auto& [k, v] : headers.AsMap()->Entries()) {
      if (equalFold(k.S(), "HX-Request") && equalFold(displayOf(v), "true")) {
        return runtime::Bool(true);
      }
    }
  }
  return runtime::Bool(false);
}

std::string trimWS(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string htmxOOBWrap(std::string_view rawId, std::string_view rawHtml) {
  std::string id = trimWS(rawId);
  // Accepts a CSS-style selector as well as a bare id, then keeps only letters, digits, '-' and
  // '_', so the id cannot break out of the attribute it is put in. " #cart items" ends up as
  // "cartitems".
  if (!id.empty() && id.front() == '#') id.erase(0, 1);
  std::erase_if(id, [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  });
  if (id.empty()) id = "oob";
  std::string h = trimWS(rawHtml);
  // Markup that already mentions the swap attribute is returned with only its outer whitespace
  // trimmed, which avoids adding the attribute twice.
  if (h.find("hx-swap-oob") != std::string::npos) return h;
  if (!h.empty() && h.front() == '<') {
    size_t at = h.find_first_of(" >");
    // At least one character must stand between the opening bracket and the first space or closing
    // bracket. For a fragment opening with an li element without attributes, `at` is 3, `tag` is
    // "li" and `rest` starts at the closing bracket, so new attributes land right after the tag
    // name.
    if (at != std::string::npos && at >= 2) {
      std::string tag = h.substr(1, at - 1);
      std::string rest = h.substr(at);
      if (lower(h.substr(0, 200)).find("id=") != std::string::npos) {
        return "<" + tag + " hx-swap-oob=\"true\"" + rest;
      }
      return "<" + tag + " id=\"" + id + "\" hx-swap-oob=\"true\"" + rest;
    }
  }
  // Reached by plain text, empty content and anything without a usable opening tag; a div carries
  // the id and the swap attribute for it.
  return "<div id=\"" + id + "\" hx-swap-oob=\"true\">" + h + "</div>";
}

std::string wrapMapOOB(const Value& m) {
  Value id;
  std::string idText = "oob";
  if (mapGet(m, "id", &id)) {
    idText = displayOf(id);
  } else if (mapGet(m, "target", &id)) {
    idText = displayOf(id);
  }
  Value h;
  std::string html;
  // `html` is preferred over `body`, just as `id` is over `target` above; without either, the
  // wrapper is empty.
  if (mapGet(m, "html", &h) || mapGet(m, "body", &h)) html = displayOf(h);
  return trimWS(htmxOOBWrap(idText, html));
}

std::string appendOOB(const std::string& body, const Value& oob) {
  std::vector<std::string> parts;
  if (!body.empty()) parts.push_back(body);
  auto add = [&parts](std::string s) {
    // Empty pieces are skipped, so the newline join below leaves no blank lines between fragments.
    if (!s.empty()) parts.push_back(std::move(s));
  };
  if (oob.IsStr()) {
    add(trimWS(oob.S()));
  } else if (oob.IsMap()) {
    add(wrapMapOOB(oob));
  } else if (oob.IsList()) {
    // List items may mix maps, which are wrapped with their own id, and other values, which are
    // added as trimmed text. An `oob` that is not a string, map or list adds nothing.
    for (const Value& item : oob.AsList()->Snapshot()) {
      add(item.IsMap() ? wrapMapOOB(item) : trimWS(displayOf(item)));
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// Both arguments must be maps, as the caller has checked. Entries of `b` are set last and win, and
// the result is a new map, so neither input is changed.
Value mergeOpts(const Value& a, const Value& b) {
  Value m = runtime::NewMap();
  for (const auto& [k, v] : a.AsMap()->Entries()) m.AsMap()->Set(k, v);
  for (const auto& [k, v] : b.AsMap()->Entries()) m.AsMap()->Set(k, v);
  return m;
}

// A trigger or location option as header text: JSON for the kinds that take it.
std::string jsonOrText(const Value& v, bool listToo) {
  if (v.IsMap() || (listToo && v.IsList())) {
    std::string out, err;
    // An encoding failure yields an empty string, which the header setter leaves out, so the
    // response goes out without that header.
    if (!jsonBytes(v, &out, &err)) return "";
    return out;
  }
  return displayOf(v);
}

// The first argument is either the body or a map that doubles as options; a map given second adds
// to or overrides those options. The body is settled first, then the status, headers, out-of-band
// fragments and cookies are layered on.
Value htmxResponse(Args a) {
  std::string body;
  if (!a.empty()) {
    Value x;
    if (a[0].IsMap()) {
      if ((mapGet(a[0], "body", &x) && !x.IsNull()) || (mapGet(a[0], "html", &x) && !x.IsNull())) {
        body = displayOf(x);
      }
    } else {
      body = displayOf(a[0]);
    }
  }
  Value opts;
  bool hasOpts = false;
  if (a.size() >= 2 && a[1].IsMap()) {
    // The body was already taken from the first map, so the merge overrides options but not a
    // non-empty body: {body: "a", status: 200} with {body: "b", status: 422} answers 422 with "a".
    opts = a[0].IsMap() ? mergeOpts(a[0], a[1]) : a[1];
    hasOpts = true;
  } else if (!a.empty() && a[0].IsMap()) {
    opts = a[0];
    hasOpts = true;
  }
  int64_t status = 200;
  Value x;
  if (hasOpts) {
    int64_t s = mapGetInt(opts, "status", 0);
    // A missing, zero or negative status keeps 200.
    if (s > 0) status = s;
    if (body.empty() && mapGet(opts, "body", &x) && !x.IsNull()) body = displayOf(x);
    if (body.empty() && mapGet(opts, "html", &x) && !x.IsNull()) body = displayOf(x);
  }
  Value resp = respMap(status, body, "text/html; charset=utf-8");
  if (!hasOpts) return resp;
  Value headers = runtime::NewMap();
  auto setH = [&headers](std::string_view name, const std::string& v) {
    // Empty text means the option was not given, so no header with an empty value is sent.
    if (!v.empty()) headers.AsMap()->Set(name, runtime::Str(v));
  };
  auto textOpt = [&opts](std::string_view key, std::string_view alt) {
    Value v;
    // Null counts as absent, so the alternative spelling still gets its turn.
    if (mapGet(opts, key, &v) && !v.IsNull()) return displayOf(v);
    if (!alt.empty() && mapGet(opts, alt, &v) && !v.IsNull()) return displayOf(v);
    return std::string();
  };
  setH("HX-Redirect", textOpt("redirect", ""));
  setH("HX-Push-Url", textOpt("push_url", "pushUrl"));
  setH("HX-Replace-Url", textOpt("replace_url", "replaceUrl"));
  setH("HX-Retarget", textOpt("retarget", ""));
  setH("HX-Reswap", textOpt("reswap", ""));
  setH("HX-Reselect", textOpt("reselect", ""));
  if (mapGet(opts, "refresh", &x)) {
    std::string t = displayOf(x);
    // A boolean is taken as it is; any other value counts as on unless its text is empty, "false"
    // or "0".
    bool on = x.IsBool() ? x.B() : (!t.empty() && t != "false" && t != "0");
    if (on) setH("HX-Refresh", "true");
  }
  if (mapGet(opts, "trigger", &x)) setH("HX-Trigger", jsonOrText(x, true));
  if (mapGet(opts, "trigger_after_settle", &x))
    setH("HX-Trigger-After-Settle", jsonOrText(x, true));
  if (mapGet(opts, "trigger_after_swap", &x)) setH("HX-Trigger-After-Swap", jsonOrText(x, true));
  // A list is not turned into JSON here, unlike for triggers: HX-Location takes a path or a JSON
  // object.
  if (mapGet(opts, "location", &x)) setH("HX-Location", jsonOrText(x, false));
  if (mapGet(opts, "headers", &x) && x.IsMap()) {
    // Runs after the named options, so an entry here with the same name, such as "HX-Trigger",
    // replaces the value built above.
    for (const auto& [k, v] : x.AsMap()->Entries())
      headers.AsMap()->Set(k, runtime::Str(displayOf(v)));
  }
  // Fragments go after the main body, since htmx takes out-of-band elements from the same response
  // as the primary content.
  if (mapGet(opts, "oob", &x)) resp.AsMap()->Set("body", runtime::Str(appendOOB(body, x)));
  if (mapGet(opts, "cookies", &x)) resp.AsMap()->Set("cookies", x);
  if (mapGet(opts, "cookie", &x)) {
    std::vector<Value> items;
    Value cur;
    // Runs after `cookies` is stored, so a single `cookie` is added behind that list; the combined
    // list is a new one.
    if (resp.AsMap()->Get("cookies", &cur) && cur.IsList()) items = cur.AsList()->Snapshot();
    items.push_back(runtime::Str(displayOf(x)));
    resp.AsMap()->Set("cookies", runtime::List(std::move(items)));
  }
  if (headers.AsMap()->Len() > 0) resp.AsMap()->Set("headers", headers);
  return resp;
}

// Builds the two arguments a script would pass and goes through the general builder, so the
// shortcuts share its rules for status, headers and empty values.
Value htmxWith(std::string body, std::string_view key, Value v) {
  Value opts = runtime::NewMap();
  opts.AsMap()->Set(key, std::move(v));
  Value args[2] = {runtime::Str(body), opts};
  return htmxResponse(args);
}

Outcome htmxRedirect(Args a) {
  if (a.empty()) return errWeb("web.htmx_redirect(url)");
  return htmxWith("", "redirect", runtime::Str(displayOf(a[0])));
}

Outcome htmxTrigger(Args a) {
  if (a.empty()) return errWeb("web.htmx_trigger(event|map, html?)");
  // The event is handed on unconverted, so a map or list reaches the JSON encoding; turning it
  // into text first, as the redirect does with its URL, would lose that.
  return htmxWith(arg(a, 1), "trigger", a[0]);
}

Outcome htmxLocation(Args a) {
  if (a.empty()) return errWeb("web.htmx_location(url|opts)");
  return htmxWith("", "location", a[0]);
}

Outcome htmxCdn(Args a) {
  std::string version = arg(a, 0);
  if (version.empty()) version = "2.0.4";
  // The version lands inside an attribute value: escaped, it cannot end the attribute.
  return runtime::Str("<script src=\"https://cdn.jsdelivr.net/npm/htmx.org@" + htmlEscape(version) +
                      "/dist/htmx.min.js\"></script>");
}

Outcome htmxOob(Args a) {
  if (a.empty()) return errWeb("web.htmx_oob(id, html) or web.htmx_oob(html)");
  if (a.size() == 1) {
    std::string h = displayOf(a[0]);
    // Returned before the wrapper is called, so markup that is already marked keeps its outer
    // whitespace, which the wrapper would trim.
    if (h.find("hx-swap-oob") != std::string::npos) return runtime::Str(h);
    return runtime::Str(htmxOOBWrap("oob", h));
  }
  return runtime::Str(htmxOOBWrap(displayOf(a[0]), displayOf(a[1])));
}

}  // namespace
}  // namespace web

Value packageWeb(runtime::Env* env) {
  using namespace web;
  Value p = pkg();
  // Each call makes one registry, kept alive by the "app" function that captures it, so the
  // applications created through the same package value share it. `env` is captured as a plain
  // pointer and has to outlive that function.
  auto registry = std::make_shared<AppRegistry>();
  set(
      p, "app", [env, registry](Args) -> Outcome { return newWebApp(env, registry.get()); }, 0);
  set(p, "text", httpText, 2);
  set(
      p, "json", [](Args a) { return httpJSON(a, "web"); }, 2);
  set(p, "html", html, 2);
  set(p, "redirect", redirect, 2);
  set(p, "status", statusResp, 2);
  set(p, "sse", sse, 1);
  set(p, "sse_channel", sseChannel, 0);
  set(p, "is_htmx", isHtmx, 1);
  set(
      p, "htmx", [](Args a) -> Outcome { return htmxResponse(a); }, 2);
  set(p, "htmx_redirect", htmxRedirect, 1);
  set(
      p, "htmx_refresh",
      [](Args) -> Outcome { return htmxWith("", "refresh", runtime::Str("true")); }, 0);
  set(p, "htmx_trigger", htmxTrigger, 2);
  set(p, "htmx_location", htmxLocation, 1);
  set(p, "htmx_cdn", htmxCdn, 1);
  set(p, "form", form, 1);
  set(p, "form_get", formGet, 3);
  set(p, "form_list", formList, 2);
  set(p, "file", file, 2);
  set(p, "htmx_oob", htmxOob, 2);
  set(p, "cookie", cookie, 3);
  set(p, "clear_cookie", clearCookie, 2);
  set(p, "cookie_get", cookieGet, 3);
  return p;
}

}  // namespace vorn::stdlib
