// The `crypto` package: digests, HMACs, a constant-time comparison, secure random hex
// and bytes, file digests streamed in fixed pieces, base64, random UUIDs, and key
// derivation with Argon2id and PBKDF2.
#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/files/codec.h"
#include "stdlib/files/fs_util.h"
#include "stdlib/files/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr char kKind[] = "crypto";

Outcome fail(const std::string& msg) { return errRes(msg, kKind); }

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a char above 0x7f must become
  // unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digest of a known name ("md5", "sha1", "sha256", "sha512"), else null.
const EVP_MD* digestNamed(const std::string& name) {
  if (name == "md5") return EVP_md5();
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

// The buffer fits the largest digest OpenSSL has, and n receives the length this one wrote, so
// only those bytes are encoded.
std::string hexHash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return codec::hexEncode(std::string_view(reinterpret_cast<char*>(out), n));
}

// Registers one digest under a name. The lambda keeps the function pointer and asks for the
// algorithm on each call.
void digestMember(const Value& p, const char* name, const EVP_MD* (*md)()) {
  set(p, name, [md](Args a) -> Outcome {
    // A missing argument gives an empty string, while an empty text gives a real digest.
    if (a.empty()) return runtime::Str("");
    return runtime::Str(hexHash(md(), a[0].String()));
  }, 1);
}

// name and usage are captured as pointers, not copied, so they must outlive the package; the
// callers pass string literals.
void hmacMember(const Value& p, const char* name, const char* usage, const EVP_MD* (*md)()) {
  set(p, name, [md, name, usage](Args a) -> Outcome {
    if (a.size() < 2) return fail(usage);
    std::string key = a[0].String();
    std::string msg = a[1].String();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
             msg.size(), out, &n) == nullptr) {
      return fail(std::string(name) + ": HMAC failed");
    }
    return runtime::Str(codec::hexEncode(std::string_view(reinterpret_cast<char*>(out), n)));
  }, 2);
}

// Length-dependent only: every byte pair is looked at, whatever differs first.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths are answered at once, so the time taken can reveal the length but not where
  // the contents differ.
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A differing pair leaves at least one bit set, and OR never clears it, so acc ends at 0 only
    // when the texts match.
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

// The count argument when it converts and lies in [1, max]; `def` otherwise.
int64_t countArg(Args a, size_t i, int64_t max, int64_t def) {
  int64_t n = 0;
  // Out of range falls back to the default instead of the nearest limit: random_hex(2000) uses 16
  // bytes, not 1023.
  if (i < a.size() && runtime::AsInt(a[i], &n, nullptr) && n >= 1 && n <= max) return n;
  return def;
}

// An optional cost parameter: `def` when missing, not convertible or below 1.
int64_t costArg(Args a, size_t i, int64_t def) {
  int64_t n = 0;
  // There is no upper limit here, so callers must check the result before narrowing it. A 0 or
  // negative value counts as absent and takes the default.
  if (i < a.size() && runtime::AsInt(a[i], &n, nullptr) && n >= 1) return n;
  return def;
}

Outcome fileHash(Args a) {
  if (a.empty()) return fail("crypto.file_hash(path, algo?)");
  std::string algo = a.size() > 1 ? a[1].String() : "";
  // An empty name counts as not given and means SHA-256. Others are lowercased, so "SHA512" is
  // accepted.
  algo = algo.empty() ? "sha256" : lower(algo);
  const EVP_MD* md = digestNamed(algo);
  // Settled before the file is opened, so an unknown name leaves no descriptor to close.
  if (md == nullptr) return fail("crypto.file_hash: algo md5|sha1|sha256|sha512");
  std::string path = a[0].String();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fsutil::pathError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Freed on each return path by the pointer, unlike fd, which the code closes by hand on both the
  // failure and the success path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  // One fixed buffer, whatever the file's size.
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is made.
      int e = errno;
      ::close(fd);
      return fail(fsutil::pathError("read", path, e));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed; the rest of the buffer may be left from an earlier,
    // longer read.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return runtime::Ok(runtime::Str(codec::hexEncode(std::string_view(reinterpret_cast<char*>(out), len))));
}

Outcome argon2idMember(Args a) {
  if (a.size() < 2) return fail("crypto.argon2id(password, salt, time?, memory?, threads?, keyLen?)");
  std::string password = a[0].String();
  std::string salt = a[1].String();
  // The defaults are one pass, 65536 KiB (64 MiB), four threads and a 32-byte key.
  int64_t time = costArg(a, 2, 1);
  int64_t memory = costArg(a, 3, 65536);
  int64_t threads = costArg(a, 4, 4);
  int64_t keyLen = costArg(a, 5, 32);
  // costArg has already ruled out values below 1, so time and threads need only their upper limits
  // tested. Memory and key length have higher minimums and test both ends: a memory of 4096 is an
  // error, while 0 takes the default.
  if (time > 10) return fail("crypto.argon2id: time must be 1-10");
  if (memory < 8192 || memory > 262144) return fail("crypto.argon2id: memory must be 8192-262144 KiB (8-256 MiB)");
  if (threads > 16) return fail("crypto.argon2id: threads must be 1-16");
  if (keyLen < 16 || keyLen > 64) return fail("crypto.argon2id: keyLen must be 16-64");
  std::string key(static_cast<size_t>(keyLen), '\0');
  // The checks above make the casts to uint32_t lossless. Limits not tested here, such as the
  // library's minimum salt length of 8 bytes, come back as rc and are reported in its own words.
  int rc = argon2id_hash_raw(static_cast<uint32_t>(time), static_cast<uint32_t>(memory),
                             static_cast<uint32_t>(threads), password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail(std::string("crypto.argon2id: ") + argon2_error_message(rc));
  // The key is returned as hexadecimal, so the default 32 bytes appear as 64 characters.
  return runtime::Str(codec::hexEncode(key));
}

Outcome pbkdf2Member(Args a) {
  if (a.size() < 2) return fail("crypto.pbkdf2(password, salt, iterations?, keyLen?, algo?)");
  std::string password = a[0].String();
  std::string salt = a[1].String();
  int64_t iterations = costArg(a, 2, 100000);
  int64_t keyLen = costArg(a, 3, 32);
  std::string algo = a.size() > 4 ? lower(a[4].String()) : "";
  // When algo is not given the name is empty and the choice falls through to SHA-256.
  const EVP_MD* md = algo == "sha1" ? EVP_sha1() : algo == "sha512" ? EVP_sha512() : EVP_sha256();
  // Also keeps the narrowing to int below lossless. 5000 iterations is refused, while 0 has
  // already become the default of 100000.
  if (iterations < 10000 || iterations > 10000000) return fail("crypto.pbkdf2: iterations must be 10000-10000000");
  if (keyLen < 16 || keyLen > 64) return fail("crypto.pbkdf2: keyLen must be 16-64");
  // Sized in advance because the derivation writes exactly keyLen bytes into it.
  std::string key(static_cast<size_t>(keyLen), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md, static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return fail("crypto.pbkdf2: key derivation failed");
  }
  return runtime::Str(codec::hexEncode(key));
}

}  // namespace

Value packageCrypto() {
  Value p = pkg();
  digestMember(p, "md5", EVP_md5);
  digestMember(p, "sha1", EVP_sha1);
  digestMember(p, "sha256", EVP_sha256);
  digestMember(p, "sha512", EVP_sha512);
  set(p, "b64_encode", [](Args a) -> Outcome {
    if (a.empty()) return runtime::Str("");
    return runtime::Str(codec::base64Encode(a[0].String(), codec::B64Alphabet::kStd));
  }, 1);
  set(p, "b64_decode", [](Args a) -> Outcome {
    if (a.empty()) return fail("crypto.b64_decode(s)");
    std::string out;
    std::string err;
    // Only the padded form is accepted, without the second attempt base64.decode makes: "TQ=="
    // gives "M" and "TQ" is an error.
    if (!codec::base64Decode(a[0].String(), codec::B64Alphabet::kStd, true, &out, &err)) return fail(err);
    return runtime::Ok(runtime::Str(out));
  }, 1);
  set(p, "uuid", [](Args) -> Outcome {
    unsigned char b[16];
    std::string err;
    if (!secureRandom(b, sizeof b, &err)) {
      return Outcome(runtime::MakeError("crypto.uuid: secure random source unavailable: " + err));
    }
    // The high half of byte 6 becomes 4, the version of a random UUID, so 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF. The other
    // 122 bits stay random.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex = codec::hexEncode(std::string_view(reinterpret_cast<char*>(b), 16));
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    return runtime::Str(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                        hex.substr(16, 4) + "-" + hex.substr(20));
  }, 0);
  set(p, "random_hex", [](Args a) -> Outcome {
    // The argument counts bytes, not digits: the default of 16 gives 32 characters and the maximum
    // of 1023 gives 2046.
    std::string bytes(static_cast<size_t>(countArg(a, 0, 1023, 16)), '\0');
    std::string err;
    if (!secureRandom(bytes.data(), bytes.size(), &err)) return fail(err);
    return runtime::Str(codec::hexEncode(bytes));
  }, 1);
  hmacMember(p, "hmac_sha256", "crypto.hmac_sha256(key, msg)", EVP_sha256);
  hmacMember(p, "hmac_sha512", "crypto.hmac_sha512(key, msg)", EVP_sha512);
  set(p, "hash", [](Args a) -> Outcome {
    if (a.size() < 2) return fail("crypto.hash(algo, s)");
    // Lowercased because digestNamed matches exact lowercase names. Unlike file_hash, an empty
    // name is an error here.
    const EVP_MD* md = digestNamed(lower(a[0].String()));
    if (md == nullptr) return fail("crypto.hash: algo md5|sha1|sha256|sha512");
    return runtime::Str(hexHash(md, a[1].String()));
  }, 2);
  set(p, "equal", [](Args a) -> Outcome {
    // Too few arguments compare as unequal instead of failing, so a caller testing the result does
    // not take the mistake for a match.
    if (a.size() < 2) return runtime::Bool(false);
    return runtime::Bool(constantTimeEqual(a[0].String(), a[1].String()));
  }, 2);
  set(p, "random_bytes", [](Args a) -> Outcome {
    // Up to 1 MiB; a missing or out-of-range count gives 32 bytes. They are returned raw, so the
    // string may hold NUL bytes and need not be valid UTF-8.
    std::string bytes(static_cast<size_t>(countArg(a, 0, 1048576, 32)), '\0');
    std::string err;
    if (!secureRandom(bytes.data(), bytes.size(), &err)) return fail(err);
    return runtime::Ok(runtime::Str(bytes));
  }, 1);
  set(p, "file_hash", fileHash, 2);
  set(p, "argon2id", argon2idMember, 2);
  set(p, "pbkdf2", pbkdf2Member, 2);
  return p;
}

}  // namespace vorn::stdlib
