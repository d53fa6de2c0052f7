// The `tokenizer` package: a simple word/space/punctuation tokenizer, a byte-pair-style
// tokenizer over merge rules the script supplies, a rough estimate and a line chunker.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/iter.h"
#include "stdlib/ai/packages.h"
#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

Value errTok(std::string_view msg) { return errRes(msg, "tokenizer"); }

// Just these four ASCII bytes separate words; a no-break space or other Unicode space becomes part
// of the word around it.
bool isSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isPunctByte(unsigned char c) {
  // The ranges cover ASCII punctuation except the underscore, 0x5F, which falls between 0x5E and
  // 0x60, so "my_name" stays one token.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) || c == 0x60 ||
         (c >= 0x7B && c <= 0x7E);
}

// Appends the character at s[i] (U+FFFD for an invalid byte) and returns its length.
size_t appendChar(std::string_view s, size_t i, std::string* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return 1;
  }
  char32_t cp;
  size_t n = runtime::DecodeUtf8(s, i, &cp);
  // DecodeUtf8 reports the replacement character both for an invalid byte and for a real U+FFFD in
  // the text; the length and the bytes tell them apart.
  if (cp == runtime::kReplacementChar && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
    out->append("\xEF\xBF\xBD");
  } else {
    out->append(s.substr(i, n));
  }
  // This counts bytes read from s, not bytes appended: an invalid byte puts three bytes into *out
  // while the caller must step over only what was decoded.
  return n;
}

// Calls emit(token) for each token of the simple tokenizer; tokens are views into
// `text` except where an invalid byte was replaced (then into `scratch`).
template <typename Emit>
void simpleTokens(std::string_view text, Emit emit) {
  std::string word;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isSpaceByte(c) || isPunctByte(c)) {
      if (!word.empty()) {
        // The view points into word, which is cleared straight after, so emit has to copy whatever
        // it wants to keep.
        emit(std::string_view(word));
        word.clear();
      }
      // Separators are tokens in their own right: "a, b" gives "a", ",", " " and "b". Joining the
      // tokens therefore restores valid text, which decode depends on.
      emit(text.substr(i, 1));
      ++i;
      continue;
    }
    i += appendChar(text, i, &word);
  }
  if (!word.empty()) emit(std::string_view(word));
}

std::vector<std::string> simpleTokenize(std::string_view text) {
  std::vector<std::string> out;
  simpleTokens(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

struct Rule {
  std::string left, right, merged;
};

// Entries that are not lists of at least three items are skipped without an error, and a value
// that is not a list gives no rules. The order of the list is kept because bpeEncode applies the
// rules in that order.
std::vector<Rule> readRules(const Value& merges) {
  std::vector<Rule> rules;
  if (!merges.IsList()) return rules;
  for (const Value& r : merges.AsList()->Snapshot()) {
    if (!r.IsList() || r.AsList()->Len() < 3) continue;
    std::vector<Value> items = r.AsList()->Snapshot();
    rules.push_back(Rule{items[0].String(), items[1].String(), items[2].String()});
  }
  return rules;
}

// Each simple token is split into characters, then every rule makes one pass over the pieces, so
// merges do not cross token borders. Order matters: with a+b=ab before ab+c=abc, "abc" becomes one
// piece; with the rules swapped it ends as "ab" and "c", since an earlier rule is not tried again.
std::vector<std::string> bpeEncode(std::string_view text, const Value& merges) {
  std::vector<Rule> rules = readRules(merges);
  std::vector<std::string> out;
  simpleTokens(text, [&](std::string_view word) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < word.size();) {
      std::string ch;
      i += appendChar(word, i, &ch);
      pieces.push_back(std::move(ch));
    }
    for (const Rule& r : rules) {
      std::vector<std::string> next;
      next.reserve(pieces.size());
      for (size_t i = 0; i < pieces.size();) {
        if (i + 1 < pieces.size() && pieces[i] == r.left && pieces[i + 1] == r.right) {
          next.push_back(r.merged);
          // Stepping past both pieces keeps a fresh merge out of the same pass: with a+a=aa, "aaa"
          // gives "aa" and "a".
          i += 2;
        } else {
          next.push_back(std::move(pieces[i]));
          ++i;
        }
      }
      pieces = std::move(next);
    }
    for (std::string& p : pieces) out.push_back(std::move(p));
  });
  return out;
}

bool isBPE(const Value& tok, Value* merges) {
  Value type;
  if (!mapGet(tok, "_type", &type) || type.String() != "bpe") return false;
  // A tokenizer without merges gets null, which readRules takes as no rules, so each character
  // becomes a token.
  if (!mapGet(tok, "merges", merges)) *merges = Value();
  return true;
}

std::vector<std::string> tokEncode(const Value& tok, std::string_view text) {
  Value merges;
  if (isBPE(tok, &merges)) return bpeEncode(text, merges);
  return simpleTokenize(text);
}

// The token count without building the token texts when the tokenizer is simple.
size_t tokCount(const Value& tok, std::string_view text) {
  Value merges;
  if (isBPE(tok, &merges)) return bpeEncode(text, merges).size();
  // This loop has to split exactly as simpleTokens does, or count and chunk would disagree with
  // encode.
  size_t n = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isSpaceByte(c) || isPunctByte(c)) {
      // A separator closes an open word and is a token too, hence two. In "hi, x" the comma adds
      // 2, the space 1 and the final word 1, making 4.
      n += inWord ? 2 : 1;
      inWord = false;
      ++i;
    } else if (c < 0x80) {
      inWord = true;
      ++i;
    } else {
      char32_t cp;
      i += runtime::DecodeUtf8(text, i, &cp);
      inWord = true;
    }
  }
  return n + (inWord ? 1 : 0);
}

// Packs greedily: whole lines are joined while their counts fit in max, and only a line that is
// too long by itself is broken into words.
std::vector<std::string> chunkText(const Value& tok, std::string_view text, int64_t max) {
  std::vector<std::string> chunks;
  std::string cur;
  int64_t count = 0;
  auto emit = [&] {
    chunks.push_back(std::move(cur));
    // A moved-from string has unspecified content, so it is cleared before it is filled again.
    cur.clear();
    count = 0;
  };
  size_t start = 0;
  // The <= admits the empty line after a final newline, so "a\n" keeps its newline. The loop still
  // ends, because no newline can be found at the end of the text and the break below is taken.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    int64_t n = static_cast<int64_t>(tokCount(tok, line));
    if (n > max) {
      if (!cur.empty()) emit();
      for (std::string_view word : textWords(line)) {
        int64_t wn = static_cast<int64_t>(tokCount(tok, word));
        // A word that alone exceeds max is not split but put into a chunk by itself; the test on
        // cur stops an empty chunk from being emitted ahead of it.
        if (count + wn > max && !cur.empty()) emit();
        if (!cur.empty()) cur += ' ';
        cur += word;
        // The last words of a long line stay in cur with their count, so the next line may still
        // join them.
        count += wn;
      }
    } else {
      if (count + n > max && !cur.empty()) emit();
      if (!cur.empty()) cur += '\n';
      cur += line;
      count += n;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!cur.empty()) emit();
  return chunks;
}

Value simpleTok() {
  Value m = runtime::NewMap();
  m.AsMap()->Set("_type", runtime::Str("simple"));
  return m;
}

}  // namespace

Value packageTokenizer() {
  Value m = pkg();
  set(m, "new", [](Args) -> Outcome { return simpleTok(); }, 0);
  set(
      m, "bpe",
      [](Args a) -> Outcome {
        if (a.empty() || !a[0].IsList()) return errTok("tokenizer.bpe(merges_list)");
        Value t = runtime::NewMap();
        t.AsMap()->Set("_type", runtime::Str("bpe"));
        // The merges are kept as the script gave them and read again by readRules on each encode
        // or count.
        t.AsMap()->Set("merges", a[0]);
        return t;
      },
      1);
  set(
      m, "encode",
      [](Args a) -> Outcome {
        if (a.size() < 2) return errTok("tokenizer.encode(tok, text)");
        // Declared outside the call so that anything displayText stores in it lives as long as the
        // text is in use.
        std::string hold;
        return strList(tokEncode(a[0], displayText(a[1], &hold)));
      },
      2);
  set(
      m, "decode",
      [](Args a) -> Outcome {
        if (a.size() < 2 || !a[1].IsList()) return errTok("tokenizer.decode(tok, tokens)");
        std::string out;
        // The tokens are joined with nothing between them and the tokenizer argument is not
        // consulted, as spaces are already among the tokens.
        for (const Value& v : a[1].AsList()->Snapshot()) out += v.String();
        return runtime::Str(out);
      },
      2);
  set(
      m, "count",
      [](Args a) -> Outcome {
        if (a.size() < 2) return errTok("tokenizer.count(tok, text)");
        std::string hold;
        return runtime::Int(static_cast<int64_t>(tokCount(a[0], displayText(a[1], &hold))));
      },
      2);
  set(
      m, "estimate",
      [](Args a) -> Outcome {
        if (a.empty()) return runtime::Int(0);
        std::string hold;
        size_t n = runtime::CountCodePoints(displayText(a[0], &hold));
        // Four code points count as one token, rounded up: 9 give (9 + 3) / 4 = 3, and an empty
        // text gives 0.
        return runtime::Int(static_cast<int64_t>((n + 3) / 4));
      },
      1);
  set(
      m, "chunk",
      [](Args a) -> Outcome {
        if (a.size() < 2) return errTok("tokenizer.chunk(text, max_tokens, tok?)");
        int64_t max = 0;
        std::string err;
        if (!runtime::AsInt(a[1], &max, &err) || max <= 0) return errTok("max_tokens must be positive int");
        std::string hold;
        return strList(chunkText(a.size() > 2 ? a[2] : Value(), displayText(a[0], &hold), max));
      },
      3);
  set(
      m, "words",
      [](Args a) -> Outcome {
        if (a.empty()) return runtime::List({});
        std::string hold;
        // The list includes the space and punctuation tokens, not just the words.
        return strList(simpleTokenize(displayText(a[0], &hold)));
      },
      1);
  return m;
}

}  // namespace vorn::stdlib
