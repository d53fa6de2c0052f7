// The vocabulary of the language: token kinds with their display
// names, the keyword table, source positions and the token record.
//
// Naming: kinds are known by their display names ("IDENT", ":=", "fn");
// here each kind is an enumerator of the scoped enum `Kind` in Google constant
// style, `Kind::kIdent`, `Kind::kDefine`, `Kind::kFn`. Upper-case enumerators
// were avoided because `EOF` and `NULL` are macros. `String(kind)` gives the
// display name. Field names of `Pos` and `Token` keep the language's own spelling.
#ifndef VORN_TOKEN_TOKEN_H_
#define VORN_TOKEN_TOKEN_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::token {

// 68 kinds, numbered 0 to 67 in their fixed order; the comment after
// each is its display name.
enum class Kind : int {
  kIllegal,    // ILLEGAL
  kEof,        // EOF
  kComment,    // COMMENT (never produced: the lexer skips comments)
  kIdent,      // IDENT
  kInt,        // INT
  kFloat,      // FLOAT
  kString,     // STRING
  kRawString,  // RAWSTRING
  kFString,    // FSTRING

  // Keywords, 9 to 37. All are reserved words.
  kFn,         // fn
  kLet,        // let
  kConst,      // const
  kMut,        // mut
  kIf,         // if
  kElse,       // else
  kFor,        // for
  kIn,         // in
  kWhile,      // while
  kReturn,     // return
  kBreak,      // break
  kContinue,   // continue
  kType,       // type
  kStruct,     // struct
  kImport,     // import
  kUse,        // use
  kAs,         // as
  kTrue,       // true
  kFalse,      // false
  kNull,       // null
  kPub,        // pub
  kDefer,      // defer
  kSay,        // say
  kMatch,      // match
  kEnum,       // enum
  kSelect,     // select
  kTry,        // try
  kCatch,      // catch
  kInterface,  // interface

  // Operators and punctuation, 38 to 67.
  kAssign,     // =
  kPlus,       // +
  kMinus,      // -
  kStar,       // *
  kSlash,      // /
  kPercent,    // %
  kBang,       // !
  kEq,         // ==
  kNotEq,      // !=
  kLt,         // <
  kLtEq,       // <=
  kGt,         // >
  kGtEq,       // >=
  kAndAnd,     // &&
  kOrOr,       // ||
  kCoalesce,   // ??
  kQuestion,   // ?
  kDot,        // .
  kComma,      // ,
  kColon,      // :
  kDefine,     // :=
  kSemicolon,  // ;
  kArrow,      // ->
  kPipe,       // |>
  kLParen,     // (
  kRParen,     // )
  kLBrace,     // {
  kRBrace,     // }
  kLBracket,   // [
  kRBracket,   // ]
};

inline constexpr int kNumKinds = 68;
static_assert(static_cast<int>(Kind::kRBracket) == kNumKinds - 1);

// The display name of a kind; "token(?)" for a value outside 0..67.
std::string_view String(Kind k);

// Prints String(k); makes kinds readable in test failures and messages.
std::ostream& operator<<(std::ostream& os, Kind k);

// The keyword kind of `ident`, or nullopt when it is no keyword.
// Case-sensitive: "True" is no keyword.
std::optional<Kind> LookupIdent(std::string_view ident);

constexpr bool IsKeyword(Kind k) { return k >= Kind::kFn && k <= Kind::kInterface; }
constexpr bool IsOperator(Kind k) { return k >= Kind::kAssign && k <= Kind::kRBracket; }

// A source position. Line and Column count from 1 (Column in code points; an
// invalid UTF-8 byte counts one); Offset is the byte offset from 0. A Line of
// 0 or less means "no position".
struct Pos {
  int Line = 0;
  int Column = 0;
  int Offset = 0;

  friend bool operator==(const Pos&, const Pos&) = default;
};

std::ostream& operator<<(std::ostream& os, const Pos& p);  // "line:col@offset"

struct Token {
  token::Kind Kind = token::Kind::kIllegal;
  // The literal: identifier or number as written, string content with escapes
  // resolved, operator as written, empty for EOF, message or character for
  // ILLEGAL.
  std::string Lit;
  token::Pos Pos;  // of the token's first character
};

}  // namespace vorn::token

#endif  // VORN_TOKEN_TOKEN_H_
