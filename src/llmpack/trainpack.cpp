// The training-data pack: the system card and built-in corpus, private corpus files,
// validation, paraphrase expansion, the few-shot prompt, the five training formats, the
// statistics and the dataset card.
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "llmpack/kit_text.h"
#include "llmpack/llmpack.h"
#include "parse/parser.h"
#include "token/utf8.h"
#include "vorn/std_streams.h"

namespace vorn::llmpack {

namespace {

using json = nlohmann::json;

// The included file has to supply string literal text. The view is built from a plain character
// pointer, so its length runs up to the first NUL character.
constexpr std::string_view kSystemCard =
#include "llmpack/system_card.inc"
    ;

constexpr std::string_view kTrainJSONL =
#include "llmpack/train_corpus.inc"
    ;

// The corpus text in use: the embedded one unless a test replaced it.
std::mutex corpusMu;
// This is a view, not a copy: replacement text must stay alive for as long as it is installed.
// corpusMu guards it together with corpusRows and corpusParsed.
std::string_view corpusText = kTrainJSONL;
std::vector<Example> corpusRows;
// A separate flag is needed because a corpus without a single decodable row leaves corpusRows
// empty even after parsing, and it should not be parsed again on the next call.
bool corpusParsed = false;

HostErr errorf(std::string msg) { return runtime::MakeError(std::move(msg)); }

// A string member: absent or null reads as empty; another type fails the row.
bool stringMember(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // *out is left untouched here, so the caller's initially empty string stands.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// One row decoded as an Example record; false when it is not one.
bool decodeExample(std::string_view line, Example* ex) {
  // With exceptions switched off, malformed JSON comes back as a discarded value instead of
  // throwing, so that state must be tested before any member is read.
  json doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // Fields are gathered in a local record and moved out at the end, so a row that fails halfway
  // leaves *ex unchanged. Missing members are accepted: `{}` decodes to an Example with empty
  // fields, and callers that need an instruction or an output must test for them.
  Example e;
  if (!stringMember(doc, "id", &e.ID) || !stringMember(doc, "instruction", &e.Instruction) ||
      !stringMember(doc, "input", &e.Input) || !stringMember(doc, "output", &e.Output)) {
    return false;
  }
  if (auto it = doc.find("tags"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const json& t : *it) {
      if (!t.is_string()) return false;
      e.Tags.push_back(t.get<std::string>());
    }
  }
  *ex = std::move(e);
  return true;
}

// The non-empty trimmed lines of a text, in order.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // At start == text.size() the piece is empty and gets dropped, so a final newline adds no row;
  // the step after it moves start past the end and stops the loop. For "a\n\nb" the pieces are
  // "a", "" and "b", and the result holds "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// A chat row's user text and answer; false when the row is not a chat row.
enum class ChatRow { kNotChat, kIncomplete, kOK };
// Flattens a conversation into one instruction and one output. A wrong shape gives kNotChat, while
// well-formed messages without user or assistant text give kIncomplete, which lets
// LoadExamplesFile word the two errors differently. *ex is written only for kOK, and its ID is
// left to the caller.
ChatRow decodeChatRow(std::string_view line, Example* ex) {
  json doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ChatRow::kNotChat;
  auto msgs = doc.find("messages");
  if (msgs == doc.end() || !msgs->is_array() || msgs->empty()) return ChatRow::kNotChat;
  std::string user;
  std::string answer;
  for (const json& m : *msgs) {
    if (!m.is_object()) return ChatRow::kNotChat;
    std::string role;
    std::string content;
    if (!stringMember(m, "role", &role) || !stringMember(m, "content", &content)) {
      return ChatRow::kNotChat;
    }
    // Both role vocabularies are matched without regard to ASCII case. Messages in other roles,
    // such as system, add nothing to the result, though their role and content must still be
    // strings or absent.
    role = LowerASCII(role);
    if (role == "user" || role == "human") {
      // User turns accumulate, while a later assistant turn replaces the earlier one: user "a",
      // assistant "x", user "b", assistant "y" becomes instruction "a\nb" with output "y".
      if (!user.empty()) user += "\n";
      user += content;
    } else if (role == "assistant" || role == "gpt") {
      answer = content;
    }
  }
  if (user.empty() || answer.empty()) return ChatRow::kIncomplete;
  ex->Instruction = std::move(user);
  ex->Output = std::move(answer);
  ex->Tags = {"private"};
  return ChatRow::kOK;
}

// The text with its first character lower-cased (a whole UTF-8 character).
std::string lowercaseFirst(std::string_view s) {
  if (s.empty()) return "";
  token::Rune r = token::DecodeRune(s, 0);
  std::string out;
  token::AppendRune(out,
                    static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
  // Copying resumes after the width of the original character, because its lower-case form may
  // take a different number of bytes.
  out += s.substr(static_cast<size_t>(r.width));
  return out;
}

// Rewords an instruction by adding prefixes, keeping the trimmed original first. "Sort a list"
// gives itself, three prefixed forms and "Vorn only — sort a list". A blank instruction loses the
// first candidate and leaves the four bare prefixes.
std::vector<std::string> paraphrase(std::string_view instruction) {
  std::string s = TrimSpace(instruction);
  const std::string candidates[] = {
      s,
      "Write Vorn code: " + s,
      "Implement in Vorn: " + s,
      "Generate a complete Vorn script that does this: " + s,
      "Vorn only — " + lowercaseFirst(s),
  };
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string t = TrimSpace(c);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The user turn: the instruction, and the input after a blank line when there is one.
std::string userText(const Example& ex) {
  if (ex.Input.empty()) return ex.Instruction;
  return ex.Instruction + "\n\n" + ex.Input;
}

// The trimmed output goes into the few-shot text and the chat, Alpaca, ShareGPT and completions
// rows; WriteInstructionJSONL writes ex.Output unchanged instead.
std::string answer(const Example& ex) { return TrimSpace(ex.Output); }

HostErr writeErr() { return errorf("write: output stream failed"); }

// Writes one line per example made by `line`; the first failure ends it.
template <typename F>
HostErr writeRows(std::ostream& out, const std::vector<Example>& rows, F line) {
  // Nothing is flushed here, so a failure that surfaces only when the stream's buffer is emptied
  // is seen just by callers that flush and test the stream again.
  for (const Example& ex : rows) {
    out << line(ex) << '\n';
    if (!out) return writeErr();
  }
  return nullptr;
}

// The shortest decimal that reads back as the same value, without an exponent for
// ordinary magnitudes.
std::string formatFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero needs its own test because it lies below the lower bound. 12.5 is written as "12.5",
  // while 1e21 falls outside the range and becomes "1e+21". Within the range, fixed notation fits
  // the 64-byte buffer easily.
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// fmt must consume exactly one double; a result longer than 63 characters is cut.
std::string printfStr(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// The string is built once, on the first call, and the language makes that initialization
// thread-safe. The text is returned untrimmed, unlike that of SystemCard().
const std::string& SystemPrompt() {
  static const std::string card(kSystemCard);
  return card;
}

// Ends in exactly one newline however the embedded text ends. WritePrompt counts on this when it
// adds a single '\n' to get a blank line before the examples.
std::string SystemCard() { return TrimSpace(SystemPrompt()) + "\n"; }

// Parses on the first call and then serves the cached rows; lines that do not decode are skipped
// without a report. The returned reference is used after the lock is released, so it must not be
// kept across a call to ReplaceCorpusForTesting, which clears the vector.
const std::vector<Example>& Examples() {
  std::lock_guard<std::mutex> lock(corpusMu);
  if (!corpusParsed) {
    for (const std::string& line : nonEmptyLines(corpusText)) {
      Example ex;
      if (decodeExample(line, &ex)) corpusRows.push_back(std::move(ex));
    }
    corpusParsed = true;
  }
  return corpusRows;
}

void ReplaceCorpusForTesting(std::string_view jsonl) {
  std::lock_guard<std::mutex> lock(corpusMu);
  // A null data pointer brings back the embedded corpus, whereas an empty view with a non-null
  // pointer installs an empty one.
  corpusText = jsonl.data() == nullptr ? kTrainJSONL : jsonl;
  corpusRows.clear();
  corpusParsed = false;
}

// Tries each row first as an instruction record and then as a chat row. One bad row fails the
// whole load, and *out is replaced only after every row has been accepted.
HostErr LoadExamplesFile(const std::string& path, std::vector<Example>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return errorf("read " + path + ": " + std::strerror(errno));
  std::string text = buf.str();
  std::vector<Example> rows;
  // Counts non-blank lines and feeds both the error locations and the generated IDs. If the second
  // line of a file is blank, the third is reported as ":2" and may become "private-2".
  int n = 0;
  for (const std::string& line : nonEmptyLines(text)) {
    ++n;
    const std::string where = path + ":" + std::to_string(n);
    Example ex;
    // A chat row usually decodes as an Example too, since absent members are allowed; the tests
    // for non-empty fields are what send it on to decodeChatRow.
    if (decodeExample(line, &ex) && !ex.Instruction.empty() && !ex.Output.empty()) {
      if (ex.ID.empty()) ex.ID = "private-" + std::to_string(n);
      rows.push_back(std::move(ex));
      continue;
    }
    Example chat;
    switch (decodeChatRow(line, &chat)) {
      case ChatRow::kNotChat:
        return errorf(where + ": need instruction/output or messages[] row");
      case ChatRow::kIncomplete:
        return errorf(where + ": chat row needs user + assistant");
      case ChatRow::kOK:
        // A chat row gets a generated ID in every case; an "id" member in it is not read.
        chat.ID = "private-" + std::to_string(n);
        rows.push_back(std::move(chat));
        break;
    }
  }
  if (rows.empty()) return errorf(path + ": no examples");
  *out = std::move(rows);
  return nullptr;
}

// Runs the cheap text checks before the parser and reports the first problem found. The check for
// "fn main" is a plain substring search. The ID serves both as the message prefix and as the file
// name given to the parser.
HostErr ValidateExample(const Example& ex) {
  std::string code = TrimSpace(ex.Output);
  if (code.empty()) return errorf(ex.ID + ": empty output");
  if (code.find("fn main") == std::string::npos) return errorf(ex.ID + ": missing fn main");
  parse::FileResult parsed = parse::ParseFile(ex.ID + ".vorn", code);
  if (parsed.errs.HasErrors()) return errorf(ex.ID + ": parse: " + parsed.errs.Error());
  return nullptr;
}

std::vector<HostErr> ValidateAll() {
  std::vector<HostErr> errs;
  for (const Example& ex : Examples()) {
    // A null HostErr means success, so an empty result means that every decoded row passed.
    if (HostErr err = ValidateExample(ex)) errs.push_back(std::move(err));
  }
  return errs;
}

// Keeps each row and puts its reworded copies right behind it; the copies share the input, output
// and tags.
std::vector<Example> Expand(const std::vector<Example>& rows) {
  std::vector<Example> out;
  for (const Example& ex : rows) {
    out.push_back(ex);
    std::vector<std::string> variants = paraphrase(ex.Instruction);
    for (size_t i = 0; i < variants.size(); ++i) {
      // The original is already in the list. For an instruction without surrounding blanks the
      // first variant is skipped here, so row "a" is followed by "a_v2" to "a_v5". With
      // surrounding blanks the trimmed text differs from the original and "a_v1" appears as well.
      if (variants[i] == ex.Instruction) continue;
      Example copy = ex;
      copy.Instruction = variants[i];
      copy.ID = ex.ID + "_v" + std::to_string(i + 1);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::vector<ChatMessage> ChatMessages(const Example& ex) {
  return {{"system", SystemCard()}, {"user", userText(ex)}, {"assistant", answer(ex)}};
}

// An n of zero or less selects all rows, and an n beyond the corpus size is capped to it.
std::string FewShot(int n) {
  const std::vector<Example>& rows = Examples();
  size_t count = rows.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::string out = "# Few-shot Vorn examples\n\n";
  for (size_t i = 0; i < count; ++i) {
    const Example& ex = rows[i];
    out += "## " + ex.ID + "\n";
    out += "User: " + ex.Instruction + "\n\n";
    out += "Assistant:\n```vorn\n" + answer(ex) + "```\n\n";
  }
  return out;
}

Stats ComputeStats(const std::vector<Example>& rows) {
  Stats st;
  st.Count = static_cast<int>(rows.size());
  size_t bytes = 0;
  for (const Example& ex : rows) {
    // Sizes are bytes of the untrimmed output, so a non-ASCII character counts more than once.
    // Outputs of 10 and 15 bytes average 12.5.
    bytes += ex.Output.size();
    for (const std::string& t : ex.Tags) ++st.Tags[t];
  }
  // The guard avoids dividing by zero when there are no rows.
  if (!rows.empty()) st.AvgOut = static_cast<double>(bytes) / static_cast<double>(rows.size());
  return st;
}

std::string StatsJSON(const Stats& st) {
  std::string out = "{\n  \"count\": " + std::to_string(st.Count) + ",\n";
  // ComputeStats does not set Expanded, so a caller that wants this member must fill it in; zero
  // leaves it out.
  if (st.Expanded != 0) out += "  \"expanded\": " + std::to_string(st.Expanded) + ",\n";
  if (st.Tags.empty()) {
    out += "  \"tags\": {},\n";
  } else {
    out += "  \"tags\": {\n";
    size_t i = 0;
    for (const auto& [tag, n] : st.Tags) {
      out += "    " + JSONQuote(tag) + ": " + std::to_string(n);
      // Incrementing before the comparison drops the comma after the last entry: with two tags, i
      // is 1 and then 2, giving ",\n" and then "\n".
      out += ++i < st.Tags.size() ? ",\n" : "\n";
    }
    out += "  },\n";
  }
  out += "  \"avg_output_chars\": " + formatFloat(st.AvgOut) + "\n}";
  return out;
}

// The metadata block between the "---" lines has to stay at the very top of the text to be read as
// front matter.
std::string DatasetCard(const Stats& st) {
  std::string out =
      "---\n"
      "license: apache-2.0\n"
      "language:\n"
      "- en\n"
      "- vorn\n"
      "task_categories:\n"
      "- text-generation\n"
      "- code-generation\n"
      "pretty_name: Vorn SFT\n"
      "---\n\n"
      "# Vorn supervised fine-tuning dataset\n\n"
      "Task and complete-script pairs that teach a model to write correct, idiomatic Vorn.\n\n"
      "## Stats\n\n";
  out += "- Examples: **" + std::to_string(st.Count) + "**\n";
  out += "- Avg output size: **" + printfStr("%.0f", st.AvgOut) + "** chars\n";
  out += "- Tags:\n";
  for (const auto& [tag, n] : st.Tags) out += "- `" + tag + "`: " + std::to_string(n) + "\n";
  out +=
      "\n## Formats in this folder\n\n"
      "| File | Use with |\n"
      "|---|---|\n"
      "| `sft.jsonl` | generic instruction tuning |\n"
      "| `chat.jsonl` | OpenAI and chat-template fine-tunes |\n"
      "| `alpaca.jsonl` | Alpaca and many open trainers |\n"
      "| `sharegpt.jsonl` | Axolotl ShareGPT |\n"
      "| `completions.jsonl` | prompt/completion APIs |\n"
      "| `SYSTEM.md` | the system prompt — always use it |\n\n"
      "## How to train (easy)\n\n"
      "```bash\n"
      "# make this folder\n"
      "vorn train prepare -o vorn-sft\n"
      "# OpenAI-compatible fine-tune: upload chat.jsonl\n"
      "# TRL or Axolotl: sharegpt.jsonl or alpaca.jsonl\n"
      "# always keep SYSTEM.md as the system message\n"
      "```\n\n"
      "## License\n\n"
      "Apache-2.0.\n";
  return out;
}

HostErr WriteInstructionJSONL(std::ostream& out, const std::vector<Example>& rows) {
  return writeRows(out, rows, [](const Example& ex) {
    std::string s = "{\"id\":" + JSONQuote(ex.ID) + ",\"instruction\":" + JSONQuote(ex.Instruction);
    // Input and tags are written only when present, so readers of this format must treat both as
    // optional.
    if (!ex.Input.empty()) s += ",\"input\":" + JSONQuote(ex.Input);
    s += ",\"output\":" + JSONQuote(ex.Output);
    if (!ex.Tags.empty()) {
      s += ",\"tags\":[";
      for (size_t i = 0; i < ex.Tags.size(); ++i) {
        if (i > 0) s += ',';
        s += JSONQuote(ex.Tags[i]);
      }
      s += ']';
    }
    return s + "}";
  });
}

HostErr WriteChatJSONL(std::ostream& out, const std::vector<Example>& rows) {
  return writeRows(out, rows, [](const Example& ex) {
    std::string s = "{\"messages\":[";
    std::vector<ChatMessage> turns = ChatMessages(ex);
    for (size_t i = 0; i < turns.size(); ++i) {
      if (i > 0) s += ',';
      // The keys are put together by hand in alphabetical order, which keeps the output text
      // stable; the other chat-style writers follow the same order.
      s += "{\"content\":" + JSONQuote(turns[i].Content) + ",\"role\":" + JSONQuote(turns[i].Role) +
           "}";
    }
    return s + "]}";
  });
}

HostErr WriteAlpacaJSONL(std::ostream& out, const std::vector<Example>& rows) {
  // The card is the same for each row, so it is quoted once here and captured by reference;
  // writeRows finishes before it goes out of scope.
  const std::string card = JSONQuote(SystemCard());
  return writeRows(out, rows, [&card](const Example& ex) {
    return "{\"input\":" + JSONQuote(ex.Input) + ",\"instruction\":" + JSONQuote(ex.Instruction) +
           ",\"output\":" + JSONQuote(answer(ex)) + ",\"system\":" + card + "}";
  });
}

HostErr WriteShareGPTJSONL(std::ostream& out, const std::vector<Example>& rows) {
  const std::string card = JSONQuote(SystemCard());
  return writeRows(out, rows, [&card](const Example& ex) {
    return "{\"conversations\":[{\"from\":\"system\",\"value\":" + card +
           "},{\"from\":\"human\",\"value\":" + JSONQuote(userText(ex)) +
           "},{\"from\":\"gpt\",\"value\":" + JSONQuote(answer(ex)) + "}]}";
  });
}

HostErr WriteCompletionsJSONL(std::ostream& out, const std::vector<Example>& rows) {
  const std::string card = SystemCard();
  return writeRows(out, rows, [&card](const Example& ex) {
    // The prompt ends right after the "### Vorn" heading line, so the completion starts with the
    // code itself and closes with one newline.
    return "{\"completion\":" + JSONQuote(answer(ex) + "\n") +
           ",\"prompt\":" + JSONQuote(card + "\n\n### User\n" + userText(ex) + "\n\n### Vorn\n") +
           "}";
  });
}

HostErr WritePrompt(std::ostream& out, int examples) {
  out << SystemCard();
  if (!out) return writeErr();
  // The test is needed because FewShot treats zero as "all rows", whereas here zero or less means
  // the card alone.
  if (examples > 0) {
    out << '\n' << FewShot(examples);
    if (!out) return writeErr();
  }
  out.flush();
  return out ? nullptr : writeErr();
}

HostErr WriteTrainJSONL(std::ostream& out) {
  std::string_view text;
  {
    std::lock_guard<std::mutex> lock(corpusMu);
    // Only the view is copied under the lock; the slow stream output happens after it is released.
    // The text goes out as stored, including lines that Examples() would skip.
    text = corpusText;
  }
  out << text;
  if (!text.empty() && text.back() != '\n') out << '\n';
  out.flush();
  return out ? nullptr : writeErr();
}

HostErr WriteTrainChatJSONL(std::ostream& out) {
  HostErr err = WriteChatJSONL(out, Examples());
  out.flush();
  // An error from the rows takes precedence; otherwise the stream state after the flush decides.
  return err != nullptr ? err : (out ? nullptr : writeErr());
}

HostErr TrainStats(bool expand) {
  // A copy is taken because Expand may replace the rows, and the shared corpus must stay as it is.
  std::vector<Example> rows = Examples();
  size_t base = rows.size();
  if (expand) rows = Expand(rows);
  Stats st = ComputeStats(rows);
  vorn::StdOut() << "examples: " << rows.size();
  if (expand) vorn::StdOut() << " (expanded from " << base << ")";
  vorn::StdOut() << "\navg output chars: " << printfStr("%.0f", st.AvgOut) << "\ntags:\n";
  for (const auto& [tag, n] : st.Tags) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-12s %d\n", tag.c_str(), n);
    vorn::StdOut() << line;
  }
  vorn::StdOut().flush();
  return nullptr;
}

HostErr ValidateTrainCorpus() {
  std::vector<HostErr> errs = ValidateAll();
  if (!errs.empty()) {
    // Each failure goes to standard error, and the returned error carries just their number.
    for (const HostErr& e : errs) vorn::StdErr() << e->Message() << "\n";
    return errorf(std::to_string(errs.size()) + " invalid examples");
  }
  vorn::StdOut() << "ok — " << Examples().size() << " training examples valid\n";
  return nullptr;
}

}  // namespace vorn::llmpack
