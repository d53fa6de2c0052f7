// The `binstruct` package: fixed-layout byte records packed from and unpacked into
// script values by a layout string of codes and counts. Layouts are bounded, so a count
// can never ask for more memory than a record of reasonable size.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "binstruct";
// 64 MiB. It limits each single count as well as the running size of the record.
constexpr int64_t kMaxBytes = int64_t{64} << 20;
// A separate limit on fields, since each one becomes a script value that takes more room than its
// packed bytes.
constexpr int64_t kMaxValues = int64_t{1} << 20;

// One layout item: `count` fields of `kind`, or one "s" field of `n` bytes.
struct Item {
  char kind;
  int64_t count;
  int64_t n;
};

// The parsed form that packing, unpacking and size share. Items keep the order of the layout
// string, size is the sum of their bytes, and no alignment padding is added between them.
struct Layout {
  bool big = true;
  std::vector<Item> items;
  int64_t size = 0;
};

// Bytes per field of a code. The 0 for an unknown code is what bsParse rejects on; "s" is missing
// because its length comes from the count and callers handle it before asking.
int width(char k) {
  switch (k) {
    case 'x': case 'c': case 'b': case 'B': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'l': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'd': return 8;
    default: return 0;
  }
}

bool bsParse(std::string_view s, Layout* out, std::string* err) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '!' || s[0] == '>' || s[0] == '<' || s[0] == '=')) {
    // "<" is little-endian, "=" follows the host, and "!" and ">" are big-endian, as is a layout
    // without a prefix. The prefix changes byte order only, not the widths.
    out->big = s[0] == '<' ? false : s[0] == '=' ? std::endian::native == std::endian::big : true;
    i = 1;
  }
  int64_t values = 0;
  const std::string tooLarge = "binstruct: layout too large (at most " + std::to_string(kMaxBytes) +
                               " bytes and " + std::to_string(kMaxValues) + " fields)";
  while (i < s.size()) {
    int64_t count = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      count = count * 10 + (s[i] - '0');
      // Tested after each digit, so count stays far below the int64_t range however long the run
      // of digits is.
      if (count > kMaxBytes) return *err = tooLarge, false;
      digits = true;
      ++i;
    }
    if (i == s.size()) return *err = "binstruct: trailing count", false;
    char k = s[i++];
    // Only an absent count means one. An explicit 0 stays 0, so "0h" is valid and adds neither
    // bytes nor values.
    if (!digits) count = 1;
    if (k == 's') {
      // For "s" the count is a length: "10s" is one value of 10 bytes, while "10h" is ten values
      // in 20 bytes.
      out->items.push_back({k, 1, count});
      out->size += count;
      ++values;
    } else if (width(k) > 0) {
      out->items.push_back({k, count, 1});
      // The product cannot overflow: count is at most 2^26 and a width at most 8, and size was
      // within its limit after the previous item.
      out->size += count * width(k);
      // Pad bytes take no value when packing and yield none when unpacking, so they count towards
      // the size alone.
      if (k != 'x') values += count;
    } else {
      std::string bad(1, k);
      return *err = "binstruct: bad code " + runtime::QuoteString(bad), false;
    }
    // Both totals are tested after each item. A layout of 2097152 "b" fields is within the byte
    // limit but fails on the field limit.
    if (out->size > kMaxBytes || values > kMaxValues) return *err = tooLarge, false;
  }
  return true;
}

void putUint(std::string* out, uint64_t v, int w, bool big) {
  for (int k = 0; k < w; ++k) {
    // For v = 0x1234 and w = 2, big-endian shifts by 8 then 0 and writes 12 34; little-endian
    // shifts by 0 then 8 and writes 34 12.
    int shift = big ? 8 * (w - 1 - k) : 8 * k;
    out->push_back(static_cast<char>(v >> shift));
  }
}

uint64_t getUint(std::string_view d, size_t at, int w, bool big) {
  uint64_t v = 0;
  for (int k = 0; k < w; ++k) {
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and set the higher
    // bits of v.
    uint64_t b = static_cast<unsigned char>(d[at + static_cast<size_t>(k)]);
    v |= b << (big ? 8 * (w - 1 - k) : 8 * k);
  }
  return v;
}

float toSingle(double d) {
  // A finite double beyond the single range would be undefined to convert.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return std::copysign(INFINITY, static_cast<float>(d > 0 ? 1 : -1));
  // Infinities and NaN also come through here, since the test above is for finite values only.
  return static_cast<float>(d);
}

// Takes values left to right, one for each field that is not padding. Values left over at the end
// are ignored. On failure out may hold the fields written so far, so it is used only on true.
bool bsPack(std::string_view layout, Args values, std::string* out, std::string* err) {
  Layout l;
  if (!bsParse(layout, &l, err)) return false;
  size_t vi = 0;
  out->reserve(static_cast<size_t>(l.size));
  for (const Item& it : l.items) {
    if (it.kind == 'x') {
      out->append(static_cast<size_t>(it.count), '\0');
      continue;
    }
    for (int64_t c = 0; c < it.count; ++c) {
      if (vi >= values.size()) return *err = "binstruct.pack: not enough values", false;
      const Value& v = values[vi++];
      if (it.kind == 's') {
        std::string text = v.String();
        std::string field(static_cast<size_t>(it.n), '\0');
        // The field starts as zero bytes, so short text is padded and long text cut: under "4s",
        // "ab" becomes 61 62 00 00 and "abcdef" becomes "abcd".
        std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
        out->append(field);
      } else if (it.kind == 'f') {
        double d = 0;
        asFloat64(v, &d);
        putUint(out, std::bit_cast<uint32_t>(toSingle(d)), 4, l.big);
      } else if (it.kind == 'd') {
        double d = 0;
        asFloat64(v, &d);
        putUint(out, std::bit_cast<uint64_t>(d), 8, l.big);
      } else {
        // Signed and unsigned codes share this path because only the low bytes are written: -1
        // under "h" gives FF FF, and 300 under "B" gives 2C, which is 44.
        putUint(out, static_cast<uint64_t>(lenientInt(v)), width(it.kind), l.big);
      }
    }
  }
  return true;
}

bool bsUnpack(std::string_view layout, std::string_view data, std::vector<Value>* out, std::string* err) {
  Layout l;
  if (!bsParse(layout, &l, err)) return false;
  // This single check covers the whole layout, and getUint relies on it because it does no bounds
  // check of its own. Data longer than the layout is accepted and the rest ignored.
  if (static_cast<int64_t>(data.size()) < l.size) {
    *err = "binstruct.unpack: need " + std::to_string(l.size) + " bytes, got " + std::to_string(data.size());
    return false;
  }
  size_t at = 0;
  for (const Item& it : l.items) {
    if (it.kind == 'x') {
      at += static_cast<size_t>(it.count);
      continue;
    }
    if (it.kind == 's') {
      // The field comes back at its full length, zero padding included, so "ab" packed under "4s"
      // unpacks as four bytes.
      out->push_back(runtime::Str(data.substr(at, static_cast<size_t>(it.n))));
      at += static_cast<size_t>(it.n);
      continue;
    }
    int w = width(it.kind);
    for (int64_t c = 0; c < it.count; ++c) {
      uint64_t u = getUint(data, at, w, l.big);
      at += static_cast<size_t>(w);
      switch (it.kind) {
        // Narrowing to the signed type restores the sign before the value is widened again: the
        // byte FF is -1 under "b" but 255 under "B", which takes the default branch.
        case 'c': case 'b': out->push_back(runtime::Int(static_cast<int8_t>(u))); break;
        case 'h': out->push_back(runtime::Int(static_cast<int16_t>(u))); break;
        case 'i': case 'l': out->push_back(runtime::Int(static_cast<int32_t>(u))); break;
        // Script integers are made from int64_t, so a "Q" field with its top bit set comes out
        // negative; eight FF bytes read as -1.
        case 'q': case 'Q': out->push_back(runtime::Int(static_cast<int64_t>(u))); break;
        case 'f': out->push_back(runtime::Float(std::bit_cast<float>(static_cast<uint32_t>(u)))); break;
        case 'd': out->push_back(runtime::Float(std::bit_cast<double>(u))); break;
        // The unsigned codes "B", "H", "I" and "L" end here. They are at most 32 bits wide, so the
        // cast keeps their value.
        default: out->push_back(runtime::Int(static_cast<int64_t>(u))); break;
      }
    }
  }
  return true;
}

}  // namespace

Value packageBinstruct() {
  Value p = pkg();
  set(p, "pack", [](Args a) -> Outcome {
    if (a.empty()) return errRes("binstruct.pack(layout, ...)", kKind);
    std::string out;
    std::string err;
    // The layout is the first argument, and everything after it is the list of values to pack.
    if (!bsPack(a[0].String(), a.subspan(1), &out, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::Str(out));
  }, -1);
  set(p, "unpack", [](Args a) -> Outcome {
    if (a.size() < 2) return errRes("binstruct.unpack(layout, data)", kKind);
    std::vector<Value> out;
    std::string err;
    if (!bsUnpack(a[0].String(), a[1].String(), &out, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::List(std::move(out)));
  }, 2);
  set(p, "size", [](Args a) -> Outcome {
    if (a.empty()) return errRes("binstruct.size(layout)", kKind);
    Layout l;
    std::string err;
    // Uses the same parser as pack and unpack, so a layout that they refuse as malformed or too
    // large has no size either.
    if (!bsParse(a[0].String(), &l, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::Int(l.size));
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
