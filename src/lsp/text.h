// The language server's text helpers and document scanners: names around a cursor,
// declaration scanners that work on text that does not parse, and the binding and
// occurrence searches of one document. Positions are (line, character) from 0, the
// character a byte offset into the line; callers clamp negative ones to 0 first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace vorn::lsp {

// The text split at line feeds; a carriage return stays on its line.
std::vector<std::string_view> SplitLines(std::string_view text);
std::string_view TrimSpace(std::string_view s);

// A byte of a name for cursor scans: ASCII digit, "_", or a letter read as Latin-1.
bool isIdentByte(unsigned char c);
// ASCII letters, digits and "_": word boundaries of references, rename and actions.
bool isIdentChar(unsigned char c);
bool isKeyword(std::string_view word);

std::string wordAt(std::string_view text, int line, int character);
std::string nameBeforeDot(std::string_view text, int line, int character);
// The dotted name around the position split at its first dot; both empty without one.
std::pair<std::string, std::string> dottedAt(std::string_view text, int line, int character);
std::string callNameAt(std::string_view text, int line, int character);
bool inTypeAnnotationContext(std::string_view text, int line, int character);

std::vector<std::string> localFnNames(std::string_view text);
int scanFnLine(std::string_view text, std::string_view name);
std::vector<std::string> localTypeNames(std::string_view text);
std::vector<std::string> enumVariantsIn(std::string_view text, std::string_view name);
std::vector<std::string> localEnumNames(std::string_view text);
std::vector<std::string> scanEnumVariants(std::string_view text, std::string_view name);
std::vector<std::string> scanEnumNames(std::string_view text);
int scanEnumLine(std::string_view text, std::string_view name);

// ---- Bindings and occurrences -------------------------------------------------------------

struct bindingDef {
  std::string Name;
  token::Pos Pos;
  std::string Kind;  // "fn", "param", "const", "enum", "type", "let", "for"
};

bool findBindingDefinition(std::string_view text, std::string_view name, bindingDef* out);
std::vector<std::string> localBindingNames(std::string_view text);
// (line, column) from 0 where a binding's name stands on the line of its position.
std::pair<int, int> posNameCol(std::string_view text, token::Pos pos, std::string_view name);
int findIdentCol(std::string_view line, std::string_view name);
bool inString(std::string_view line, size_t s);

// One whole-word occurrence of a word outside double-quoted strings.
struct Occurrence {
  int line;
  int start;
  int end;
};
std::vector<Occurrence> textOccurrences(std::string_view text, std::string_view word);

}  // namespace vorn::lsp
