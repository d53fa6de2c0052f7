// Length-prefixed message framing shared by the language server and the debug
// adapter: a bounded reader of "Content-Length" frames, so that a broken or hostile
// peer cannot make the process buffer unbounded input, and a writer that hands each
// frame to the output whole.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::jsonrpc {

// Why a read failed, as far as a caller needs to tell: the input ended cleanly
// (between frames, inside a header block, or right before a body), it ended inside a
// body, or something else went wrong.
enum class Cause { kNone, kEOF, kUnexpectedEOF };

// An empty text means no error.
struct Error {
  std::string text;
  Cause cause = Cause::kNone;
  explicit operator bool() const { return !text.empty(); }
};

// A buffered reader over a byte source. The source fills a buffer and gives the
// number of bytes read, 0 at end of input, or -1 with `*err` set.
class Reader {
 public:
  using Source = std::function<long(char* buf, size_t cap, std::string* err)>;
  static constexpr size_t kBufferSize = 4096;

  explicit Reader(Source src);
  static Reader FromFd(int fd);
  // Serves the bytes of `data`, then end of input.
  static Reader FromString(std::string data);

  enum class LineStatus { kLine, kFull, kError };
  // Appends the bytes up to and including the next line feed to `out`. kFull when the
  // buffer filled first (a partial line was appended); kError at end of input or on a
  // read failure (the bytes read so far are appended and `err` says why).
  LineStatus ReadLine(std::string* out, Error* err);
  // Reads exactly n bytes into `out`.
  Error ReadFull(size_t n, std::string* out);

 private:
  bool Fill(Error* err);

  Source src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

inline constexpr size_t kMaxHeaderLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 32768;
inline constexpr int kMaxHeaderLines = 64;
inline constexpr long long kMaxBody = 10485760;

// One header line including its line feed, at most `max` bytes.
Error readBoundedLine(Reader& r, size_t max, std::string* line);
// One frame's body.
Error ReadMessage(Reader& r, std::string* body);

// A sink that takes whole frames. Writes are serialised, and each frame is written in
// full (looping over partial writes) before another starts, so frames from several
// threads never interleave.
class Writer {
 public:
  using Sink = std::function<bool(std::string_view data, std::string* err)>;
  explicit Writer(Sink sink) : sink_(std::move(sink)) {}
  static Writer ToFd(int fd);
  Error Write(std::string_view frame);

 private:
  std::mutex mu_;
  Sink sink_;
};

// The compact JSON text of a value: members of objects in ascending byte order, and
// "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026.
std::string Encode(const nlohmann::json& value);
// Lenient readers of message members: absent, or of another type, reads as null or as
// the empty text.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);
std::string StringMember(const nlohmann::json& obj, std::string_view key);

// A request's id as it is written back in a reply: numbers pass through a 64-bit
// floating-point value, as JSON peers read them; anything else is unchanged.
nlohmann::json ReplyID(const nlohmann::json& id);

// Writes one frame "Content-Length: N\r\n\r\n" + Encode(value).
Error WriteMessage(Writer& w, const nlohmann::json& value);

}  // namespace vorn::jsonrpc
