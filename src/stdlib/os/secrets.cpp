// The `secrets` package: credentials read from the environment as sealed Secret
// records, their explicit unwrapping, random tokens and a constant-time comparison.
#include <cstdint>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/common/secrets.h"
#include "stdlib/os/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Env;
using runtime::Outcome;
using runtime::Value;

namespace {

// The variable's text when it is set and not empty.
bool presentVar(const Env* env, const Value& name, std::string* out) {
  return getenv(env, name.String(), out) && !out->empty();
}

// The byte count of a token: 1 to 1024, anything else 32.
size_t tokenSize(Args args) {
  if (args.empty()) return 32;
  int64_t n = 0;
  std::string err;
  if (!runtime::AsInt(args[0], &n, &err) || n < 1 || n > 1024) return 32;
  return static_cast<size_t>(n);
}

std::string base64URL(const std::vector<unsigned char>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t w = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(w >> s) & 63]);
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    uint32_t w = uint32_t{b[i]} << 16;
    if (rest == 2) w |= uint32_t{b[i + 1]} << 8;
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(w >> 6) & 63]);
  }
  return out;
}

Outcome token(Args args, bool hex) {
  std::vector<unsigned char> bytes(tokenSize(args));
  std::string err;
  if (!secureRandom(bytes.data(), bytes.size(), &err)) return errRes(err, "secrets");
  if (!hex) return runtime::Str(base64URL(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return runtime::Str(out);
}

// Equal-length texts are compared over their whole length, so the time taken does not
// tell where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace

Value packageSecrets(Env* env) {
  Value m = pkg();
  set(
      m, "require",
      [env](Args args) -> Outcome {
        if (args.empty()) return errRes("secrets.require needs a name", "secrets");
        std::string text;
        if (!presentVar(env, args[0], &text)) {
          return errRes("missing secret " + args[0].String(), "secrets");
        }
        return runtime::Ok(makeSecret(text));
      },
      1);
  set(
      m, "get",
      [env](Args args) -> Outcome {
        std::string text;
        if (args.empty() || !presentVar(env, args[0], &text)) return Value();
        return makeSecret(text);
      },
      1);
  set(
      m, "from",
      [](Args args) -> Outcome {
        if (args.empty()) return Value();
        // A Secret keeps its credential, not its display form.
        return makeSecret(SecretString(args[0]));
      },
      1);
  set(
      m, "unwrap",
      [](Args args) -> Outcome {
        return runtime::Str(args.empty() ? std::string() : SecretString(args[0]));
      },
      1);
  set(m, "token_hex", [](Args args) { return token(args, true); }, 1);
  set(m, "token_urlsafe", [](Args args) { return token(args, false); }, 1);
  set(
      m, "compare",
      [](Args args) -> Outcome {
        if (args.size() < 2) return runtime::Bool(false);
        return runtime::Bool(constantTimeEqual(SecretString(args[0]), SecretString(args[1])));
      },
      2);
  return m;
}

}  // namespace vorn::stdlib
