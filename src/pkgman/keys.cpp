// Ed25519 signing keys in ~/.vorn/keys and the trust store ~/.vorn/trust.json.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "diag/diag.h"
#include "pkgman/internal.h"
#include "pkgman/pkgman.h"
#include "pkgman/registry.h"
#include "runtime/quote.h"
#include "stdlib/files/codec.h"

namespace vorn::pkgman {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Returns an error text, with the empty string meaning success, which is the convention callers
// test with `!err.empty()`. An empty $HOME counts as unset, because joining it with "/.vorn/keys"
// would give a path at the file system root. `*out` is written only on success.
std::string homeDir(std::string* out) {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return "cannot determine home directory: $HOME is not defined";
  *out = h;
  return "";
}

// Creates `dir` and its parents owner-only and tightens an existing one.
std::string makePrivateDir(const std::string& dir) {
  std::error_code ec;
  // An existing directory is not an error here. The mode of a new directory depends on the umask,
  // so the chmod below is what fixes it at 0700 in both cases.
  fs::create_directories(dir, ec);
  if (ec) return "mkdir " + dir + ": " + ec.message();
  if (::chmod(dir.c_str(), 0700) != 0) return "chmod " + dir + ": " + errnoText(errno);
  return "";
}

}  // namespace

// Formats the current time in UTC, hence gmtime_r and the literal "Z". With a four-digit year the
// text is 20 characters plus the terminator, which fits the 32-byte buffer.
std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string HexEncode(std::string_view bytes) { return stdlib::codec::hexEncode(bytes); }

// Turns the codec's bool-plus-message result into this code's convention, where an empty string
// means success.
std::string HexDecode(std::string_view text, std::string* out) {
  std::string err;
  return stdlib::codec::hexDecode(text, out, &err) ? "" : err;
}

// A key name becomes a file name inside the keys directory, so anything that could lead to another
// directory is refused. SaveKey and LoadKey both call this before they build a path. The ".." test
// matches anywhere, so "a..b" is refused too.
std::string validateKeyName(std::string_view name) {
  if (name.empty()) return "key name required";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return "key name must not contain path separators or '..'";
  }
  // Indexing name[0] relies on the empty check at the top.
  if (name[0] == '-' || name[0] == '.') return "key name must not start with '-' or '.'";
  // The length 3 is given explicitly because the set starts with a NUL byte; without it the view
  // would end there and be empty.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return "key name contains illegal characters";
  }
  return "";
}

std::string keysDir(std::string* out) {
  std::string home;
  if (std::string err = homeDir(&home); !err.empty()) return err;
  *out = home + "/.vorn/keys";
  return "";
}

// Draws a random 32-byte seed, lets OpenSSL derive the public key from it, and fills `kp` with raw
// bytes, not hex. PublicKey gets 32 bytes and PrivateKey 64. `kp` is left untouched on each error
// return.
std::string GenerateKey(KeyPair* kp) {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return "random source failed";
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed),
               EVP_PKEY_free);
  // OpenSSL holds its own copy of the seed by now. Wiping before the null check clears the stack
  // buffer on the failure path as well.
  OPENSSL_cleanse(seed, sizeof seed);
  if (!key) return "ed25519 key generation failed";
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) return "ed25519 public key failed";
  unsigned char priv[32];
  size_t plen = sizeof priv;
  EVP_PKEY_get_raw_private_key(key.get(), priv, &plen);
  kp->PublicKey.assign(reinterpret_cast<char*>(pub), 32);
  kp->PrivateKey.assign(reinterpret_cast<char*>(priv), 32);
  // The stored secret is the 32-byte seed followed by the 32-byte public key. Sign insists on
  // these 64 bytes and feeds only the first half back to OpenSSL, so the order matters.
  kp->PrivateKey += kp->PublicKey;
  OPENSSL_cleanse(priv, sizeof priv);
  return "";
}

// Writes one JSON file per key, with both halves in hex. The name is checked before it takes part
// in a path, and the directory is made private before the secret is written into it.
std::string SaveKey(const std::string& name, const KeyPair& kp, bool replace) {
  if (std::string err = validateKeyName(name); !err.empty()) return err;
  std::string dir;
  if (std::string err = keysDir(&dir); !err.empty()) return err;
  if (std::string err = makePrivateDir(dir); !err.empty()) return err;
  const std::string path = dir + "/" + name + ".json";
  // symlink_status looks at the link itself, so a dangling symlink also counts as an existing key
  // and is not replaced without `replace`.
  if (!replace && fs::exists(fs::symlink_status(path))) {
    return "key " + runtime::QuoteString(name) + " already exists at " + path +
           " (use --force to replace it)";
  }
  ojson j;
  j["name"] = name;
  j["public"] = HexEncode(kp.PublicKey);
  // A public-only key has no "secret" member. LoadKey reads that back as an empty PrivateKey,
  // which Sign then refuses.
  if (!kp.PrivateKey.empty()) j["secret"] = HexEncode(kp.PrivateKey);
  return WriteFileAtomic(path, j.dump(2) + "\n", 0600);
}

// Reads a key file back into raw bytes. Lengths are not checked here: Sign checks the private
// key's size, and decodePubHex or Verify checks a public key's.
std::string LoadKey(const std::string& name, KeyPair* kp) {
  if (std::string err = validateKeyName(name); !err.empty()) return err;
  std::string dir;
  if (std::string err = keysDir(&dir); !err.empty()) return err;
  std::string text;
  if (!readFileText(dir + "/" + name + ".json", &text).empty()) {
    return "key " + runtime::QuoteString(name) + " not found (run: vorn registry keygen " + name + ")";
  }
  // The `false` argument turns off parse exceptions; bad input comes back as a discarded value,
  // which the next line tests.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "invalid JSON in key file " + name + ".json";
  std::string pub = j.value("public", "");
  std::string sec = j.value("secret", "");
  if (std::string err = HexDecode(pub, &kp->PublicKey); !err.empty()) {
    return "bad public key hex: " + err;
  }
  // Cleared so that a reused KeyPair cannot keep an earlier secret when this file holds only a
  // public key.
  kp->PrivateKey.clear();
  if (!sec.empty()) {
    if (std::string err = HexDecode(sec, &kp->PrivateKey); !err.empty()) {
      return "bad secret key hex: " + err;
    }
  }
  return "";
}

// Goes through LoadKey, so the hex is decoded and encoded again and a malformed key file fails
// here. Only the name and public half reach `out`.
std::string ExportPublicKey(const std::string& name, KeyFile* out) {
  KeyPair kp;
  if (std::string err = LoadKey(name, &kp); !err.empty()) return err;
  out->Name = name;
  out->PublicHex = HexEncode(kp.PublicKey);
  return "";
}

std::string ListKeys(std::vector<std::string>* names) {
  std::string dir;
  if (std::string err = keysDir(&dir); !err.empty()) return err;
  names->clear();
  std::error_code ec;
  // No keys directory simply means no keys yet, so the result is an empty list and not an error.
  if (!fs::exists(dir, ec)) return "";
  std::vector<std::string> entries;
  if (std::string err = sortedNames(dir, &entries); !err.empty()) return err;
  for (const std::string& e : entries) {
    // Temporary files from WriteFileAtomic end in a dash and six generated characters, so the
    // suffix test passes over any that are left behind.
    if (!endsWith(e, ".json") || fs::is_directory(dir + "/" + e, ec)) continue;
    // Drops the five characters of ".json": "ci.json" has 7 characters, keeps 2 and gives "ci".
    // The names come out sorted because sortedNames sorted the entries.
    names->push_back(e.substr(0, e.size() - 5));
  }
  return "";
}

// Signs `data` with the first 32 bytes of the private key, the seed, and returns the 64-byte
// signature as 128 hex digits. `*sigHex` is set only on success.
std::string Sign(const KeyPair& kp, std::string_view data, std::string* sigHex) {
  if (kp.PrivateKey.empty()) return "no private key (public-only key)";
  if (kp.PrivateKey.size() != 64) return "invalid secret key length (want 64 bytes)";
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
                  EVP_PKEY_ED25519, nullptr,
                  reinterpret_cast<const unsigned char*>(kp.PrivateKey.data()), 32),
              EVP_PKEY_free);
  MdPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !md) return "ed25519 signing failed";
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so the digest argument has to be null, and OpenSSL offers only the
  // one-shot EVP_DigestSign for it, not the update and final calls. The whole message must
  // therefore be in memory.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return "ed25519 signing failed";
  }
  *sigHex = HexEncode(std::string_view(reinterpret_cast<char*>(sig), len));
  return "";
}

// Checks the signature against the key it is given and says nothing about whether that key is
// trusted; CheckPackageTrust decides that separately. Malformed hex and a wrong key length get
// their own messages.
std::string Verify(std::string_view pubHex, std::string_view data, std::string_view sigHex) {
  std::string pub;
  std::string sig;
  if (std::string err = HexDecode(pubHex, &pub); !err.empty()) return "bad public key: " + err;
  if (std::string err = HexDecode(sigHex, &sig); !err.empty()) return "bad signature: " + err;
  if (pub.size() != 32) return "invalid public key length";
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(pub.data()), 32),
              EVP_PKEY_free);
  MdPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The order matters: the key and context must exist before they are used, and the signature
  // length is settled before any verification call. All of these cases share one message.
  if (!key || !md || sig.size() != 64 ||
      EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return "signature verification failed";
  }
  return "";
}

// ---- Trust store ---------------------------------------------------------------------------

std::string PackageNamespace(std::string_view pkgName) {
  // "acme/json" gives "acme", while "json" has no slash and is its own namespace. A leading slash
  // does not split the name, since that would leave an empty namespace.
  std::string name = trim(pkgName);
  size_t slash = name.find('/');
  if (slash != std::string::npos && slash > 0) return name.substr(0, slash);
  return name;
}

// Accepts exactly 32 bytes, that is 64 hex digits, and leaves the raw bytes in `key`.
std::string decodePubHex(std::string_view pubHex, std::string* key) {
  if (std::string err = HexDecode(pubHex, key); !err.empty()) return "bad public key: " + err;
  if (key->size() != 32) return "invalid public key length (want 32 bytes)";
  return "";
}

std::string trustPath(std::string* out) {
  std::string home;
  if (std::string err = homeDir(&home); !err.empty()) return err;
  *out = home + "/.vorn/trust.json";
  return "";
}

// Resets `ts` first, so a missing file yields an empty store and success. Keys are kept exactly as
// spelled in the file, without decoding or changing case, which is why later comparisons fold
// case.
std::string LoadTrustStore(TrustStore* ts) {
  *ts = TrustStore{};
  std::string path;
  if (std::string err = trustPath(&path); !err.empty()) return err;
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  std::string text;
  if (std::string err = readFileText(path, &text); !err.empty()) return err;
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "trust.json: invalid JSON";
  ts->RequireTrust = j.value("require_trust", false);
  if (j.contains("namespaces") && j["namespaces"].is_object()) {
    for (const auto& [ns, e] : j["namespaces"].items()) {
      NamespaceTrust nt;
      if (e.contains("public_keys") && e["public_keys"].is_array()) {
        for (const auto& k : e["public_keys"]) {
          // Items that are not strings are skipped without an error, so a later save drops them
          // from the file.
          if (k.is_string()) nt.PublicKeys.push_back(k.get<std::string>());
        }
      }
      nt.Note = e.value("note", "");
      nt.Updated = e.value("updated", "");
      ts->Namespaces[ns] = std::move(nt);
    }
  }
  return "";
}

// Rewrites the whole file from `ts`. Members that TrustStore does not model are not carried over
// from the old file. The parent made private here is ~/.vorn itself.
std::string SaveTrustStore(const TrustStore& ts) {
  std::string path;
  if (std::string err = trustPath(&path); !err.empty()) return err;
  if (std::string err = makePrivateDir(fs::path(path).parent_path().string()); !err.empty()) {
    return err;
  }
  ojson j;
  j["namespaces"] = ojson::object();
  for (const auto& [ns, nt] : ts.Namespaces) {
    ojson e;
    e["public_keys"] = nt.PublicKeys;
    if (!nt.Note.empty()) e["note"] = nt.Note;
    if (!nt.Updated.empty()) e["updated"] = nt.Updated;
    j["namespaces"][ns] = std::move(e);
  }
  // Written only when true; LoadTrustStore takes a missing member as false, so the setting
  // survives a round trip.
  if (ts.RequireTrust) j["require_trust"] = true;
  return WriteFileAtomic(path, j.dump(2) + "\n", 0600);
}

namespace {

// Hex digits may be in either case, so "AB" and "ab" must count as the same key.
bool holdsKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return lower(k) == lower(key); });
}

}  // namespace

// Adds a key to a namespace by loading the store, changing the copy and saving it. The key is
// trimmed, lowercased and decoded first, so bad hex or a wrong length is refused before the store
// is read.
std::string TrustKey(std::string_view nsIn, std::string_view pubIn, const std::string& note) {
  const std::string ns = trim(nsIn);
  const std::string pub = lower(trim(pubIn));
  if (ns.empty()) return "namespace required";
  if (std::string err = validateKeyName(ns); !err.empty() && ns.find('/') != std::string::npos) {
    return "invalid namespace: " + err;
  }
  if (pub.empty()) return "public key hex required";
  std::string raw;
  if (std::string err = decodePubHex(pub, &raw); !err.empty()) return err;
  TrustStore ts;
  if (std::string err = LoadTrustStore(&ts); !err.empty()) return err;
  // This creates an empty entry for a new namespace, but only in the local copy; nothing persists
  // until SaveTrustStore runs.
  NamespaceTrust& e = ts.Namespaces[ns];
  if (holdsKey(e.PublicKeys, pub)) {
    // The key is already trusted and there is no note to change, so the file and its timestamp
    // stay as they are.
    if (note.empty()) return "";
    e.Note = note;
  } else {
    e.PublicKeys.push_back(pub);
    if (!note.empty()) e.Note = note;
  }
  e.Updated = NowRFC3339();
  return SaveTrustStore(ts);
}

// With a key, removes that key from the namespace; with an empty key, removes the namespace and
// all its keys.
std::string UntrustKey(std::string_view nsIn, std::string_view pubIn) {
  const std::string ns = trim(nsIn);
  const std::string pub = lower(trim(pubIn));
  TrustStore ts;
  if (std::string err = LoadTrustStore(&ts); !err.empty()) return err;
  auto it = ts.Namespaces.find(ns);
  if (it == ts.Namespaces.end()) {
    return "namespace " + runtime::QuoteString(ns) + " is not in the trust store";
  }
  if (pub.empty()) {
    ts.Namespaces.erase(it);
    return SaveTrustStore(ts);
  }
  std::vector<std::string> kept;
  for (const std::string& k : it->second.PublicKeys) {
    if (lower(k) != pub) kept.push_back(k);
  }
  // Equal sizes mean that nothing matched. Reporting it tells the caller that the key was not
  // there, and the file is not rewritten.
  if (kept.size() == it->second.PublicKeys.size()) {
    return "key not found under namespace " + runtime::QuoteString(ns);
  }
  // An entry without keys would make CheckPackageTrust refuse every package of the namespace.
  // Erasing it returns the namespace to the unlisted state, where the require-trust setting
  // decides.
  if (kept.empty()) {
    ts.Namespaces.erase(it);
  } else {
    it->second.PublicKeys = std::move(kept);
    it->second.Updated = NowRFC3339();
  }
  return SaveTrustStore(ts);
}

std::string TrustKeyFromLocalKey(std::string_view ns, const std::string& keyName) {
  KeyFile kf;
  if (std::string err = ExportPublicKey(keyName, &kf); !err.empty()) return err;
  return TrustKey(ns, kf.PublicHex, "local key " + keyName);
}

// Trusts the new key and saves, then loads the store again and drops the old key. Because of that
// order, a failure between the two saves leaves both keys trusted instead of neither.
std::string RotateTrust(std::string_view nsIn, std::string_view newIn, std::string_view oldIn) {
  const std::string ns = trim(nsIn);
  const std::string newPub = lower(trim(newIn));
  const std::string oldPub = lower(trim(oldIn));
  if (ns.empty() || newPub.empty()) return "namespace and new public key required";
  if (std::string err = TrustKey(ns, newPub, "rotated"); !err.empty()) return err;
  // Without an old key this only adds the new one. When both are the same key, going on would
  // remove the key just added.
  if (oldPub.empty() || oldPub == newPub) return "";
  TrustStore ts;
  if (std::string err = LoadTrustStore(&ts); !err.empty()) return err;
  NamespaceTrust& e = ts.Namespaces[ns];
  std::vector<std::string> kept;
  for (const std::string& k : e.PublicKeys) {
    // An old key that is not in the list is no error here, unlike in UntrustKey; the entry is
    // still marked as rotated and saved.
    if (lower(k) != oldPub) kept.push_back(k);
  }
  if (kept.empty()) return "cannot retire last remaining key for " + runtime::QuoteString(ns);
  e.PublicKeys = std::move(kept);
  e.Note = "rotated";
  e.Updated = NowRFC3339();
  return SaveTrustStore(ts);
}

// Returns an empty string if the package may be used. It compares the package's stated key with
// the trust store and does not check a signature, which is Verify's job.
std::string CheckPackageTrust(const RegistryPackage& pkg) {
  TrustStore ts;
  if (std::string err = LoadTrustStore(&ts); !err.empty()) return err;
  const char* env = std::getenv("VORN_REQUIRE_TRUST");
  // The environment can only switch the requirement on. Just the value "1" counts, and no value
  // overrides a true setting in the store.
  const bool required = ts.RequireTrust || (env != nullptr && std::string_view(env) == "1");
  const std::string ns = PackageNamespace(pkg.Name);
  const std::string id = pkg.Name + "@" + pkg.Version;
  auto it = ts.Namespaces.find(ns);
  if (it == ts.Namespaces.end()) {
    if (!required) return "";
    return "package " + id + ": namespace " + runtime::QuoteString(ns) +
           " is not trusted (run: vorn registry trust " + ns + " <pubkey>)";
  }
  // Once a namespace is listed, its packages need a listed key even if `required` is false. That
  // flag matters only for namespaces the store does not know.
  if (pkg.PublicKey.empty()) {
    return "package " + id + ": unsigned but namespace " + runtime::QuoteString(ns) +
           " requires a trusted key";
  }
  if (holdsKey(it->second.PublicKeys, pkg.PublicKey)) return "";
  return "package " + id + ": signing key is not trusted for namespace " + runtime::QuoteString(ns);
}

}  // namespace vorn::pkgman
