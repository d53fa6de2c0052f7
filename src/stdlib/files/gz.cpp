/*
 * Writes and reads gzip and zlib framing around deflate data. On the writing side, gzipStream
 * wraps deflateStream with a header and trailer, and gzipBytes does the same for data in memory.
 * On the reading side, each reader owns a State with an Input buffer and an inflate stream: Start
 * must consume the header before the first Read, then Read decodes through inflateSome and checks
 * the trailer when the deflate stream ends. Header, deflate data and trailer all come from the
 * same Input, so bytes that inflate leaves unread are still there for the next step.
 */
#include "stdlib/files/gz.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace vorn::stdlib::gz {
namespace {

constexpr size_t kChunk = 1 << 16;
constexpr char kUnexpectedEOF[] = "unexpected EOF";

// windowBits picks the framing: -15 gives raw deflate, 15 adds the zlib header and Adler-32
// trailer. deflateBound returns an upper limit for the compressed size, which lets a single
// Z_FINISH call do the work; the string is then cut to total_out.
std::string deflateAll(std::string_view data, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Lowest byte first, as gzip stores its numbers: 0x01020304 is appended as 04 03 02 01.
void putLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

const char kGzipHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};

// Buffered byte input over a ReadFn, shared by both readers.
struct Input {
  explicit Input(ReadFn f) : fn(std::move(f)), buf(kChunk) {}
  ReadFn fn;
  std::vector<char> buf;
  // Bytes from pos up to len are read from the source but not yet consumed; Fill may overwrite buf
  // only once pos has reached len.
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;

  // Refills when empty; false at the end of input or on failure (*err set then).
  bool Fill(std::string* err) {
    if (pos < len) return true;
    if (eof) return false;
    long n = fn(buf.data(), buf.size(), err);
    if (n < 0) return false;
    if (n == 0) {
      eof = true;
      return false;
    }
    pos = 0;
    len = static_cast<size_t>(n);
    return true;
  }

  // Exactly n bytes; *got tells how many arrived before the end.
  bool ReadFull(char* dst, size_t n, size_t* got, std::string* err) {
    *got = 0;
    while (*got < n) {
      // An empty *err after a failure means a plain end of input, which is how shortRead and
      // Header tell it from a source failure, so old text must not remain.
      err->clear();
      if (!Fill(err)) return false;
      size_t take = std::min(n - *got, len - pos);
      std::memcpy(dst + *got, buf.data() + pos, take);
      pos += take;
      *got += take;
    }
    return true;
  }

  bool Byte(unsigned char* c, std::string* err) {
    size_t got;
    char ch;
    if (!ReadFull(&ch, 1, &got, err)) return false;
    *c = static_cast<unsigned char>(ch);
    return true;
  }
};

// A failed ReadFull: the source's own failure, else the end came too early.
bool shortRead(std::string* err) {
  // The result is false in every case, so the callers' "shortRead(err) ? 0 : -1" yields -1.
  if (err->empty()) *err = kUnexpectedEOF;
  return false;
}

// Raw inflate of one deflate stream from `in` into buf; sets *ended at its end.
long inflateSome(z_stream* z, Input* in, char* buf, size_t n, bool* ended, uLong* check,
                 bool gzip, std::string* err) {
  z->next_out = reinterpret_cast<Bytef*>(buf);
  z->avail_out = static_cast<uInt>(n);
  // Runs until at least one byte is produced or the stream ends, because inflate can consume input
  // without giving output. The result may therefore be shorter than n, and it can be 0 when *ended
  // is set.
  while (z->avail_out == n) {
    if (in->pos >= in->len) {
      err->clear();
      if (!in->Fill(err)) return shortRead(err) ? 0 : -1;
    }
    z->next_in = reinterpret_cast<Bytef*>(in->buf.data() + in->pos);
    z->avail_in = static_cast<uInt>(in->len - in->pos);
    int rc = inflate(z, Z_NO_FLUSH);
    // Gives back what inflate did not use. At the end of the stream pos then points at the first
    // trailer byte.
    in->pos = in->len - z->avail_in;
    if (rc == Z_STREAM_END) {
      *ended = true;
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
      *err = std::string("flate: corrupt input: ") + (z->msg != nullptr ? z->msg : "invalid data");
      return -1;
    }
  }
  // The running checksum covers decoded bytes, not compressed ones: CRC-32 for gzip, Adler-32 for
  // zlib.
  size_t got = n - z->avail_out;
  auto* bytes = reinterpret_cast<const Bytef*>(buf);
  *check = gzip ? crc32(*check, bytes, static_cast<uInt>(got)) : adler32(*check, bytes, static_cast<uInt>(got));
  return static_cast<long>(got);
}

}  // namespace

std::string gzipBytes(std::string_view data) {
  std::string out(kGzipHeader, sizeof kGzipHeader);
  out += deflateAll(data, -15);
  putLE32(&out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                            static_cast<uInt>(data.size()))));
  putLE32(&out, static_cast<uint32_t>(data.size()));
  return out;
}

std::string zlibBytes(std::string_view data) { return deflateAll(data, 15); }

bool deflateStream(const ReadFn& in, const WriteFn& out, uint32_t* crc, uint64_t* size, std::string* err) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  uLong sum = crc32(0, nullptr, 0);
  *size = 0;
  std::vector<char> ibuf(kChunk);
  std::vector<char> obuf(kChunk);
  bool ok = true;
  bool done = false;
  while (ok && !done) {
    long n = in(ibuf.data(), ibuf.size(), err);
    if (n < 0) {
      ok = false;
      break;
    }
    sum = crc32(sum, reinterpret_cast<Bytef*>(ibuf.data()), static_cast<uInt>(n));
    *size += static_cast<uint64_t>(n);
    // An empty read marks the end of the input. The pass still runs, with no new input, so that
    // Z_FINISH can flush what deflate holds back.
    done = n == 0;
    z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer may mean more is pending, so deflate is called again until
    // it leaves room. Only then may ibuf be refilled.
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      z.avail_out = static_cast<uInt>(obuf.size());
      deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
      size_t have = obuf.size() - z.avail_out;
      if (have > 0 && !out(std::string_view(obuf.data(), have), err)) {
        ok = false;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  *crc = static_cast<uint32_t>(sum);
  return ok;
}

bool gzipStream(const ReadFn& in, const WriteFn& out, std::string* err) {
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!out(std::string_view(kGzipHeader, sizeof kGzipHeader), err)) return false;
  if (!deflateStream(in, out, &crc, &size, err)) return false;
  std::string trailer;
  putLE32(&trailer, crc);
  // The trailer holds the length modulo 2^32: an input of 4294967301 bytes is recorded as 5.
  putLE32(&trailer, static_cast<uint32_t>(size));
  return out(trailer, err);
}

ReadFn memoryReader(std::string_view data) {
  // The position is shared so that copies of the returned function continue from the same place.
  // The bytes themselves are not copied, so data must outlive the reader and its copies.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n, std::string*) -> long {
    size_t take = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return static_cast<long>(take);
  };
}

// ---- gzip ---------------------------------------------------------------------------

struct GzipReader::State {
  // Negative window bits select raw inflate: zlib then looks for no header or checksum, which
  // Header and Read handle themselves.
  explicit State(ReadFn f) : in(std::move(f)) { inflateInit2(&z, -15); }
  ~State() { inflateEnd(&z); }
  Input in;
  z_stream z{};
  uLong crc = 0;
  uint32_t size = 0;
  bool done = false;

  // One member header; *none when the input ended before its first byte.
  bool Header(bool* none, std::string* err) {
    *none = false;
    char h[10];
    size_t got;
    if (!in.ReadFull(h, 10, &got, err)) {
      if (!err->empty()) return false;
      if (got == 0) {
        *none = true;
        *err = "EOF";
        return false;
      }
      return shortRead(err);
    }
    if (h[0] != '\x1f' || h[1] != '\x8b' || h[2] != 8) return *err = "gzip: invalid header", false;
    auto flags = static_cast<unsigned char>(h[3]);
    // Covers each header byte up to the optional header checksum, so every field read below must
    // be added to it, in order.
    uLong hcrc = crc32(0, reinterpret_cast<const Bytef*>(h), 10);
    auto skipZeroEnded = [&]() {
      unsigned char c;
      do {
        if (!in.Byte(&c, err)) return shortRead(err);
        hcrc = crc32(hcrc, &c, 1);
      } while (c != 0);
      return true;
    };
    // The optional fields carry no tags; they follow in a fixed order (extra data, name, comment,
    // header checksum), and the flag bits must be tested in that order.
    if (flags & 4) {
      char x[2];
      if (!in.ReadFull(x, 2, &got, err)) return shortRead(err);
      hcrc = crc32(hcrc, reinterpret_cast<Bytef*>(x), 2);
      // Low byte first: the bytes 05 01 mean 0x0105, or 261 bytes of extra data.
      size_t xlen = static_cast<unsigned char>(x[0]) | static_cast<size_t>(static_cast<unsigned char>(x[1])) << 8;
      std::vector<char> extra(xlen);
      if (!in.ReadFull(extra.data(), xlen, &got, err)) return shortRead(err);
      hcrc = crc32(hcrc, reinterpret_cast<Bytef*>(extra.data()), static_cast<uInt>(xlen));
    }
    if ((flags & 8) && !skipZeroEnded()) return false;
    if ((flags & 16) && !skipZeroEnded()) return false;
    if (flags & 2) {
      char c[2];
      if (!in.ReadFull(c, 2, &got, err)) return shortRead(err);
      unsigned want = static_cast<unsigned char>(c[0]) | static_cast<unsigned>(static_cast<unsigned char>(c[1])) << 8;
      if (want != (hcrc & 0xffff)) return *err = "gzip: invalid header", false;
    }
    // Each member is an independent deflate stream with its own checksum and length, so all three
    // start afresh here.
    inflateReset(&z);
    crc = crc32(0, nullptr, 0);
    size = 0;
    return true;
  }
};

GzipReader::GzipReader(ReadFn in) : s_(std::make_unique<State>(std::move(in))) {}
GzipReader::~GzipReader() = default;

bool GzipReader::Start(std::string* err) {
  bool none;
  return s_->Header(&none, err);
}

// Loops so that a member without content does not return 0, which would look like the end of the
// whole stream; it moves on to the next member instead.
long GzipReader::Read(char* buf, size_t n, std::string* err) {
  while (!s_->done) {
    bool ended = false;
    long got = inflateSome(&s_->z, &s_->in, buf, n, &ended, &s_->crc, true, err);
    if (got < 0) return -1;
    s_->size += static_cast<uint32_t>(got);
    if (!ended) {
      if (got == 0) return *err = kUnexpectedEOF, -1;
      return got;
    }
    char t[8];
    size_t have;
    // The trailer is checked before the member's last decoded bytes are returned, so a mismatch
    // gives -1 in place of that final piece.
    if (!s_->in.ReadFull(t, 8, &have, err)) return shortRead(err) ? 0 : -1;
    uint32_t wantCrc = 0;
    uint32_t wantSize = 0;
    // Walks from the highest byte down, the reverse of putLE32; t holds the checksum in bytes 0 to
    // 3 and the length in bytes 4 to 7.
    for (int i = 3; i >= 0; --i) {
      wantCrc = wantCrc << 8 | static_cast<unsigned char>(t[i]);
      wantSize = wantSize << 8 | static_cast<unsigned char>(t[4 + i]);
    }
    if (wantCrc != static_cast<uint32_t>(s_->crc) || wantSize != s_->size) {
      *err = "gzip: invalid checksum";
      return -1;
    }
    bool none;
    // The next header is read at once. Input that ends exactly here is the normal finish, though
    // *err then holds "EOF", so callers must go by the return value; anything else that fails
    // makes this Read fail.
    if (!s_->Header(&none, err)) {
      if (!none) return -1;
      s_->done = true;
    }
    if (got > 0) return got;
  }
  return 0;
}

// ---- zlib ---------------------------------------------------------------------------

struct ZlibReader::State {
  explicit State(ReadFn f) : in(std::move(f)) { inflateInit2(&z, -15); }
  ~State() { inflateEnd(&z); }
  Input in;
  z_stream z{};
  // Adler-32 starts at 1, unlike the CRC, which starts at 0.
  uLong adler = 1;
  bool done = false;
};

ZlibReader::ZlibReader(ReadFn in) : s_(std::make_unique<State>(std::move(in))) {}
ZlibReader::~ZlibReader() = default;

bool ZlibReader::Start(std::string* err) {
  unsigned char h[2];
  size_t got;
  if (!s_->in.ReadFull(reinterpret_cast<char*>(h), 2, &got, err)) return shortRead(err);
  // The two bytes, taken as a big-endian number, must be a multiple of 31: 78 9C is 30876, which
  // is 31 * 996. The low four bits of the first byte must be 8 for deflate, and the high four at
  // most 7 for a window of up to 32 KiB.
  unsigned v = static_cast<unsigned>(h[0]) << 8 | h[1];
  if ((h[0] & 0x0f) != 8 || (h[0] >> 4) > 7 || v % 31 != 0) return *err = "zlib: invalid header", false;
  // This bit announces a preset dictionary, which is refused. Its four-byte id is read first, so
  // input cut off there reports an unexpected end instead.
  if (h[1] & 0x20) {
    char dict[4];
    if (!s_->in.ReadFull(dict, 4, &got, err)) return shortRead(err);
    *err = "zlib: invalid dictionary";
    return false;
  }
  return true;
}

long ZlibReader::Read(char* buf, size_t n, std::string* err) {
  if (s_->done) return 0;
  bool ended = false;
  long got = inflateSome(&s_->z, &s_->in, buf, n, &ended, &s_->adler, false, err);
  if (got < 0) return -1;
  if (!ended) {
    if (got == 0) return *err = kUnexpectedEOF, -1;
    return got;
  }
  unsigned char t[4];
  size_t have;
  if (!s_->in.ReadFull(reinterpret_cast<char*>(t), 4, &have, err)) return shortRead(err) ? 0 : -1;
  // zlib stores its checksum highest byte first, the opposite of gzip, and has no length field.
  uint32_t want = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                  static_cast<uint32_t>(t[2]) << 8 | t[3];
  if (want != static_cast<uint32_t>(s_->adler)) return *err = "zlib: invalid checksum", -1;
  // Set only after the checksum matches; later calls return 0 without touching the input. A stream
  // with no content returns 0 here already.
  s_->done = true;
  return got;
}

}  // namespace vorn::stdlib::gz
