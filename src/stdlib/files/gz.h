// The gzip (RFC 1952) and zlib (RFC 1950) framing over zlib's raw deflate, shared by
// the `compress` and `archive` packages: fixed header bytes on writing (no name, time 0,
// system 255; 78 9C) and the decoder messages scripts see on reading ("EOF",
// "unexpected EOF", "gzip: invalid header", "gzip: invalid checksum", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::stdlib::gz {

// Pulls up to n bytes; 0 at the end of the input, -1 on failure with the message.
using ReadFn = std::function<long(char* buf, size_t n, std::string* err)>;

// A whole gzip member at the default level.
std::string gzipBytes(std::string_view data);
// A whole zlib stream at the default level.
std::string zlibBytes(std::string_view data);

// Takes output chunks; false (with the message) stops the stream.
using WriteFn = std::function<bool(std::string_view, std::string*)>;

// Raw deflate (default level) of everything `in` gives, into `out`; the CRC-32 and the
// length of the input come back for the framing around it.
bool deflateStream(const ReadFn& in, const WriteFn& out, uint32_t* crc, uint64_t* size, std::string* err);

// Streams a gzip member of what `in` gives into `out`.
bool gzipStream(const ReadFn& in, const WriteFn& out, std::string* err);

// Decodes concatenated gzip members as one stream, verifying each member's checksum and
// length.
class GzipReader {
 public:
  explicit GzipReader(ReadFn in);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header.
  bool Start(std::string* err);
  // Decoded bytes into buf; 0 at the end of the stream, -1 on failure.
  long Read(char* buf, size_t n, std::string* err);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Decodes one zlib stream; bytes after its end are ignored.
class ZlibReader {
 public:
  explicit ZlibReader(ReadFn in);
  ~ZlibReader();
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  bool Start(std::string* err);
  long Read(char* buf, size_t n, std::string* err);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A ReadFn over bytes in memory.
ReadFn memoryReader(std::string_view data);

}  // namespace vorn::stdlib::gz
