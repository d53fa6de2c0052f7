// Signing keys, the trust store and the registry client's choices, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkgman/registry.h"

namespace vorn::pkgman {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Points HOME at a fresh temporary directory for each test, so key files and trust.json land there
// and no test sees another's state.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn_regunit_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    // Copied now, because the setenv below may invalidate the pointer that getenv returned.
    oldHome_ = old == nullptr ? "" : old;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("VORN_REQUIRE_TRUST");
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_;
  std::string oldHome_;
};

TEST(KeyNames, Rule) {
  // An empty err means the name is accepted. The messages also fix the order of the checks: "..a"
  // starts with a dot but must get the path message, so '..' is looked for before the first
  // character is judged.
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {"My Key 2", ""},
      {"", "key name required"},
      {"a/b", "key name must not contain path separators or '..'"},
      {"a\\b", "key name must not contain path separators or '..'"},
      {"a..b", "key name must not contain path separators or '..'"},
      {"..a", "key name must not contain path separators or '..'"},
      {"-a", "key name must not start with '-' or '.'"},
      {".a", "key name must not start with '-' or '.'"},
      {"a\nb", "key name contains illegal characters"},
      {std::string("a\0b", 3), "key name contains illegal characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(validateKeyName(c.name), c.err) << c.name;
}

TEST_F(RegistryTest, KeysSignAndVerify) {
  KeyPair kp;
  ASSERT_EQ(GenerateKey(&kp), "");
  ASSERT_EQ(kp.PublicKey.size(), 32u);
  ASSERT_EQ(kp.PrivateKey.size(), 64u);
  ASSERT_EQ(SaveKey("k", kp, false), "");
  EXPECT_THAT(SaveKey("k", kp, false), HasSubstr("already exists"));
  std::string sig;
  ASSERT_EQ(Sign(kp, "data", &sig), "");
  std::string again;
  ASSERT_EQ(Sign(kp, "data", &again), "");
  EXPECT_EQ(sig, again);
  EXPECT_EQ(sig.size(), 128u);
  const std::string pub = HexEncode(kp.PublicKey);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(Verify(upper(pub), "data", upper(sig)), "");
  EXPECT_EQ(Verify(pub, "datA", sig), "signature verification failed");
  // Dropping two hex digits leaves 31 whole bytes, so decoding succeeds and the length check must
  // catch it. A shortened signature just gets the general failure.
  EXPECT_EQ(Verify(pub.substr(2), "data", sig), "invalid public key length");
  EXPECT_EQ(Verify(pub, "data", sig.substr(2)), "signature verification failed");
  EXPECT_THAT(Verify("zz", "data", sig), HasSubstr("bad public key: "));
  EXPECT_THAT(Verify(pub, "data", "zz"), HasSubstr("bad signature: "));

  // A public-only key file loads, cannot sign, and exports in lower case.
  std::ofstream(home_ + "/.vorn/keys/pub.json")
      << R"({"name": "pub", "public": ")" + upper(pub) + R"("})";
  KeyPair po;
  ASSERT_EQ(LoadKey("pub", &po), "");
  EXPECT_EQ(Sign(po, "x", &sig), "no private key (public-only key)");
  KeyFile kf;
  ASSERT_EQ(ExportPublicKey("pub", &kf), "");
  EXPECT_EQ(kf.PublicHex, pub);
  EXPECT_EQ(LoadKey("nope", &po), "key \"nope\" not found (run: vorn registry keygen nope)");
  // Neither a directory ending in .json nor a file with another extension may be listed as a key.
  fs::create_directories(home_ + "/.vorn/keys/dir.json");
  std::ofstream(home_ + "/.vorn/keys/other.txt") << "x";
  std::vector<std::string> names;
  ASSERT_EQ(ListKeys(&names), "");
  EXPECT_EQ(names, (std::vector<std::string>{"k", "pub"}));
}

TEST_F(RegistryTest, ListKeysWithoutDirectory) {
  // The old entry shows that the output is cleared even when the key directory is missing, which
  // is not an error.
  std::vector<std::string> names{"x"};
  EXPECT_EQ(ListKeys(&names), "");
  EXPECT_TRUE(names.empty());
}

TEST(Namespaces, Rule) {
  // Blanks are trimmed and the name is cut at its first slash, except that a leading slash leaves
  // it whole.
  EXPECT_EQ(PackageNamespace(" acme/util "), "acme");
  EXPECT_EQ(PackageNamespace("a/b/c"), "a");
  EXPECT_EQ(PackageNamespace("plain"), "plain");
  EXPECT_EQ(PackageNamespace("/lead"), "/lead");
  EXPECT_EQ(PackageNamespace("   "), "");
}

TEST_F(RegistryTest, TrustStore) {
  const std::string key(64, 'A');
  const std::string low(64, 'a');
  ASSERT_EQ(TrustKey("acme", "  " + key + " ", ""), "");
  TrustStore ts;
  ASSERT_EQ(LoadTrustStore(&ts), "");
  // The key went in with blanks and capitals; it is stored trimmed and in lower case.
  EXPECT_EQ(ts.Namespaces["acme"].PublicKeys, std::vector<std::string>{low});
  struct stat st {};
  ::stat((home_ + "/.vorn/trust.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Namespaces share the path rule of key names but not the one on the first character: ".dot" is
  // accepted below.
  EXPECT_EQ(TrustKey("a/b", low, ""),
            "invalid namespace: key name must not contain path separators or '..'");
  EXPECT_EQ(TrustKey(".dot", low, ""), "");
  EXPECT_EQ(TrustKey("acme", std::string(62, 'a'), ""), "invalid public key length (want 32 bytes)");
  EXPECT_THAT(TrustKey("acme", std::string(63, 'a') + "g", ""), HasSubstr("bad public key: "));
  EXPECT_EQ(UntrustKey("acme", std::string(64, 'b')), "key not found under namespace \"acme\"");
  EXPECT_EQ(UntrustKey("none", ""), "namespace \"none\" is not in the trust store");
  // The new key comes before the retired one. The store holds 'a'; this adds 'b' and finds no 'c'
  // to drop, which is no error, so two keys remain.
  EXPECT_EQ(RotateTrust("acme", std::string(64, 'b'), std::string(64, 'c')), "");
  ASSERT_EQ(LoadTrustStore(&ts), "");
  EXPECT_EQ(ts.Namespaces["acme"].PublicKeys.size(), 2u);
  EXPECT_EQ(ts.Namespaces["acme"].Note, "rotated");
  // Drops 'a' and leaves 'b'. Rotating 'b' onto itself must then keep it, or the UntrustKey after
  // that would report a missing key.
  EXPECT_EQ(RotateTrust("acme", std::string(64, 'b'), low), "");
  EXPECT_EQ(RotateTrust("acme", std::string(64, 'b'), std::string(64, 'b')), "");
  EXPECT_EQ(UntrustKey("acme", std::string(64, 'b')), "");
  ASSERT_EQ(LoadTrustStore(&ts), "");
  // Removing the last key removes the namespace. The check uses count because operator[] would
  // create the entry.
  EXPECT_EQ(ts.Namespaces.count("acme"), 0u);

  RegistryPackage p;
  p.Name = "other";
  p.Version = "1.0.0";
  EXPECT_EQ(CheckPackageTrust(p), "");
  // The value "yes" does not turn enforcement on, while "1" does.
  setenv("VORN_REQUIRE_TRUST", "yes", 1);
  EXPECT_EQ(CheckPackageTrust(p), "");
  setenv("VORN_REQUIRE_TRUST", "1", 1);
  EXPECT_EQ(CheckPackageTrust(p), "package other@1.0.0: namespace \"other\" is not trusted (run: "
                                  "vorn registry trust other <pubkey>)");
  // The environment belongs to the whole process and TearDown restores just HOME.
  unsetenv("VORN_REQUIRE_TRUST");
}

TEST(RegistryChoice, VersionsAndSearch) {
  RegistryIndex idx;
  auto add = [&idx](const std::string& n, const std::string& v, const std::string& s) {
    RegistryPackage p;
    p.Name = n;
    p.Version = v;
    p.Summary = s;
    idx.Packages.push_back(p);
  };
  add("lib", "1.9.0", "Fast thing");
  add("lib", "1.10.0", "");
  add("lib", "1.0.0-beta", "beta");
  add("lib", "1.0.0", "final");
  add("other", "2.0.0", "");
  RegistryPackage got;
  // An empty constraint admits every version and the highest wins. Parts compare as numbers, so
  // 1.10.0 beats 1.9.0, which a plain string comparison would get wrong.
  ASSERT_EQ(FindRegistryPackage(idx, " lib ", "", &got), "");
  EXPECT_EQ(got.Version, "1.10.0");
  ASSERT_EQ(FindRegistryPackage(idx, "lib", "~1.9.0", &got), "");
  EXPECT_EQ(got.Version, "1.9.0");
  // 1.0.0-beta and 1.0.0 compare equal: the earlier record wins.
  RegistryIndex pair;
  pair.Packages = {idx.Packages[2], idx.Packages[3]};
  ASSERT_EQ(FindRegistryPackage(pair, "lib", "", &got), "");
  EXPECT_EQ(got.Version, "1.0.0-beta");
  EXPECT_EQ(FindRegistryPackage(idx, "lib", "^3.0.0", &got),
            "package \"lib\" not found in registry");
  EXPECT_EQ(FindRegistryPackage(idx, "Lib", "", &got), "package \"Lib\" not found in registry");
  // Search ignores case, unlike the exact lookup above, and here matches the summary "Fast thing".
  // An empty query returns all five records, one for each version.
  EXPECT_EQ(SearchRegistry(idx, "FAST").size(), 1u);
  EXPECT_EQ(SearchRegistry(idx, "").size(), 5u);
  EXPECT_TRUE(VersionGreater("1.10.0", "1.9.0"));
  EXPECT_FALSE(VersionGreater("1.0.0", "1.0.0-beta"));
  EXPECT_FALSE(VersionGreater("junk", "0.0.0"));

  RegistryPackage rec;
  rec.ArchiveURL = "https://x/a.tar.gz";
  EXPECT_EQ(ResolveArchiveURL("http://r", rec), "https://x/a.tar.gz");
  // A path holding ".." is not joined to the base; the result is a fixed URL ending in /invalid.
  rec.ArchiveURL = "/v1/../x";
  EXPECT_EQ(ResolveArchiveURL("http://r", rec), "http://r/invalid");
  rec.ArchiveURL = "/v1/packages/a.tar.gz";
  EXPECT_EQ(ResolveArchiveURL("http://r", rec), "http://r/v1/packages/a.tar.gz");
}

TEST(Upgrade, ParseVer) {
  using V = std::array<int64_t, 3>;
  EXPECT_EQ(parseVer("v1.2.3"), (V{1, 2, 3}));
  // Missing parts count as zero, parts after the third are dropped, and a pre-release suffix does
  // not change the numbers.
  EXPECT_EQ(parseVer("1.2"), (V{1, 2, 0}));
  EXPECT_EQ(parseVer("1.2.3-beta.1"), (V{1, 2, 3}));
  EXPECT_EQ(parseVer("1.2.3.4"), (V{1, 2, 3}));
  EXPECT_EQ(parseVer("2.0rc1"), (V{2, 0, 0}));
  EXPECT_EQ(parseVer(""), (V{0, 0, 0}));
  EXPECT_EQ(compareVersionStrings("1.10.0", "1.9.0"), 1);
  EXPECT_EQ(compareVersionStrings("1.2.3-beta", "1.2.3"), 0);
  EXPECT_EQ(compareVersionStrings("", "0.0.1"), -1);
}

TEST(Server, ReservedNames) {
  EXPECT_TRUE(IsPackageReserved("print"));
  EXPECT_TRUE(IsPackageReserved("netutil"));
  // The match is case-sensitive, so "Print" stays free although "print" is reserved.
  EXPECT_FALSE(IsPackageReserved("Print"));
  EXPECT_FALSE(IsPackageReserved("greet"));
}

}  // namespace
}  // namespace vorn::pkgman
