// The package registry end to end: a real `vorn registry serve` on a free loopback port,
// signing keys, signed publishing, search, info, install, automatic fetching of imports,
// the refusals of tampered, unsigned, wrongly keyed and renamed archives, the trust store,
// concurrent publishing, outdated and upgrade, and signatures cross-checked with openssl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "sockets.h"

namespace vorn::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Given to the server and, through Env, to each client command. ServerRoutes spells it out,
// together with a variant that differs in the last digit.
constexpr char kToken[] = "test-token-123";

// One raw exchange on a fresh connection.
std::string Exchange(int port, const std::string& request) {
  int s = Dial(port);
  // A failed connection reads as an empty answer, which then fails the caller's check on the
  // status line.
  if (s < 0) return "";
  SendAll(s, request);
  std::string out = ReadAll(s);
  ::close(s);
  return out;
}

// The search goes on one character after each match, so overlapping ones count too: "aa" is found
// twice in "aaa".
int Count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Each test has its own directory and its own server. The server keeps its files under data, and
// the client commands get home as HOME, so keys, trust store and cache land in home/.vorn and not
// in the user's own.
class RegistryCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string; the finished name is then
    // taken from it.
    std::string tmpl = (fs::temp_directory_path() / "vorn_registry_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    StartServer();
  }
  void TearDown() override {
    // The server is killed before its directory goes, so it cannot write into it during the
    // removal. The error_code form keeps a failed removal from throwing.
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Also restarts the server over the same data. The port is chosen anew each time, so addresses
  // must be built from port_ after the call.
  void StartServer() {
    server_.reset();
    port_ = FreePort();
    server_ = std::make_unique<Child>(
        RunSpec{{"registry", "serve", "--addr", "127.0.0.1:" + std::to_string(port_), "--data",
                 P("data")},
                root_,
                {"VORN_REGISTRY_TOKEN=" + std::string(kToken)},
                ""});
    // Clients may connect only once this line is printed. A failure leaves just this function; in
    // SetUp it also keeps the test body from running.
    ASSERT_TRUE(server_->ReadUntil(
        [](const std::string& out, const std::string&) {
          return out.find("registry listening on") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << server_->err();
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Makes missing directories and replaces an existing file. Binary mode matters because archives
  // pass through here too.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = P(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A file that does not exist reads as an empty string, which the JSON helpers below turn into a
  // parse exception.
  std::string Read(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // These entries replace inherited ones of the same name in Child, so a registry address or token
  // set on the developer's machine does not leak in.
  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"HOME=" + P("home"),
                                    "VORN_REGISTRY=http://127.0.0.1:" + std::to_string(port_) + "/",
                                    "VORN_HTTP_ALLOW_PRIVATE=1",
                                    "VORN_REGISTRY_TOKEN=" + std::string(kToken),
                                    "TMPDIR=" + P(""),
                                    // The database client's shared-memory counters warn on
                                    // standard error when the machine is busy.
                                    "MONGOC_DISABLE_SHM=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  RunResult Vorn(const std::string& dir, std::vector<std::string> args,
                 const std::vector<std::string>& extra = {}) const {
    // The directory is made first because a child whose chdir fails ends with 127 before it runs
    // anything.
    fs::create_directories(P(dir));
    return RunVorn(RunSpec{std::move(args), P(dir), Env(extra), ""});
  }
  // A package directory `pkg/<name>-<version>` holding one exported function.
  std::string MakePackage(const std::string& name, const std::string& version,
                          const std::string& greeting) {
    // Name and version are both in the path, so several versions of a package can exist side by
    // side. The greeting goes into the description and the function's result, which shows in the
    // output which version ran.
    const std::string dir = "pkg/" + name + "-" + version;
    Write(dir + "/vorn.json", R"({"name": ")" + name + R"(", "version": ")" + version +
                                  R"(", "description": "says )" + greeting +
                                  R"(", "entry": "lib.vorn"})");
    Write(dir + "/lib.vorn", "pub fn hello(n) { return \"" + greeting + ", \" + n }\n");
    return dir;
  }
  // Runs in root_, so commands can use short relative paths. The exit status is dropped; callers
  // judge a command by its text.
  std::string Sh(const std::string& cmd) const {
    std::string full = "cd '" + root_ + "' && " + cmd + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(full.c_str(), "r"), pclose);
    std::string outText;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) outText.append(buf, n);
    return outText;
  }
  // Reads the server's stored file directly, so it shows what was saved and not what the server
  // answers.
  nlohmann::json Record(const std::string& name, const std::string& version) const {
    return nlohmann::json::parse(Read("data/packages/" + name + "-" + version + ".json"));
  }
  std::string PublicKey(const std::string& keyName) const {
    return nlohmann::json::parse(Read("home/.vorn/keys/" + keyName + ".json"))["public"];
  }

  std::string root_;
  int port_ = 0;
  // Destroying the Child kills the server, which is what reset() is used for.
  std::unique_ptr<Child> server_;
};

// The mask leaves the permission bits without the file type. If stat fails, the zeroed struct
// gives 0, which matches none of the modes expected here.
int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

TEST_F(RegistryCLI, KeygenPublishSearchInfoInstallRunUpgrade) {
  RunResult r = Vorn(".", {"registry", "keygen", "alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "key generated: alice\npublic key:    [0-9a-f]{64}\nsaved to:      "
                         "~/.vorn/keys/alice.json\n\nShare the public key with the registry. "
                         "Keep the secret key safe.\n"));
  // Secret keys must be closed to other users: the directory is open to its owner only, the file
  // readable and writable by its owner only.
  EXPECT_EQ(Mode(P("home/.vorn/keys")), 0700);
  EXPECT_EQ(Mode(P("home/.vorn/keys/alice.json")), 0600);
  // Taken before the second keygen, so the comparison below proves that the refusal left the file
  // alone.
  const std::string alice = PublicKey("alice");
  // An existing key is never replaced by accident.
  r = Vorn(".", {"registry", "keygen", "alice"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("already exists"));
  EXPECT_EQ(PublicKey("alice"), alice);
  // The list shows the first 32 of the key's 64 hex digits; info and the install message show 16.
  EXPECT_EQ(Vorn(".", {"registry", "keys"}).out, "  alice             " + alice.substr(0, 32) + "…\n");

  const std::string v1 = MakePackage("greet", "0.1.0", "hello");
  r = Vorn(v1, {"publish", "--key", "alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The address is printed without the trailing slash that Env puts at its end.
  EXPECT_EQ(r.out, "publishing to http://127.0.0.1:" + std::to_string(port_) +
                       " …\npublished greet@0.1.0\n");
  nlohmann::json rec = Record("greet", "0.1.0");
  EXPECT_EQ(rec["public_key"], alice);
  // The address is relative, so the record does not depend on the port, which changes with each
  // start of the server.
  EXPECT_EQ(rec["archive_url"], "v1/packages/greet-0.1.0.tar.gz");
  // Versions are immutable.
  r = Vorn(v1, {"publish", "--key", "alice"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "publish greet@0.1.0: HTTP 409: greet@0.1.0 already published — versions are "
                   "immutable\n");
  // Unsigned uploads are refused by the server.
  r = Vorn(MakePackage("plain", "1.0.0", "hi"), {"publish"});
  EXPECT_EQ(r.err, "publish plain@1.0.0: HTTP 400: signature required: publish with --key <name> "
                   "(run vorn registry keygen first)\n");

  // The capitals show that the search ignores case: the package is named "greet".
  r = Vorn(".", {"registry", "search", "GREET"});
  EXPECT_EQ(r.out, "registry  http://127.0.0.1:" + std::to_string(port_) +
                       " (1 packages)\n  greet             0.1.0  says hello [signed]\n");
  EXPECT_EQ(Vorn(".", {"registry", "search", "nothing"}).out, "no packages matching \"nothing\"\n");
  r = Vorn(".", {"registry", "info", "greet"});
  EXPECT_THAT(r.out, StartsWith("name       greet\nversion    0.1.0\nsummary    says hello\n"
                                "signed     yes (ed25519)\npubkey     " +
                                alice.substr(0, 16) + "…\npublished  "));
  EXPECT_THAT(r.out, HasSubstr("install    vorn registry install greet\npin ver    vorn registry "
                               "install greet@0.1.0\n"));

  // The project starts without a vorn.json; installing creates it and enters the dependency.
  Write("app/main.vorn", "import greet\nfn main() { println(greet.hello(\"vorn\")) }\n");
  r = Vorn("app", {"registry", "install", "greet"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The signature line has to come before the one for the installation: nothing is put in vendor
  // before it is verified.
  EXPECT_THAT(r.out, HasSubstr("signature verified (" + alice.substr(0, 16) +
                               "…)\ninstalled greet@0.1.0 to vendor/greet\nok\n"));
  nlohmann::json manifest = nlohmann::json::parse(Read("app/vorn.json"));
  EXPECT_EQ(manifest["deps"]["greet"]["path"], "vendor/greet");
  EXPECT_EQ(manifest["deps"]["greet"]["version"], "0.1.0");
  // With fetching switched off, the run can succeed only from the copy in vendor.
  r = Vorn("app", {"run", "main.vorn"}, {"VORN_NO_AUTO_FETCH=1"});
  EXPECT_EQ(r.out, "hello, vorn\n") << r.err;
  ASSERT_EQ(Vorn("app", {"install"}).code, 0);
  EXPECT_EQ(Vorn("app", {"outdated"}).out, "all packages up to date\n");

  // A newer version appears: outdated reports it and upgrade installs it, lock included.
  ASSERT_EQ(Vorn(MakePackage("greet", "0.2.0", "howdy"), {"publish", "--key", "alice"}).code, 0);
  EXPECT_EQ(Vorn("app", {"outdated"}).out, "greet                0.1.0 → 0.2.0\n");
  r = Vorn("app", {"upgrade"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1 package(s) to upgrade:\n  greet            0.1.0 → 0.2.0\n"));
  EXPECT_THAT(r.out, HasSubstr("installed greet@0.2.0 to vendor/greet"));
  EXPECT_THAT(Read("app/vorn.lock"), HasSubstr("\"version\": \"0.2.0\""));
  // The changed greeting proves that the vendored code was replaced, not just the version in the
  // lock.
  r = Vorn("app", {"run", "main.vorn"}, {"VORN_NO_AUTO_FETCH=1"});
  EXPECT_EQ(r.out, "howdy, vorn\n") << r.err;
  // A second upgrade finds nothing, so the first one recorded the new version where upgrade looks
  // for the old.
  EXPECT_THAT(Vorn("app", {"upgrade"}).out, HasSubstr("all packages are up to date\n"));

  // With --all each version has a line of its own and the count is of versions: two here for a
  // single package.
  r = Vorn(".", {"registry", "search", "--all"});
  EXPECT_THAT(r.out, HasSubstr("(2 packages)\n  greet             0.1.0  says hello [signed]\n"
                               "  greet             0.2.0  says howdy [signed]\n"));
}

TEST_F(RegistryCLI, ImportIsFetchedAutomatically) {
  // Without a name keygen makes the key "default", which the next line uses through the short
  // flag.
  ASSERT_EQ(Vorn(".", {"registry", "keygen"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("greet", "1.0.0", "hey"), {"publish", "-k", "default"}).code, 0);
  Write("app/main.vorn", "import greet\nfn main() { println(greet.hello(\"auto\")) }\n");
  // First the failing case: with fetching off the import is missing, and the message names the
  // command that would help.
  RunResult r = Vorn("app", {"run", "main.vorn"}, {"VORN_NO_AUTO_FETCH=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("package \"greet\" not found (run: vorn registry install greet)"));
  r = Vorn("app", {"run", "main.vorn"});
  EXPECT_EQ(r.out, "hey, auto\n");
  // The notice goes to standard error, so the program's own output stays as it would be without a
  // fetch.
  EXPECT_EQ(r.err, "auto-installed greet@1.0.0\n");
  EXPECT_TRUE(fs::exists(P("app/vendor/greet/lib.vorn")));
  // Found in place afterwards; nothing is fetched again.
  r = Vorn("app", {"run", "main.vorn"});
  // An empty standard error means that no second notice was printed and no fetch took place.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "hey, auto\n");
}

// One package for each way of spoiling the stored data, plus "good", which stays intact for the
// trust rules at the end. All are published properly first, so each differs from a valid one in a
// single respect.
TEST_F(RegistryCLI, TamperedUnsignedWrongKeyAndRenamedArchivesAreRefused) {
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice"}).code, 0);
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "bob"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("good", "1.0.0", "hi"), {"publish", "--key", "alice"}).code, 0);
  for (const char* name : {"tampered", "unsigned", "wrongkey", "renamed"}) {
    ASSERT_EQ(Vorn(MakePackage(name, "1.0.0", "hi"), {"publish", "--key", "alice"}).code, 0);
  }
  // Change the stored data behind the server's back, then restart it to drop its cache.
  std::string archive = Read("data/packages/tampered-1.0.0.tar.gz");
  // One flipped bit in the middle keeps the length, so only the checksum can tell.
  archive[archive.size() / 2] ^= 1;
  Write("data/packages/tampered-1.0.0.tar.gz", archive);
  nlohmann::json rec = Record("unsigned", "1.0.0");
  // The archive and its checksum still agree, so the refusal must come from the missing signature.
  rec.erase("signature");
  Write("data/packages/unsigned-1.0.0.json", rec.dump());
  rec = Record("wrongkey", "1.0.0");
  // Bob's key is well formed but did not sign: the checksum passes and the signature by alice
  // fails against it.
  rec["public_key"] = PublicKey("bob");
  Write("data/packages/wrongkey-1.0.0.json", rec.dump());
  // A validly signed 1.0.0 archive offered as 2.0.0.
  rec = Record("renamed", "1.0.0");
  // The rest of the copied record still describes the 1.0.0 archive, so checksum and signature
  // hold. Only the name and version inside the archive reveal the swap.
  rec["version"] = "2.0.0";
  Write("data/packages/renamed-2.0.0.json", rec.dump());
  StartServer();

  struct Case {
    std::string spec;
    std::string err;
  } cases[] = {
      {"tampered", "checksum mismatch for tampered@1.0.0: expected sha256:"},
      {"unsigned", "package unsigned@1.0.0 is unsigned — refusing to install (set "
                   "VORN_ALLOW_UNSIGNED=1 to override)"},
      {"wrongkey", "signature verification failed for wrongkey@1.0.0: signature verification "
                   "failed"},
      {"renamed", "package renamed@2.0.0: archive holds renamed@1.0.0"},
  };
  // Each refusal is checked for its message and for what it leaves behind: no vendored package and
  // no cached archive, which a later install could otherwise pick up.
  for (const Case& c : cases) {
    RunResult r = Vorn("app", {"registry", "install", c.spec});
    EXPECT_EQ(r.code, 1) << c.spec;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.spec;
    EXPECT_FALSE(fs::exists(P("app/vendor/" + c.spec))) << c.spec;
    EXPECT_FALSE(fs::exists(P("home/.vorn/cache/" + c.spec + "-1.0.0.tar.gz"))) << c.spec;
    // Automatic fetching applies the same checks.
    Write("auto/main.vorn", "import " + c.spec + "\nfn main() { println(1) }\n");
    // A separate project directory, so that nothing from the install above can influence the
    // automatic fetch.
    r = Vorn("auto", {"run", "main.vorn"});
    EXPECT_EQ(r.code, 1) << c.spec;
    EXPECT_FALSE(fs::exists(P("auto/vendor/" + c.spec))) << c.spec;
  }
  // The unsigned override still leaves the trust check in force.
  EXPECT_EQ(Vorn("app", {"registry", "install", "unsigned"}, {"VORN_ALLOW_UNSIGNED=1"}).code, 0);

  // Trust rules.
  RunResult r = Vorn("app", {"registry", "install", "good"}, {"VORN_REQUIRE_TRUST=1"});
  EXPECT_THAT(r.err, HasSubstr("package good@1.0.0: namespace \"good\" is not trusted (run: vorn "
                               "registry trust good <pubkey>)"));
  // Only the value 1 is shown to switch the rule on: with "true" the same untrusted package
  // installs.
  EXPECT_EQ(Vorn("app", {"registry", "install", "good"}, {"VORN_REQUIRE_TRUST=true"}).code, 0);
  r = Vorn(".", {"registry", "trust", "good", PublicKey("bob")});
  EXPECT_EQ(r.out, "trusted " + PublicKey("bob").substr(0, 16) + "… for namespace \"good\"\n");
  EXPECT_EQ(Mode(P("home/.vorn/trust.json")), 0600);
  // No environment switch is needed here. Once a namespace has an entry, the signing key must be
  // in it, and good was signed by alice while only bob is trusted.
  r = Vorn("app", {"registry", "install", "good"});
  EXPECT_THAT(r.err, HasSubstr("package good@1.0.0: signing key is not trusted for namespace "
                               "\"good\""));
  // This adds a second key instead of replacing bob's, as the listing at the end shows with both.
  EXPECT_EQ(Vorn(".", {"registry", "trust", "good", "--key", "alice"}).code, 0);
  EXPECT_EQ(Vorn("app", {"registry", "install", "good"}, {"VORN_REQUIRE_TRUST=1"}).code, 0);
  // With an entry for the namespace, the unsigned override that worked above is no longer enough:
  // there is no signature to match with the trusted key.
  r = Vorn(".", {"registry", "trust", "unsigned", PublicKey("alice")});
  r = Vorn("app", {"registry", "install", "unsigned"}, {"VORN_ALLOW_UNSIGNED=1"});
  EXPECT_THAT(r.err, HasSubstr("package unsigned@1.0.0: unsigned but namespace \"unsigned\" "
                               "requires a trusted key"));
  r = Vorn(".", {"registry", "trusts"});
  // Keys are listed in the order they were added. The note tells that alice's key was taken from
  // the local key store.
  EXPECT_THAT(r.out, HasSubstr("good\n  note: local key alice\n  key: " +
                               PublicKey("bob").substr(0, 32) + "…\n  key: " +
                               PublicKey("alice").substr(0, 32) + "…\n"));
}

// Twenty commands publish the same version at once with different contents. One may win, and the
// stored record must describe the winner's archive and not that of another upload.
TEST_F(RegistryCLI, ConcurrentPublishesOfOneVersionLeaveOneRecord) {
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice"}).code, 0);
  std::vector<std::string> dirs;
  for (int i = 0; i < 20; i++) {
    dirs.push_back("race/" + std::to_string(i));
    Write(dirs.back() + "/vorn.json", R"({"name": "racer", "version": "1.0.0", "entry": "lib.vorn"})");
    // Each source returns its own number, so the archives differ and a mixed-up record would show
    // in the checksum.
    Write(dirs.back() + "/lib.vorn", "pub fn id() { return " + std::to_string(i) + " }\n");
  }
  std::vector<std::unique_ptr<Child>> kids;
  for (const std::string& d : dirs) {
    // The constructor returns once the child runs, so the publishes overlap. Running them through
    // Vorn would wait for each in turn.
    kids.push_back(std::make_unique<Child>(
        RunSpec{{"publish", "--key", "alice"}, P(d), Env({}), ""}));
  }
  int ok = 0;
  int conflicts = 0;
  for (auto& k : kids) {
    // All of them are already running, so collecting the results one by one does not put them in
    // sequence.
    RunResult r = k->Wait(std::chrono::seconds(60));
    if (r.code == 0) ok++;
    if (r.err.find("HTTP 409: racer@1.0.0 already published") != std::string::npos) conflicts++;
  }
  EXPECT_EQ(ok, 1);
  // 1 success and 19 conflicts make up the 20, so no publish failed for another reason.
  EXPECT_EQ(conflicts, 19);
  nlohmann::json rec = Record("racer", "1.0.0");
  const std::string archive = Read("data/packages/racer-1.0.0.tar.gz");
  Write("check.bin", archive);
  // The sum starts with "sha256:", 7 characters; the rest is the hex digest, with which the output
  // of sha256sum begins.
  EXPECT_THAT(Sh("sha256sum check.bin"), StartsWith(rec["sum"].get<std::string>().substr(7)));
  RunResult r = Vorn("app", {"registry", "install", "racer"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(RegistryCLI, SignaturesAgreeWithOpenSSL) {
  // vorn signs, openssl verifies.
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("signed", "1.0.0", "hi"), {"publish", "--key", "alice"}).code, 0);
  nlohmann::json rec = Record("signed", "1.0.0");
  // The fixed prefix puts the raw key into the DER form that openssl reads; the key's 64 hex
  // digits follow it.
  const std::string pubDer = "302a300506032b6570032100" + PublicKey("alice");
  Write("pub.hex", pubDer);
  Write("sig.hex", rec["signature"].get<std::string>());
  // xxd turns the hex text back into bytes for openssl. The -rawin flag makes it verify the
  // archive itself and not a digest made beforehand.
  std::string out = Sh(
      "xxd -r -p pub.hex pub.der && openssl pkey -pubin -inform DER -in pub.der -out pub.pem && "
      "xxd -r -p sig.hex sig.bin && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in "
      "data/packages/signed-1.0.0.tar.gz -sigfile sig.bin");
  EXPECT_THAT(out, HasSubstr("Signature Verified Successfully"));

  // openssl makes the key and signs; vorn's signature with that key is the same, and the
  // registry verifies it.
  out = Sh("openssl genpkey -algorithm ed25519 -outform DER -out priv.der && "
           "openssl pkey -inform DER -in priv.der -pubout -outform DER -out opub.der && "
           "tail -c 32 priv.der | xxd -p -c 64 && tail -c 32 opub.der | xxd -p -c 64");
  std::istringstream lines(out);
  std::string seed;
  std::string pub;
  // Reading by white space takes the two lines apart and drops their ends.
  lines >> seed >> pub;
  // If a tool failed, its message would be in place of the keys; the length check catches that and
  // prints the text.
  ASSERT_EQ(seed.size(), 64u) << out;
  ASSERT_EQ(pub.size(), 64u) << out;
  // The key is written straight into the key store in vorn's own format: the secret is the seed
  // followed by the public key, 128 hex digits in all.
  Write("home/.vorn/keys/carol.json",
        R"({"name": "carol", "public": ")" + pub + R"(", "secret": ")" + seed + pub + R"("})");
  ASSERT_EQ(Vorn(MakePackage("osigned", "1.0.0", "hi"), {"publish", "--key", "carol"}).code, 0);
  rec = Record("osigned", "1.0.0");
  EXPECT_EQ(rec["public_key"], pub);
  // Ed25519 signatures are deterministic, so the same key and the same archive must give the same
  // bytes and the two can be compared as text. A signature has 64 bytes, which -c 128 keeps on one
  // line.
  out = Sh("openssl pkeyutl -sign -inkey priv.der -keyform DER -rawin -in "
           "data/packages/osigned-1.0.0.tar.gz -out osig.bin && xxd -p -c 128 osig.bin");
  EXPECT_EQ(out, rec["signature"].get<std::string>() + "\n");
}

// The first publish ties the namespace to its signing key. After that another key is refused until
// the namespace's list of keys is changed with the token.
TEST_F(RegistryCLI, NamespaceClaimsAndKeyChanges) {
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice"}).code, 0);
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "bob"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("lib", "1.0.0", "a"), {"publish", "--key", "alice"}).code, 0);
  RunResult r = Vorn(MakePackage("lib", "1.1.0", "b"), {"publish", "--key", "bob"});
  EXPECT_EQ(r.err, "publish lib@1.1.0: HTTP 403: namespace \"lib\" does not allow this signing "
                   "key — rotate with POST /v1/namespaces/lib/keys (Bearer token)\n");
  // The client commands used here do not change the list, so the route is called directly with
  // curl.
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/namespaces/lib/keys";
  const std::string auth = " -H 'Authorization: Bearer " + std::string(kToken) + "' ";
  // Alice is already the only key, so adding her again and retiring her in the same request would
  // leave the namespace with none.
  EXPECT_EQ(Sh("curl -s -X POST" + auth + "-d '{\"public_key\":\"" + PublicKey("alice") +
               "\",\"retire\":\"" + PublicKey("alice") + "\"}' " + url),
            "cannot retire last remaining key\n");
  // "abcd" decodes to 2 bytes and fails on the length. "abc" has an odd number of digits and fails
  // earlier, while it is decoded.
  EXPECT_EQ(Sh("curl -s -X POST" + auth + "-d '{\"public_key\":\"abcd\"}' " + url),
            "invalid public key length (want 32 bytes)\n");
  EXPECT_EQ(Sh("curl -s -X POST" + auth + "-d '{\"public_key\":\"abc\"}' " + url),
            "bad public key: odd length hex string\n");
  // One request adds bob and retires alice, so the namespace is not without a key in between.
  r.out = Sh("curl -s -X POST" + auth + "-d '{\"public_key\":\"" + PublicKey("bob") +
             "\",\"retire\":\"" + PublicKey("alice") + "\"}' " + url);
  nlohmann::json nf = nlohmann::json::parse(r.out);
  EXPECT_EQ(nf["public_keys"], nlohmann::json::array({PublicKey("bob")}));
  // The package that was refused above now passes unchanged, while alice's next version is
  // refused.
  EXPECT_EQ(Vorn("pkg/lib-1.1.0", {"publish", "--key", "bob"}).code, 0);
  EXPECT_EQ(Vorn(MakePackage("lib", "1.2.0", "c"), {"publish", "--key", "alice"}).code, 1);
  // Reserved names and bad versions are refused before anything is stored.
  r = Vorn(MakePackage("json", "1.0.0", "x"), {"publish", "--key", "alice"});
  EXPECT_EQ(r.err, "publish json@1.0.0: HTTP 409: package name \"json\" is reserved (conflicts "
                   "with stdlib or prelude)\n");
  // No namespace file means that the refused upload did not claim the name either.
  EXPECT_FALSE(fs::exists(P("data/namespaces/json.json")));
  // keygen --force replaces a key through a new file.
  const std::string old = PublicKey("alice");
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice", "--force"}).code, 0);
  EXPECT_NE(PublicKey("alice"), old);
  EXPECT_EQ(Mode(P("home/.vorn/keys/alice.json")), 0600);
}

// The project has one registry package whose upgrade fails and one path dependency that must be
// left out. Afterwards it has to work just as before.
TEST_F(RegistryCLI, UpgradeTouchesOnlyRegistryPackagesAndReportsFailures) {
  ASSERT_EQ(Vorn(".", {"registry", "keygen", "alice"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("good", "1.0.0", "v1"), {"publish", "--key", "alice"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("local", "1.0.0", "v1"), {"publish", "--key", "alice"}).code, 0);
  ASSERT_EQ(Vorn("app", {"registry", "install", "good"}).code, 0);
  // A path dependency of the same name as a registry package stays as it is.
  Write("libs/local/vorn.json", R"({"name": "local", "version": "0.5.0", "entry": "lib.vorn"})");
  Write("libs/local/lib.vorn", "pub fn hello(n) { return \"mine, \" + n }\n");
  ASSERT_EQ(Vorn("app", {"get", "../libs/local"}).code, 0);
  ASSERT_EQ(Vorn("app", {"install"}).code, 0);
  // The registry now offers local 2.0.0 against 0.5.0 on disk. Judged by name and version alone,
  // the path dependency would be overwritten.
  ASSERT_EQ(Vorn(MakePackage("local", "2.0.0", "v2"), {"publish", "--key", "alice"}).code, 0);
  ASSERT_EQ(Vorn(MakePackage("good", "1.1.0", "v2"), {"publish", "--key", "alice"}).code, 0);
  std::string archive = Read("data/packages/good-1.1.0.tar.gz");
  // The new archive is spoilt in storage, so the upgrade is offered and then fails on the
  // checksum.
  archive[archive.size() / 2] ^= 1;
  Write("data/packages/good-1.1.0.tar.gz", archive);
  const std::string lock = Read("app/vorn.lock");

  RunResult r = Vorn("app", {"upgrade"});
  EXPECT_EQ(r.code, 1);
  // The count is 1: good is listed and local is not, although a higher version of it exists.
  EXPECT_THAT(r.out, HasSubstr("1 package(s) to upgrade:\n  good             1.0.0 → 1.1.0\n"));
  EXPECT_THAT(r.err, HasSubstr("  error: checksum mismatch for good@1.1.0"));
  EXPECT_THAT(r.err, HasSubstr("1 package(s) failed to upgrade"));
  // A failed upgrade must leave the lock byte for byte as it was.
  EXPECT_EQ(Read("app/vorn.lock"), lock);
  Write("app/main.vorn",
        "import good\nimport local\nfn main() { println(good.hello(local.hello(\"x\"))) }\n");
  // Both old copies still work together: local makes "mine, x" of "x", and good 1.0.0 puts "v1, "
  // in front.
  r = Vorn("app", {"run", "main.vorn"}, {"VORN_NO_AUTO_FETCH=1"});
  EXPECT_EQ(r.out, "v1, mine, x\n") << r.err;
}

TEST_F(RegistryCLI, ServerRoutes) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Curl flags, path and expected status. The encoded characters are a backslash (%5C), a slash
  // (%2f) and a zero byte (%00): names are checked after decoding. A post with the right token but
  // no body gives 400, one without it 401, so the token is checked before the content.
  struct Case {
    std::string flags;
    std::string path;
    std::string code;
  } cases[] = {
      {"", "/health", "200"},
      {"-X POST", "/health", "200"},
      {"", "/v1/index.json", "200"},
      {"-X POST", "/v1/index.json", "405"},
      {"", "/v1/namespaces/", "400"},
      {"", "/v1/namespaces/a%5Cb", "400"},
      {"", "/v1/packages/a..b", "400"},
      {"", "/v1/packages/..%2fdata", "400"},
      {"", "/v1/packages/x%00y", "400"},
      {"", "/v1/packages/missing.tar.gz", "404"},
      {"-X POST", "/v1/publish", "401"},
      {"-X POST -H 'Authorization: Bearer test-token-123'", "/v1/publish", "400"},
      {"-X POST -H 'Authorization: Bearer test-token-124'", "/v1/publish", "401"},
      {"-X POST", "/v1/namespaces/x/keys", "401"},
      {"", "/nope", "404"},
      // Bodies over the route's cap are refused, declared or chunked; an unauthorised
      // upload is answered before its body is read.
      {"-X POST -H 'Authorization: Bearer test-token-123' --data-binary @big.bin",
       "/v1/namespaces/x/keys", "400"},
      {"-X POST -H 'Authorization: Bearer test-token-123' -H 'Transfer-Encoding: chunked' "
       "--data-binary @big.bin",
       "/v1/namespaces/x/keys", "400"},
      {"-X POST --data-binary @big.bin", "/v1/publish", "401"},
  };
  // 2 << 20 is 2,097,152 bytes, more than the keys route accepts.
  Write("big.bin", std::string(2 << 20, 'x'));
  for (const Case& c : cases) {
    // curl drops the body and prints only the status code, which is then the whole output to
    // compare.
    const std::string cmd =
        "curl -s -o /dev/null -w '%{http_code}' " + c.flags + " '" + base + c.path + "'";
    EXPECT_EQ(Sh(cmd), c.code) << cmd;
  }
  // The two listings differ when empty: null for packages, an empty array for namespaces. That
  // they are empty also shows that none of the requests above stored anything.
  EXPECT_EQ(Sh("curl -s http://127.0.0.1:" + std::to_string(port_) + "/v1/index.json"),
            "{\"packages\":null}\n");
  EXPECT_EQ(Sh("curl -s http://127.0.0.1:" + std::to_string(port_) + "/v1/namespaces.json"),
            "{\"namespaces\":[]}\n");
}

TEST_F(RegistryCLI, RefusesMalformedAndAmbiguousRequestsBeforeClosing) {
  // A valid request sent right behind each bad one on the same connection. A server that read on
  // after the refusal would answer it as well.
  const std::string next = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  // The cases cover a line that is no request, a header block that is too large, a length together
  // with a transfer coding in either order, and codings other than plain chunked. In the last two
  // groups the end of the body is unclear, so the bytes that follow could be taken for a new
  // request.
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"POST /v1/namespaces/x/keys HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n",
       "400"},
      {"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       "400"},
      {"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    std::string r = Exchange(port_, c.request + next);
    EXPECT_THAT(r, StartsWith("HTTP/1.1 " + c.status + " ")) << c.request.substr(0, 80);
    // Exactly one status line: the bad request is answered and the one behind it is not.
    EXPECT_EQ(Count(r, "HTTP/1.1 "), 1) << r;
  }
  // A plain request afterwards shows that the refusals did not harm the server.
  EXPECT_THAT(Exchange(port_, "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 "));
}

TEST_F(RegistryCLI, SlowAndSilentClientsAreCut) {
  // Both connections are opened before either is read, so their time limits run side by side and
  // the test waits for them together.
  int silent = Dial(port_);
  int slow = Dial(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  // One byte a second: every read progresses, the request never completes.
  std::thread trickle([&] {
    // 129 characters at one a second would take over two minutes, far beyond the 15 seconds
    // allowed below. Only a limit on the whole request, not on each read, can end it in time.
    const std::string req = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
    for (char c : req) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error, which ends the thread
      // instead of raising SIGPIPE.
      if (stop.load() || ::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::string quiet = ReadAll(silent);
  std::string r = ReadAll(slow);
  auto waited = std::chrono::steady_clock::now() - start;
  // The thread must be gone before slow is closed; otherwise it could send to a descriptor number
  // that has since been reused.
  stop.store(true);
  trickle.join();
  ::close(silent);
  ::close(slow);
  // A client that sent nothing is dropped without a word, while one that began a request is told
  // 408.
  EXPECT_EQ(quiet, "");
  EXPECT_THAT(r, StartsWith("HTTP/1.1 408 "));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(RegistryCLI, ConnectionsBeyondTheCapWaitForAFreeOne) {
  std::vector<int> held;
  // 256 idle connections take every slot. None of them sends anything, so they stay open until the
  // test closes one or the server's time limit cuts them.
  for (int i = 0; i < 256; ++i) {
    held.push_back(Dial(port_));
    ASSERT_GE(held.back(), 0);
  }
  // Connecting still works, because the kernel completes the connection in the listen queue before
  // the server accepts it.
  int extra = Dial(port_);
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  pollfd p{extra, POLLIN, 0};
  // 0 means that poll timed out: the request was sent, yet nothing came back for half a second.
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "answered while every connection slot was taken";
  ::close(held[0]);
  // Closing one held connection frees a slot, and the waiting request is then answered without
  // being sent again.
  EXPECT_THAT(ReadAll(extra), StartsWith("HTTP/1.1 200 "));
  ::close(extra);
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

TEST_F(RegistryCLI, OutOfDescriptorsTheServerWaitsAndGoesOn) {
  const int port = FreePort();
  // The shell lowers the limit for itself and then becomes the server through exec, so pid() is
  // the server's own process. The argument after the script is $0, which carries the path of the
  // executable without quoting it into the script.
  Child limited(RunSpec{{"-c",
                         "ulimit -n 64 && exec \"$0\" registry serve --addr 127.0.0.1:" +
                             std::to_string(port) + " --data " + P("limited"),
                         VORN_BIN},
                        root_,
                        {},
                        "",
                        "/bin/sh"});
  ASSERT_TRUE(limited.ReadUntil(
      [](const std::string& out, const std::string&) {
        return out.find("registry listening on") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << limited.err();
  // More connections than descriptors: the last ones wait in the listen queue.
  std::vector<int> held;
  // 80 connections against a limit of 64, part of which the server needs for its own files.
  for (int i = 0; i < 80; ++i) {
    held.push_back(Dial(port));
    ASSERT_GE(held.back(), 0);
  }
  // The request goes out on the last connection, which is among those still waiting to be
  // accepted.
  SendAll(held.back(), "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // Once every descriptor is taken, the next accept fails. (Descriptors the process
  // inherited may lie above the limit.)
  auto openFiles = [&limited] {
    // Counts the entries of the process's fd directory. An error ends the loop, so a process that
    // is gone gives 0 and fails the check below.
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(limited.pid()) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  };
  // Waits up to 200 times 50 ms, ten seconds, as the server accepts the connections in its own
  // time.
  for (int i = 0; i < 200 && openFiles() < 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(openFiles(), 64);
  // All but the last are closed, which gives the server descriptors to accept the waiting one.
  for (size_t i = 0; i + 1 < held.size(); ++i) ::close(held[i]);
  // The answer proves that a failed accept is tried again and does not end the server's loop.
  EXPECT_THAT(ReadAll(held.back()), StartsWith("HTTP/1.1 200 "));
  ::close(held.back());
  EXPECT_THAT(Exchange(port, "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 "));
  // Signal 0 delivers nothing; it only asks whether the process can be signalled.
  EXPECT_EQ(::kill(limited.pid(), 0), 0) << limited.err();
}

// Help is asked for and given (exit 0, as for every command); anything else but the two
// flags with their values is a usage error. Neither starts a server or makes a directory.
TEST_F(RegistryCLI, ServeWithHelpOrAnUnknownFlagStartsNothing) {
  const std::string usage = "usage: vorn registry serve [--addr host:port] [--data dir]\n";
  // Two ways to ask for help, then an unknown flag, a flag without its value, and a word too many
  // after a valid flag.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--port", "9"}, {"--addr"}, {"--data", "d", "extra"}}) {
    std::vector<std::string> args = {"registry", "serve"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Runs in a directory of its own that starts empty, so a data directory made by mistake would
    // show below.
    RunResult r = Vorn("empty", args);
    const bool help = flags[0] == "--help" || flags[0] == "-h";
    // Vorn returns only when the command has ended. A server that started would be killed at the
    // time limit and give -1, which matches neither code.
    EXPECT_EQ(r.code, help ? 0 : 2) << flags[0];
    // Help that was asked for goes to standard output, the same text after a mistake to standard
    // error; the other stream must stay empty.
    EXPECT_EQ(help ? r.out : r.err, usage) << flags[0];
    EXPECT_EQ(help ? r.err : r.out, "") << flags[0];
    EXPECT_TRUE(fs::is_empty(P("empty"))) << flags[0];
  }
}

}  // namespace
}  // namespace vorn::clitest
