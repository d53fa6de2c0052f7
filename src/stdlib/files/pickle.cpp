// The `pickle` package: script values as a self-describing byte stream and back.
// Reading is refused unless VORN_ALLOW_PICKLE switches it on, since a stream may come
// from anyone.
//
// Stream: the type description (a length-prefixed text naming the record and its eight
// fields), then one record. A record is a varint mask of the fields present (bit i for
// field i, in the order Kind, Str, Int, Float, Bool, List, MapKeys, MapVals) followed by
// those fields: texts and sequences length-prefixed, ints zig-zag varints, floats eight
// little-endian bytes, bools one byte. The decoder bounds every length by the input left
// and the nesting depth by kMaxDepth.
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/quote.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/files/codec.h"
#include "stdlib/files/fs_util.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "pickle";
// The same limit holds for writing and reading, with the outermost value at depth 0. It also ends
// the walk through a list or map that contains itself.
constexpr int kMaxDepth = 10000;
// Decoder::Stream compares this text byte for byte. Changing even a space makes streams written
// earlier unreadable.
constexpr std::string_view kTypeDescription =
    "gobTree{Kind string; Str string; Int int64; Float float64; Bool bool; List []gobTree; "
    "MapKeys []string; MapVals []gobTree}";

// Each number is a bit position in the mask and also the field's place in the record: kFKind is
// bit 0 (1) and kFMapVals bit 7 (128). Reordering the names changes the stream format.
enum Field : unsigned { kFKind, kFStr, kFInt, kFFloat, kFBool, kFList, kFMapKeys, kFMapVals };

// Seven bits go out at a time, lowest first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2.
void putUvarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void putText(std::string* out, std::string_view s) {
  putUvarint(out, s.size());
  out->append(s);
}

bool encodeValue(const Value& v, int depth, std::string* out, std::string* err);

// Writes a record that has only its Kind field. For "null" that is mask 1, length 4 and the four
// letters.
void encodeScalar(const char* kind, std::string* out) {
  putUvarint(out, 1u << kFKind);
  putText(out, kind);
}

// Appends one record and calls itself for list items and map values. On failure *out keeps the
// bytes written so far, so a caller must discard it.
bool encodeValue(const Value& v, int depth, std::string* out, std::string* err) {
  if (depth > kMaxDepth) {
    *err = "pickle: value nested deeper than " + std::to_string(kMaxDepth) + " levels (or containing itself)";
    return false;
  }
  // Null and unit share one kind, so after loading they can no longer be told apart.
  if (v.IsNull() || v.IsUnit()) {
    encodeScalar("null", out);
  } else if (v.IsBool()) {
    // False is written by leaving the Bool field out, since the decoder starts from false. True
    // gives mask 17 (1 for Kind, 16 for Bool) and a final byte 1.
    putUvarint(out, 1u << kFKind | (v.B() ? 1u << kFBool : 0));
    putText(out, "bool");
    if (v.B()) out->push_back(1);
  } else if (v.IsInt()) {
    putUvarint(out, 1u << kFKind | 1u << kFInt);
    putText(out, "int");
    auto i = static_cast<uint64_t>(v.I());
    // Zig-zag keeps small negative numbers short: the shift by 63 gives all ones for a negative
    // value, which flips the doubled bits. So 1 becomes 2, -1 becomes 1 and -3 becomes 5.
    putUvarint(out, (i << 1) ^ static_cast<uint64_t>(v.I() >> 63));
  } else if (v.IsFloat()) {
    putUvarint(out, 1u << kFKind | 1u << kFFloat);
    putText(out, "float");
    uint64_t bits = std::bit_cast<uint64_t>(v.F());
    // The bit pattern is written rather than a decimal text, so negative zero and NaN bits are
    // kept. Shifting fixes the byte order whatever the machine's own order is.
    for (int k = 0; k < 8; ++k) out->push_back(static_cast<char>(bits >> (8 * k)));
  } else if (v.IsList()) {
    // The count and the items come from the same local vector, so they agree in the stream.
    std::vector<Value> items = v.AsList()->Snapshot();
    putUvarint(out, 1u << kFKind | 1u << kFList);
    putText(out, "list");
    putUvarint(out, items.size());
    for (const Value& it : items) {
      if (!encodeValue(it, depth + 1, out, err)) return false;
    }
  } else if (v.IsMap()) {
    auto entries = v.AsMap()->Entries();
    putUvarint(out, 1u << kFKind | 1u << kFMapKeys | 1u << kFMapVals);
    putText(out, "map");
    putUvarint(out, entries.size());
    // The keys go first and the values follow in a second loop over the same entries. The decoder
    // pairs them by position, so both loops must keep the same order.
    for (const auto& [k, val] : entries) putText(out, k.S());
    putUvarint(out, entries.size());
    for (const auto& [k, val] : entries) {
      if (!encodeValue(val, depth + 1, out, err)) return false;
    }
  } else {
    // Structs, functions, Results and the rest travel as their display text.
    std::string text = v.IsStr() ? std::string(v.S()) : v.String();
    putUvarint(out, 1u << kFKind | 1u << kFStr);
    putText(out, "str");
    putText(out, text);
  }
  return true;
}

// The type description stands once at the head of the stream; nested records do not repeat it.
bool gobEncodeValue(const Value& v, std::string* out, std::string* err) {
  putText(out, kTypeDescription);
  return encodeValue(v, 0, out, err);
}

// A cursor over bytes it does not own: the input must outlive the decoder. A method that returns
// false has set *err, and reading cannot resume after that.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  bool Stream(Value* out, std::string* err) {
    if (in_.empty()) return *err = "EOF", false;
    std::string desc;
    if (!Text(&desc, err)) return false;
    if (desc != kTypeDescription) return *err = "pickle: stream does not describe a gobTree record", false;
    return Record(0, out, err);
  }

 private:
  bool Uvarint(uint64_t* v, std::string* err) {
    *v = 0;
    // The shift runs from 0 to 63, so a number takes at most ten bytes. 0xAC 0x02 gives 0x2C + (2
    // << 7) = 300.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return *err = "unexpected EOF", false;
      auto b = static_cast<unsigned char>(in_[pos_++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return *err = "pickle: varint overflows 64 bits", false;
  }

  // A length: never more than the bytes left, so no length can drive allocation.
  bool Length(uint64_t* n, std::string* err) {
    if (!Uvarint(n, err)) return false;
    // pos_ never exceeds the input size, so the subtraction cannot wrap; adding a huge *n to pos_
    // could.
    if (*n > in_.size() - pos_) return *err = "unexpected EOF", false;
    return true;
  }

  bool Text(std::string* s, std::string* err) {
    uint64_t n;
    if (!Length(&n, err)) return false;
    s->assign(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  bool Record(int depth, Value* out, std::string* err) {
    if (depth > kMaxDepth) return *err = "pickle: stream nested deeper than " + std::to_string(kMaxDepth) + " levels", false;
    uint64_t mask;
    if (!Uvarint(&mask, err)) return false;
    // An unknown field has no known length, so the reader could not find where the next field
    // starts. Bits 8 and up are refused for that reason.
    if (mask >= (1u << 8)) return *err = "pickle: unknown field in record", false;
    std::string kind;
    std::string str;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::vector<Value> list;
    std::vector<std::string> keys;
    std::vector<Value> vals;
    // Fields are read in bit order, as the encoder wrote them. A field that is absent leaves its
    // zero or empty default in place.
    if ((mask & (1u << kFKind)) && !Text(&kind, err)) return false;
    if ((mask & (1u << kFStr)) && !Text(&str, err)) return false;
    if (mask & (1u << kFInt)) {
      uint64_t z;
      if (!Uvarint(&z, err)) return false;
      // Undoes the zig-zag: 5 gives 2 ^ -1 = -3, and 2 gives 1 ^ 0 = 1.
      i = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    }
    if (mask & (1u << kFFloat)) {
      if (in_.size() - pos_ < 8) return *err = "unexpected EOF", false;
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + k])) << (8 * k);
      pos_ += 8;
      f = std::bit_cast<double>(bits);
    }
    if (mask & (1u << kFBool)) {
      if (pos_ >= in_.size()) return *err = "unexpected EOF", false;
      b = in_[pos_++] != 0;
    }
    // Records adds one to the depth for the children, so this record passes its own depth
    // unchanged.
    if ((mask & (1u << kFList)) && !Records(depth, &list, err)) return false;
    if (mask & (1u << kFMapKeys)) {
      uint64_t n;
      if (!Length(&n, err)) return false;
      for (uint64_t k = 0; k < n; ++k) {
        std::string key;
        if (!Text(&key, err)) return false;
        keys.push_back(std::move(key));
      }
    }
    if ((mask & (1u << kFMapVals)) && !Records(depth, &vals, err)) return false;
    // Kind alone decides the result. Other fields present in the mask have been read to move the
    // cursor, and their values are dropped.
    if (kind == "int") {
      *out = runtime::Int(i);
    } else if (kind == "float") {
      *out = runtime::Float(f);
    } else if (kind == "str") {
      *out = runtime::Str(str);
    } else if (kind == "bool") {
      *out = runtime::Bool(b);
    } else if (kind == "null" || kind.empty()) {
      *out = Value();
    } else if (kind == "list") {
      *out = runtime::List(std::move(list));
    } else if (kind == "map") {
      *out = runtime::NewMap();
      // A repeated key keeps its first place and its last value.
      for (size_t k = 0; k < keys.size(); ++k) out->AsMap()->Set(keys[k], k < vals.size() ? vals[k] : Value());
    } else {
      *out = runtime::Str("unknown pickle kind " + runtime::QuoteString(kind));
    }
    return true;
  }

  bool Records(int depth, std::vector<Value>* out, std::string* err) {
    uint64_t n;
    if (!Length(&n, err)) return false;
    out->reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      Value v;
      if (!Record(depth + 1, &v, err)) return false;
      out->push_back(std::move(v));
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// The variable is read on each call. "1" and "yes" must match exactly after trimming, while "true"
// may be in any case; unset, blank and other values leave reading off.
bool pickleAllowed() {
  const char* raw = std::getenv("VORN_ALLOW_PICKLE");
  std::string v = raw == nullptr ? "" : raw;
  size_t b = v.find_first_not_of(" \t\r\n\v\f");
  size_t e = v.find_last_not_of(" \t\r\n\v\f");
  // A blank value has no first character to keep, and substr with npos would throw, so it is
  // turned into "" separately.
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::string low = v;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || low == "true" || v == "yes";
}

Outcome decoded(std::string_view bytes) {
  Value v;
  std::string err;
  if (!Decoder(bytes).Stream(&v, &err)) return errRes(err, kKind);
  return runtime::Ok(v);
}

}  // namespace

Value packagePickle() {
  Value p = pkg();
  set(p, "dumps", [](Args a) -> Outcome {
    if (a.empty()) return errRes("pickle.dumps(v)", kKind);
    std::string bytes;
    std::string err;
    if (!gobEncodeValue(a[0], &bytes, &err)) return errRes(err, kKind);
    // The stream is binary, so the script gets it as base64 text; loads undoes this step before
    // decoding.
    return runtime::Ok(runtime::Str(codec::base64Encode(bytes, codec::B64Alphabet::kStd)));
  }, 1);
  set(p, "loads", [](Args a) -> Outcome {
    // The switch is tested before the argument is looked at, so no byte is decoded while reading
    // is off.
    if (!pickleAllowed()) return errRes("pickle.loads disabled — set VORN_ALLOW_PICKLE=1 (untrusted data is unsafe)", kKind);
    if (a.empty()) return errRes("pickle.loads(s)", kKind);
    std::string bytes;
    std::string err;
    if (!codec::base64Decode(a[0].String(), codec::B64Alphabet::kStd, true, &bytes, &err)) return errRes(err, kKind);
    return decoded(bytes);
  }, 1);
  set(p, "dump", [](Args a) -> Outcome {
    if (a.size() < 2) return errRes("pickle.dump(path, v)", kKind);
    // A true result from holdsSecret for the path or the value ends the call before encoding or
    // writing starts.
    if (holdsSecret(a.first(2))) return secretAsData(kKind);
    std::string bytes;
    std::string err;
    if (!gobEncodeValue(a[1], &bytes, &err)) return errRes(err, kKind);
    // The value is fully encoded in memory first, so an encoding error leaves the file untouched.
    // The file holds the raw stream, not base64, which is what load expects.
    if (!fsutil::replaceWith(a[0].String(), bytes, &err)) return errRes(err, kKind);
    return runtime::Ok(runtime::Unit());
  }, 2);
  set(p, "load", [](Args a) -> Outcome {
    if (!pickleAllowed()) return errRes("pickle.load disabled — set VORN_ALLOW_PICKLE=1", kKind);
    if (a.empty()) return errRes("pickle.load(path)", kKind);
    std::string bytes;
    std::string err;
    if (!fsutil::readFile(a[0].String(), &bytes, &err)) return errRes(err, kKind);
    return decoded(bytes);
  }, 1);
  return p;
}

}  // namespace vorn::stdlib
