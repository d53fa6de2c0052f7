/*
 * Translates columns between byte offsets and the client's units by decoding a line character by
 * character. ToByte() handles incoming positions and ToClient() rewrites outgoing JSON in place;
 * both get their lines from doc(), which keeps the split text per URI for the converter's
 * lifetime. A converter therefore does not notice text that changes after its first lookup. With
 * UTF-8 both directions return early, since bytes are already the client's unit.
 */
#include "lsp/positions.h"

#include <algorithm>

#include "lsp/text.h"
#include "token/utf8.h"

namespace vorn::lsp {

namespace {

// UTF-16 code units of a character: two for one beyond the Basic Multilingual Plane.
int Units(const token::Rune& r, PositionEncoding enc) {
  if (enc == PositionEncoding::kUTF8) return r.width;
  return r.cp >= 0x10000 && r.cp != token::kRuneError ? 2 : 1;
}

}  // namespace

size_t ByteColumn(std::string_view line, int units, PositionEncoding enc) {
  if (units <= 0) return 0;
  if (enc == PositionEncoding::kUTF8) return std::min(static_cast<size_t>(units), line.size());
  size_t i = 0;
  int seen = 0;
  while (i < line.size()) {
    const token::Rune r = token::DecodeRune(line, i);
    const int n = Units(r, enc);
    // For the line "a", U+1F600, "b", 2 units fall inside the second character and give byte 1,
    // its start, while 3 units give byte 5.
    if (seen + n > units) return i;
    seen += n;
    i += static_cast<size_t>(r.width);
  }
  return line.size();
}

int UnitColumn(std::string_view line, size_t byte, PositionEncoding enc) {
  if (enc == PositionEncoding::kUTF8) return static_cast<int>(byte);
  size_t i = 0;
  int units = 0;
  while (i < line.size() && i < byte) {
    const token::Rune r = token::DecodeRune(line, i);
    units += Units(r, enc);
    i += static_cast<size_t>(r.width);
  }
  if (byte > line.size()) units += static_cast<int>(byte - line.size());
  return units;
}

size_t ByteOfCodePointColumn(std::string_view line, int column) {
  size_t i = 0;
  for (int c = 1; c < column; ++c) {
    // The rest of the line is treated as one-byte characters, so column 5 of the two-byte line
    // "ab" gives 2 + (5 - 3) = 4.
    if (i >= line.size()) return line.size() + static_cast<size_t>(column - c);
    i += static_cast<size_t>(token::DecodeRune(line, i).width);
  }
  return i;
}

const RangeConverter::Doc* RangeConverter::doc(const std::string& uri) {
  auto it = docs_.find(uri);
  if (it == docs_.end()) {
    // The lines may be views into `storage`, so the Doc lives on the heap: moving the pointer into
    // the map leaves the string where it is.
    auto d = std::make_unique<Doc>();
    std::string_view text;
    if (lookup_(uri, &text, &d->storage)) {
      d->lines = SplitLines(text);
    } else {
      // A failed lookup is stored as null, so the same URI is not asked for again.
      d.reset();
    }
    it = docs_.emplace(uri, std::move(d)).first;
  }
  return it->second.get();
}

int RangeConverter::ToByte(const std::string& uri, int line, int character) {
  if (enc_ == PositionEncoding::kUTF8 || character <= 0) return character;
  const Doc* d = doc(uri);
  if (d == nullptr || line < 0 || static_cast<size_t>(line) >= d->lines.size()) return character;
  return static_cast<int>(ByteColumn(d->lines[static_cast<size_t>(line)], character, enc_));
}

void RangeConverter::range(nlohmann::json& r, const std::string& uri) {
  const Doc* d = doc(uri);
  if (d == nullptr) return;
  for (const char* end : {"start", "end"}) {
    auto p = r.find(end);
    if (p == r.end() || !p->is_object()) continue;
    auto line = p->find("line");
    auto character = p->find("character");
    if (line == p->end() || character == p->end() || !line->is_number_integer() ||
        !character->is_number_integer()) {
      continue;
    }
    const int l = line->get<int>();
    if (l < 0 || static_cast<size_t>(l) >= d->lines.size()) continue;
    const int64_t c = character->get<int64_t>();
    if (c < 0) continue;
    *character = UnitColumn(d->lines[static_cast<size_t>(l)], static_cast<size_t>(c), enc_);
  }
}

void RangeConverter::ToClient(nlohmann::json& v, const std::string& uri) {
  if (enc_ == PositionEncoding::kUTF8) return;
  if (v.is_array()) {
    for (nlohmann::json& e : v) ToClient(e, uri);
    return;
  }
  if (!v.is_object()) return;
  std::string here = uri;
  // Read before the loop because members are visited in key order, where "range" comes before
  // "uri".
  if (auto u = v.find("uri"); u != v.end() && u->is_string()) here = u->get<std::string>();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if ((it.key() == "range" || it.key() == "selectionRange") && it->is_object()) {
      // A converted range is not descended into, so its positions are converted once.
      range(*it, here);
    } else if (it.key() == "changes" && it->is_object()) {
      for (auto c = it->begin(); c != it->end(); ++c) ToClient(*c, c.key());
    } else {
      ToClient(*it, here);
    }
  }
}

}  // namespace vorn::lsp
