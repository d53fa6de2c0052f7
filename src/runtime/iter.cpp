#include "runtime/iter.h"

#include <algorithm>

namespace vorn::runtime {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // Length and the allowed range of the second byte, which rules out overlong forms,
  // surrogates and code points past U+10FFFF.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *cp = kReplacementChar;
    return 1;
  }
  if (s.size() - i < len) {
    *cp = kReplacementChar;
    return 1;
  }
  unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) {
    *cp = kReplacementChar;
    return 1;
  }
  c = (c << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; k++) {
    unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) {
      *cp = kReplacementChar;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return len;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  char32_t cp;
  for (size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeUtf8(s, i, &cp);
    }
  }
  return n;
}

SliceIter::~SliceIter() {
  // The items before the count were all moved out.
  for (size_t k = std::min(i_.load(std::memory_order_relaxed), items_.size()); k < items_.size();
       ++k) {
    items_[k].ReleaseStr();
  }
}

bool SliceIter::Next(Value* out) {
  // Past the end nobody counts on, so the count stays near the size.
  if (i_.load(std::memory_order_relaxed) >= items_.size()) return false;
  // Each position goes to exactly one caller, however many threads share the iterator,
  // so its item is moved out rather than copied: the caller holds the only reference
  // the iterator had, and the item is freed as soon as the caller is done with it.
  const size_t k = i_.fetch_add(1, std::memory_order_relaxed);
  if (k >= items_.size()) return false;
  *out = std::move(items_[k]);
  return true;
}

void ValueQueue::Push(Value v) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    q_.push_back(std::move(v));
  }
  cv_.notify_one();
}

void ValueQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ValueQueue::Pop(Value* out) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return !q_.empty() || closed_; });
  if (q_.empty()) return false;
  *out = std::move(q_.front());
  q_.pop_front();
  return true;
}

namespace {

// The one-character strs of ASCII, made once: walking text by characters then
// allocates nothing for ASCII. Never freed, since loops may run during process exit.
const Value* AsciiChars() {
  static const Value* table = [] {
    auto* t = new Value[128];
    for (int c = 0; c < 128; c++) {
      char ch = static_cast<char>(c);
      t[c] = Str(std::string_view(&ch, 1));
    }
    return t;
  }();
  return table;
}

// One str per character; an invalid byte becomes U+FFFD, valid text keeps its bytes.
std::vector<Value> Characters(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const Value* ascii = AsciiChars();
  std::vector<Value> out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii[b]);
      i++;
      continue;
    }
    size_t n = DecodeUtf8(s, i, &cp);
    bool bad = n == 1 && cp == kReplacementChar;
    out.push_back(Str(bad ? kReplacement : s.substr(i, n)));
    i += n;
  }
  return out;
}

}  // namespace

bool AsIter(const Value& v, Ref<IterObj>* out, std::string* err) {
  switch (v.kind()) {
    case Kind::Str:
      *out = MakeRef<SliceIter>(Characters(v.S()));
      return true;
    case Kind::List:
      *out = MakeRef<SliceIter>(v.AsList()->Snapshot());
      return true;
    case Kind::Map:
      *out = MakeRef<SliceIter>(v.AsMap()->Keys());
      return true;
    case Kind::Iter: {
      IterObj* it = v.Obj() == nullptr ? nullptr : v.Obj()->AsIterator();
      if (it == nullptr) {
        *err = "invalid iterator";
        return false;
      }
      *out = Ref<IterObj>(it);
      return true;
    }
    default:
      *err = std::string("cannot iterate ") + v.KindName();
      return false;
  }
}

}  // namespace vorn::runtime
