/*
 * Cuts a byte stream into length-prefixed frames, decodes their JSON bodies into requests, and
 * frames outgoing values. Incoming bytes pass from a Source into one fixed buffer that ReadLine
 * and ReadFull share, so body bytes buffered along with the headers are not lost when ReadMessage
 * moves from the one to the other. Outgoing values go through Encode and WriteMessage to a Writer
 * as a single string. Failures travel as Error values that gain a prefix on the way up. A Reader
 * has no lock, so it needs one thread at a time.
 */
#include "jsonrpc/framing.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "diag/diag.h"
#include "jsonrpc/request.h"
#include "runtime/quote.h"

namespace vorn::jsonrpc {

namespace {

Error Fail(std::string text, Cause cause = Cause::kNone) { return Error{std::move(text), cause}; }

// The wrapped form "prefix: cause" that keeps the cause's kind.
Error Wrap(std::string_view prefix, const Error& e) {
  // The cause is carried along so that a caller can still recognise the end of input once the text
  // has become "header read: EOF".
  return Error{std::string(prefix) + ": " + e.text, e.cause};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, as the length header's value.
bool ParseInt(std::string_view text, long long* out, std::string* err) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string prefix = "strconv.Atoi: parsing " + runtime::QuoteString(text) + ": ";
  // Reached for an empty value and for a lone sign.
  if (digits.empty()) {
    *err = prefix + "invalid syntax";
    return false;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *err = prefix + "invalid syntax";
      return false;
    }
  }
  unsigned long long v = 0;
  const std::errc ec = std::from_chars(digits.data(), digits.data() + digits.size(), v).ec;
  // The magnitude is parsed unsigned because the negative range reaches one further:
  // 9223372036854775808 is accepted after "-" and refused without it.
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (ec == std::errc::result_out_of_range || v > limit) {
    *err = prefix + "value out of range";
    return false;
  }
  *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

}  // namespace

Reader::Reader(Source src) : src_(std::move(src)), buf_(kBufferSize, '\0') {}

Reader Reader::FromFd(int fd) {
  return Reader([fd](char* buf, size_t cap, std::string* err) -> long {
    while (true) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return n;
      // A signal that interrupts the read before any data arrived is no failure, so the call is
      // repeated.
      if (errno == EINTR) continue;
      *err = std::string("read: ") + std::strerror(errno);
      return -1;
    }
  });
}

Reader Reader::FromString(std::string data) {
  // The offset is shared state outside the lambda's own captures, so it advances across calls and
  // copies of the source continue from the same place.
  auto pos = std::make_shared<size_t>(0);
  auto text = std::make_shared<std::string>(std::move(data));
  return Reader([pos, text](char* buf, size_t cap, std::string*) -> long {
    size_t n = std::min(cap, text->size() - *pos);
    std::memcpy(buf, text->data() + *pos, n);
    *pos += n;
    return static_cast<long>(n);
  });
}

// Moves the unread bytes to the front and reads more behind them. Callers must leave room, with
// fewer than buf_.size() unread bytes: a source asked for 0 bytes may return 0, which would be
// taken for the end of input.
bool Reader::Fill(Error* err) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::string why;
  long n = src_(buf_.data() + end_, buf_.size() - end_, &why);
  if (n < 0) {
    *err = Fail(why);
    return false;
  }
  if (n == 0) {
    *err = Fail("EOF", Cause::kEOF);
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

Reader::LineStatus Reader::ReadLine(std::string* out, Error* err) {
  // Marks how far the search for a line feed has come, so that bytes kept across a refill are not
  // searched again.
  size_t scanned = start_;
  while (true) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t stop = static_cast<const char*>(nl) - buf_.data() + 1;
      out->append(buf_.data() + start_, stop - start_);
      start_ = stop;
      return LineStatus::kLine;
    }
    // Compares the unread length, not end_: with start_ 100 and end_ 4096 there are 3996 unread
    // bytes, and Fill can still win 100 by moving them.
    if (end_ - start_ == buf_.size()) {
      out->append(buf_.data() + start_, end_ - start_);
      start_ = end_ = 0;
      return LineStatus::kFull;
    }
    // Fill is about to move the unread bytes to index 0, so their count is the index where the new
    // bytes will begin.
    scanned = end_ - start_;
    if (!Fill(err)) {
      out->append(buf_.data() + start_, end_ - start_);
      // The tail has been handed over, so the buffer is emptied to keep a later call from
      // delivering it twice.
      start_ = end_ = 0;
      return LineStatus::kError;
    }
  }
}

Error Reader::ReadFull(size_t n, std::string* out) {
  out->clear();
  out->reserve(n);
  while (out->size() < n) {
    if (start_ == end_) {
      Error err;
      if (!Fill(&err)) {
        // The end of input before the first byte stays a plain kEOF; only a body cut short after
        // it began is unexpected. Other failures pass through unchanged.
        if (err.cause == Cause::kEOF && !out->empty()) return Fail("unexpected EOF", Cause::kUnexpectedEOF);
        return err;
      }
    }
    // Takes no more than the body needs. With n 5000 and 1000 bytes buffered it takes 1000, and if
    // a refill brings 4096 it takes 4000 and leaves 96 for the next frame.
    size_t take = std::min(n - out->size(), end_ - start_);
    out->append(buf_.data() + start_, take);
    start_ += take;
  }
  return {};
}

// Joins the partial lines ReadLine gives when its buffer fills. Since the length is tested after
// each part, `line` holds at most `max` plus one buffer of bytes before the call gives up.
Error readBoundedLine(Reader& r, size_t max, std::string* line) {
  line->clear();
  while (true) {
    Error err;
    Reader::LineStatus st = r.ReadLine(line, &err);
    if (st == Reader::LineStatus::kError) {
      line->clear();
      return err;
    }
    if (line->size() > max) return Fail("header line exceeds " + std::to_string(max) + " bytes");
    if (st == Reader::LineStatus::kLine) return {};
  }
}

// Reads headers up to the empty line, then the body. A failure skips nothing, so the reader stays
// where it stopped, possibly in the middle of a frame.
Error ReadMessage(Reader& r, std::string* body) {
  body->clear();
  long long length = -1;
  int count = 0;
  size_t total = 0;
  std::string line;
  while (true) {
    if (Error err = readBoundedLine(r, kMaxHeaderLine, &line)) return Wrap("header read", err);
    // Counted before the line ending is stripped, so the line endings and the empty line use up
    // the limit too.
    total += line.size();
    if (total > kMaxHeaderBytes) {
      return Fail("headers exceed " + std::to_string(kMaxHeaderBytes) + " byte limit");
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      if (length < 0) return Fail("missing Content-Length");
      // Must stay ahead of ReadFull, which reserves the full length before the first byte arrives.
      if (length > kMaxBody) {
        return Fail("Content-Length " + std::to_string(length) + " exceeds " +
                    std::to_string(kMaxBody) + " limit");
      }
      if (Error err = r.ReadFull(static_cast<size_t>(length), body)) {
        body->clear();
        return Wrap("body read", err);
      }
      return {};
    }
    // The empty line has returned by now and is not counted, so 64 headers pass and the 65th
    // fails.
    if (++count > kMaxHeaderLines) {
      return Fail("too many headers (" + std::to_string(count) + " > " +
                  std::to_string(kMaxHeaderLines) + ")");
    }
    // Other headers are ignored, though they count towards the limits. The colon belongs to the
    // match, so a longer name that merely starts the same way is not taken for the length.
    if (!Lower(line).starts_with("content-length:")) continue;
    if (length >= 0) return Fail("duplicate Content-Length header");
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Fail("malformed Content-Length: " + runtime::QuoteString(line));
    const std::string_view value = TrimSpace(std::string_view(line).substr(colon + 1));
    long long n = 0;
    std::string why;
    if (!ParseInt(value, &n, &why)) {
      return Fail("invalid Content-Length " + runtime::QuoteString(value) + ": " + why);
    }
    // With zero refused as well, a stored length is at least 1 and -1 can stand for "not seen
    // yet".
    if (n < 1) return Fail("Content-Length must be positive, got " + std::to_string(n));
    length = n;
  }
}

Writer Writer::ToFd(int fd) {
  return Writer([fd](std::string_view data, std::string* err) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = std::string("write: ") + std::strerror(errno);
        return false;
      }
      // A write may accept only part of the data, so the loop goes on with the remainder.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
}

Error Writer::Write(std::string_view frame) {
  // Held while the sink runs: a slow sink delays other writers, and a sink that called Write on
  // its own Writer would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  std::string why;
  if (!sink_(frame, &why)) return Fail(why);
  return {};
}

std::string Encode(const nlohmann::json& value) {
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The three bytes only occur inside strings in JSON text, so replacing them in the
  // whole text escapes exactly those characters.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Splits a body into `out`. When it returns false, `out->error` is set only for excessive nesting;
// the other failures leave `out` untouched.
bool DecodeRequest(std::string_view body, Request* out) {
  // The parser itself keeps its nesting on the heap; the callback drops every container
  // opened beyond the limit, so no deep value is ever built.
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      // Dropping a container is not a parse error, so only this flag tells the code below that the
      // message is incomplete.
      tooDeep = true;
      return false;
    }
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  nlohmann::json msg = nlohmann::json::parse(body, limit, false);
  if (msg.is_discarded() || !msg.is_object()) return false;
  if (tooDeep) {
    // An id the limit dropped still makes the message a request, answered with a null id.
    const nlohmann::json* id = Member(msg, "id");
    out->hasID = id != nullptr && !id->is_null();
    // Only a string or a number is copied, so the copy is flat however deep the message was.
    out->id = out->hasID && (id->is_string() || id->is_number()) ? *id : nlohmann::json();
    out->error = "exceeded max depth";
    out->message = std::move(msg);
    return false;
  }
  // Runs before anything is moved out of msg. A null passes here and later reads as the empty
  // text.
  for (const char* key : {"jsonrpc", "method"}) {
    const nlohmann::json* m = Member(msg, key);
    if (m != nullptr && !m->is_string() && !m->is_null()) return false;
  }
  // Moved, not copied: a copy recurses once per level of nesting.
  auto id = msg.find("id");
  // Settled before the move below, which leaves null in the message. An explicit null id counts as
  // no id.
  out->hasID = id != msg.end() && !id->is_null();
  out->id = out->hasID ? std::move(*id) : nlohmann::json();
  out->method = StringMember(msg, "method");
  auto params = msg.find("params");
  out->params = params != msg.end() ? std::move(*params) : nlohmann::json();
  // The id and params moved above are null inside this message, so they must be read from their
  // own fields.
  out->message = std::move(msg);
  return true;
}

nlohmann::json ErrorReply(const nlohmann::json& id, int code, const std::string& message) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", ReplyID(id)}, {"error", {{"code", code}, {"message", message}}}};
}

// A whole number is written without a fraction: 5.0 becomes 5, while 1.5 stays. Beyond 2^53 the
// double rounds, so 9007199254740993 goes back as 9007199254740992.
nlohmann::json ReplyID(const nlohmann::json& id) {
  if (!id.is_number()) return id;
  const double d = id.get<double>();
  if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
    return nlohmann::json(static_cast<int64_t>(d));
  }
  return nlohmann::json(d);
}

Error WriteMessage(Writer& w, const nlohmann::json& value) {
  const std::string body = Encode(value);
  // The length is taken after escaping and in bytes: the text {"a":"<"} has 9 bytes, but its
  // escaped form is announced as 14. One Write call carries header and body, so no other frame can
  // come between them.
  return w.Write("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace vorn::jsonrpc
