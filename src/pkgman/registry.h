// The package registry: signing keys, the trust store, the registry client and server,
// and the registry commands. Failures are returned as text (empty: success).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::pkgman {

// ---- Signing keys ------------------------------------------------------------------------

struct KeyPair {
  std::string PublicKey;   // 32 raw bytes
  std::string PrivateKey;  // 64 raw bytes (seed, then public key); empty when public-only
};

struct KeyFile {
  std::string Name;
  std::string PublicHex;
};

std::string HexEncode(std::string_view bytes);
std::string HexDecode(std::string_view text, std::string* out);
std::string NowRFC3339();
std::string validateKeyName(std::string_view name);
std::string keysDir(std::string* out);
std::string GenerateKey(KeyPair* kp);
// Refuses to replace an existing key file unless `replace` is set.
std::string SaveKey(const std::string& name, const KeyPair& kp, bool replace);
std::string LoadKey(const std::string& name, KeyPair* kp);
std::string ExportPublicKey(const std::string& name, KeyFile* out);
std::string ListKeys(std::vector<std::string>* names);
std::string Sign(const KeyPair& kp, std::string_view data, std::string* sigHex);
std::string Verify(std::string_view pubHex, std::string_view data, std::string_view sigHex);

// ---- Trust store ------------------------------------------------------------------------

struct NamespaceTrust {
  std::vector<std::string> PublicKeys;
  std::string Note;
  std::string Updated;
};

struct TrustStore {
  std::map<std::string, NamespaceTrust> Namespaces;
  bool RequireTrust = false;
};

struct RegistryPackage {
  std::string Name;
  std::string Version;
  std::string Summary;
  std::string Author;
  std::string License;
  std::string PublicKey;
  std::string Signature;
  std::string ArchiveURL;
  std::string Sum;
  std::vector<std::string> Keywords;
  std::map<std::string, std::string> Deps;
  std::string Published;
  std::vector<std::string> Exports;
  std::string Description;
  std::string Maturity;
};

struct RegistryIndex {
  std::vector<RegistryPackage> Packages;
};

std::string PackageNamespace(std::string_view pkgName);
std::string decodePubHex(std::string_view pubHex, std::string* key);
std::string trustPath(std::string* out);
std::string LoadTrustStore(TrustStore* ts);
std::string SaveTrustStore(const TrustStore& ts);
std::string TrustKey(std::string_view ns, std::string_view pubHex, const std::string& note);
std::string UntrustKey(std::string_view ns, std::string_view pubHex);
std::string TrustKeyFromLocalKey(std::string_view ns, const std::string& keyName);
std::string RotateTrust(std::string_view ns, std::string_view newPub, std::string_view oldPub);
std::string CheckPackageTrust(const RegistryPackage& pkg);

// ---- Registry client ---------------------------------------------------------------------

// The record as JSON (written fields only, in record order) and back.
std::string PackageToJSON(const RegistryPackage& p, int indent);
std::string PackageFromJSON(std::string_view text, RegistryPackage* out);
// The registry used when VORN_REGISTRY is not set (a build setting).
std::string DefaultRegistryURL();
std::string RegistryURL();
std::string FetchIndex(const std::string& registryURL, RegistryIndex* out);
std::vector<RegistryPackage> SearchRegistry(const RegistryIndex& idx, std::string_view query);
std::string FindRegistryPackage(const RegistryIndex& idx, std::string_view name,
                                std::string_view constraint, RegistryPackage* out);
bool VersionGreater(std::string_view a, std::string_view b);
std::string ResolveArchiveURL(const std::string& registryURL, const RegistryPackage& pkg);
std::string DownloadAndVerify(const std::string& registryURL, const RegistryPackage& pkg,
                              const std::string& dest);
std::string PublishPackage(const std::string& dir, const std::string& keyName,
                           const std::string& registryURL);
// The cache path of a record's archive: name and version with "/" and ".." made "_".
std::string registryArchivePath(const RegistryPackage& pkg, std::string* out);
bool AutoFetchFromRegistry(const std::string& projectDir, const std::string& name,
                           std::string* err);
// The text with control characters removed, for printing what a registry sent.
std::string StripControl(std::string_view s);

// ---- Server ------------------------------------------------------------------------------

bool IsPackageReserved(std::string_view name);
// Serves the registry on `addr` ("host:port" or ":port") until the listener fails.
std::string RegistryServe(const std::string& addr, const std::string& dataDir,
                          const std::string& token);

// ---- Commands (print on standard output) ----------------------------------------------------

std::string Publish(const std::string& dir, const std::string& keyName);
std::string RegistrySearch(const std::string& query, bool showAll);
std::string RegistryInfo(const std::string& name);
std::string RegistryInstall(const std::string& projectDir, const std::string& spec);
std::string RegistryKeygen(const std::string& name, bool force);
std::string RegistryListKeys();
std::string RegistryTrust(const std::string& ns, const std::string& pubHex,
                          const std::string& note);
std::string RegistryTrustLocal(const std::string& ns, const std::string& keyName);
std::string RegistryUntrust(const std::string& ns, const std::string& pubHex);
std::string RegistryRotateTrust(const std::string& ns, const std::string& newPub,
                                const std::string& retirePub);
std::string RegistryListTrust();

// ---- Outdated packages and upgrades ------------------------------------------------------------

std::array<int64_t, 3> parseVer(std::string_view s);
int compareVersionStrings(std::string_view a, std::string_view b);
std::string PkgOutdated(const std::string& dir);
// Reinstalls the registry packages of the lock that have newer versions and updates the
// lock to match; fails when any reinstall failed (after trying all).
std::string UpgradePackages(const std::string& projectDir);

}  // namespace vorn::pkgman
