// Positions as the client counts them. Inside the server a character is a byte offset
// into its line; on the wire it counts UTF-16 code units, unless the client offered
// UTF-8 at initialize. Every position and range crosses between the two here, on the
// way in and on the way out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::lsp {

enum class PositionEncoding { kUTF16, kUTF8 };

// The byte offset in `line` of a character counted in `enc` units. A count past the
// end gives the line's length; one that falls inside a character gives its start.
size_t ByteColumn(std::string_view line, int units, PositionEncoding enc);
// The `enc` units before byte offset `byte` of `line`; a character that starts before
// `byte` counts whole, and bytes past the end count one unit each.
int UnitColumn(std::string_view line, size_t byte, PositionEncoding enc);
// The byte offset of a 1-based column counted in code points (the front end's
// columns); past the end, one byte per column.
size_t ByteOfCodePointColumn(std::string_view line, int column);

// Converts the ranges of outgoing values, looking up each document's text once.
class RangeConverter {
 public:
  // The text of a URI, or false when it is not known. `text` may point into `storage`.
  using Lookup = std::function<bool(const std::string& uri, std::string_view* text, std::string* storage)>;
  RangeConverter(PositionEncoding enc, Lookup lookup) : enc_(enc), lookup_(std::move(lookup)) {}

  // Byte positions to the client's: every "range" and "selectionRange" in `v`, each
  // read against the document named by the nearest enclosing "uri" member (or the key
  // of a workspace edit's "changes"), else against `uri`.
  void ToClient(nlohmann::json& v, const std::string& uri);
  // The client's character on a line of a document to a byte offset.
  int ToByte(const std::string& uri, int line, int character);

 private:
  struct Doc {
    std::string storage;
    std::vector<std::string_view> lines;
  };
  const Doc* doc(const std::string& uri);
  void range(nlohmann::json& r, const std::string& uri);

  PositionEncoding enc_;
  Lookup lookup_;
  std::map<std::string, std::unique_ptr<Doc>> docs_;
};

}  // namespace vorn::lsp
