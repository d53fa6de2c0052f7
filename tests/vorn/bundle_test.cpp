/*
 * Checks bundling in both directions: packing a project behind an executable, then finding,
 * checking and unpacking that archive. The packing tests build from a small Project tree, split
 * the result with ArchiveOf and compare its members. The Extract tests join bundles by hand with
 * WriteBundle, some with false lengths, names or sizes, and look at what ReadEmbeddedApp returns
 * and leaves in TMPDIR. The last tests run the real vorn executable as a child process.
 * Environment and working directory belong to the whole process, so guard objects restore them,
 * while resource limits are set in forked children.
 */
#include "vorn/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "vorn/run_cmd.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes the whole tree when it goes out of scope. An object that
// depends on the tree, such as a ScopedCwd inside it, has to be declared later so that it is
// destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "bundle-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string Write(const std::string& rel, std::string_view content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read or executed as soon as Write returns. An existing file is truncated first.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves old_ empty, so the destructor can tell it from one set to an empty string. The
  // name is kept as a bare pointer and must outlive the object; the callers here pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Moves the whole process to another directory for the life of the object. old_ is initialised
// before the constructor body changes the directory, so it holds the place to return to.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Reads eight bytes, least significant first, by starting at the last one and shifting: 0x10 0x02
// followed by six zeros gives 0x0210, or 528. The string must hold at least eight bytes. The cast
// to unsigned char stops bytes from 0x80 up from being sign-extended over the higher bits.
uint64_t Le64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// The inverse of Le64: 13 becomes the byte 0x0d and seven zero bytes.
std::string Le64Bytes(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The archive of a bundle file, checked against its trailer.
std::string ArchiveOf(const std::string& bundle, std::size_t exe_size) {
  // A bundle is the executable, the archive, the archive's length in eight bytes and the
  // eight-byte magic, hence the 16. The checks are EXPECT because ASSERT returns without a value
  // and cannot be used in a function that returns one.
  EXPECT_GE(bundle.size(), exe_size + 16);
  EXPECT_EQ(bundle.substr(bundle.size() - 8), std::string(buildMagic));
  uint64_t n = Le64(bundle.substr(bundle.size() - 16, 8));
  // The three parts have to fill the file exactly, so bytes left between the executable and the
  // archive fail here.
  EXPECT_EQ(exe_size + n + 16, bundle.size());
  return bundle.substr(exe_size, n);
}

// The explicit length keeps the bytes after the embedded NUL; 24 is the 23 written bytes plus the
// literal's own terminator. The literal is split after \x7f because the E and F that follow are
// hex digits and would be read as part of the escape.
const std::string kFakeExe = std::string(
    "\x7f"
    "ELF fake executable\0\1\2",
    24);

// A project tree with a stand-alone fake executable beside it. The directory is a member
// initialised before the constructor body runs, so the files can be written there, and they vanish
// with the object.
struct Project {
  TempDir dir;
  std::string exe;
  Project() {
    exe = dir.Write("exe/vorn", kFakeExe);
    dir.Write("app/main.vorn", "fn main() {\n  say(\"hi\")\n}\n");
    dir.Write("app/lib/util.vorn", "fn greet(name) {\n  return \"hello \" + name\n}\n");
    dir.Write("app/vorn.json", "{\"name\": \"app\"}\n");
    dir.Write("app/vendor/pkg/x.vorn", "fn x() { 1 }\n");
    // None of these belong in the bundle.
    dir.Write("app/notes.txt", "notes\n");
    dir.Write("app/old.kelt", "fn main() {}\n");
    dir.Write("app/.git/hook.vorn", "fn h() {}\n");
    dir.Write("app/node_modules/m/y.vorn", "fn y() {}\n");
    dir.Write("app/lib/vendor/z.vorn", "fn z() {}\n");
  }
  std::string App() const { return (dir.path() / "app").string(); }
  std::string Out(const std::string& name = "out") const { return (dir.path() / name).string(); }
};

// Pins the member order: the marker that names the entry, the entry file, the manifest, the
// top-level vendor tree, then the remaining sources. A vendor directory deeper down, like
// lib/vendor, is left out.
TEST(Build, PacksTheProjectInOrder) {
  Project p;
  std::ostringstream report;
  // The empty entry argument selects main.vorn, as the report and the marker's content show.
  runtime::HostErr err = BuildFromExecutable(p.exe, p.App(), "", p.Out(), report);
  // The streamed message is evaluated only when the assertion fails, so a null err is not
  // dereferenced on success.
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(report.str(), "built " + p.Out() + " (main.vorn + vendor/)\nrun:  " + p.Out() + "\n");

  std::string bundle = ReadAll(p.Out());
  EXPECT_EQ(bundle.substr(0, kFakeExe.size()), kFakeExe);
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(ArchiveOf(bundle, kFakeExe.size()), &entries));
  EXPECT_EQ(Names(entries), (std::vector<std::string>{".vornapp-entry", "main.vorn", "vorn.json",
                                                      "vendor/pkg/x.vorn", "lib/util.vorn"}));
  for (const auto& e : entries) EXPECT_TRUE(e.readable) << e.name;
  EXPECT_EQ(entries[0].data, "main.vorn");
  EXPECT_EQ(entries[1].data, ReadAll(p.dir.path() / "app/main.vorn"));
  EXPECT_EQ(entries[4].data, ReadAll(p.dir.path() / "app/lib/util.vorn"));

  struct stat st;
  ASSERT_EQ(stat(p.Out().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions to compare; the output
  // has to be executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Build, EntryInASubdirectoryNamesTheOutput) {
  Project p;
  // Two files now fit the text app/main.vorn: this one relative to the project, and the project's
  // own main.vorn relative to the working directory. The marker checked below tells them apart,
  // since the second would be recorded as main.vorn.
  p.dir.Write("app/app/main.vorn", "fn main() {}\n");
  ScopedCwd cwd(p.dir.path());
  std::ostringstream report;
  // With no output name given, the file is called after the entry without its extension, here
  // main, and lands in the working directory.
  runtime::HostErr err = BuildFromExecutable(p.exe, "app", "app/main.vorn", "", report);
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_TRUE(fs::exists(p.dir.path() / "main"));
  std::string bundle = ReadAll(p.dir.path() / "main");
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(ArchiveOf(bundle, kFakeExe.size()), &entries));
  EXPECT_EQ(entries[0].data, "app/main.vorn");
  EXPECT_EQ(entries[1].name, "app/main.vorn");
  // The entry is packed once although the walk passes it too.
  int count = 0;
  // The comparison binds tighter than +=, so each match adds one.
  for (const auto& e : entries) count += e.name == "app/main.vorn";
  EXPECT_EQ(count, 1);
}

// Each row breaks one input and expects the build to stop with a matching message, an empty report
// and no output file. Only the start of the message is compared, because some rows end in text
// that depends on the system or the temporary path.
TEST(Build, Errors) {
  Project p;
  struct Case {
    std::string exe, dir, entry, out, want_prefix;
  };
  std::string missing_dir = p.Out("no-such-dir/out");
  for (const Case& c : std::vector<Case>{
           {p.exe, p.App(), "nope.vorn", p.Out(),
            "entry file not found: " + p.App() + "/nope.vorn"},
           {p.exe, p.App(), "../exe/vorn", p.Out(), "entry file outside the project directory: "},
           {p.Out("missing-exe"), p.App(), "", p.Out(), "read vorn binary: "},
           {p.exe, p.App(), "", missing_dir, "create " + missing_dir + ": "}}) {
    std::ostringstream report;
    runtime::HostErr err = BuildFromExecutable(c.exe, c.dir, c.entry, c.out, report);
    ASSERT_NE(err, nullptr) << c.want_prefix;
    EXPECT_EQ(err->Message().substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_EQ(report.str(), "");
    EXPECT_FALSE(fs::exists(c.out)) << c.out;
  }
}

// The limit is set in a forked child because a lowered hard limit could not be raised again in the
// test runner by an unprivileged process.
TEST(Build, AFailedWriteLeavesNoOutput) {
  Project p;
  // An executable bigger than the file size limit the child sets makes the write fail.
  std::string big = p.dir.Write("exe/big", std::string(256 * 1024, 'x'));
  std::string out = p.Out();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exceeding the file size limit raises SIGXFSZ, which kills the process by default. Ignoring
    // it turns the event into a failed write with EFBIG that the build can report.
    signal(SIGXFSZ, SIG_IGN);
    // 64 KiB is less than the 256 KiB executable, so the output file can be created but not
    // completed, and the check for a missing file covers the removal of a partial one.
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::ostringstream report;
    runtime::HostErr err = BuildFromExecutable(big, p.App(), "", out, report);
    bool ok = err != nullptr && err->Message().rfind("write " + out + ": ", 0) == 0 &&
              !fs::exists(out) && report.str().empty();
    // _exit skips destructors and test teardown, so the child does not delete the temporary tree
    // that the parent still owns.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Uses a finished bundle as the executable for the next one. If the first archive were carried
// along, the second file would be longer than executable, archive and trailer together, and the
// size check in ArchiveOf would fail.
TEST(Build, FromABundleDropsItsArchive) {
  Project p;
  std::ostringstream report;
  ASSERT_EQ(BuildFromExecutable(p.exe, p.App(), "", p.Out("first"), report), nullptr);
  ASSERT_EQ(BuildFromExecutable(p.Out("first"), p.App(), "", p.Out("second"), report), nullptr);
  std::string second = ReadAll(p.Out("second"));
  EXPECT_EQ(second.substr(0, kFakeExe.size()), kFakeExe);
  std::vector<ZipEntry> entries;
  EXPECT_TRUE(ReadZip(ArchiveOf(second, kFakeExe.size()), &entries));
}

// Puts a shell script named codesign first on PATH that records its arguments. The log then shows
// that the build looks the tool up on PATH and passes the finished output as the last argument.
TEST(Build, SignsWithCodesignWhenPresent) {
  Project p;
  std::string log = p.Out("codesign.log");
  std::string tool = p.dir.Write("bin/codesign", "#!/bin/sh\necho \"$@\" > " + log + "\n");
  fs::permissions(tool, fs::perms(0755));
  ScopedEnv path("PATH", (p.dir.path() / "bin").string() + ":/usr/bin:/bin");
  std::ostringstream report;
  ASSERT_EQ(BuildFromExecutable(p.exe, p.App(), "", p.Out(), report), nullptr);
  EXPECT_EQ(ReadAll(log), "--force -s - " + p.Out() + "\n");
}

// Points TMPDIR at a private directory, so that whatever extraction creates can be counted. A
// Project created inside a test also lands there, which is why the tests that call TmpContents do
// without one.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.path().string()); }

  // The names in the temporary location: what extraction left there.
  std::set<std::string> TmpContents() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Joins executable, archive and a correct trailer. The file name is fixed, so a second call in
  // the same test replaces the first bundle.
  std::string WriteBundle(const std::string& archive) const {
    return work_.Write("bundle",
                       kFakeExe + archive + Le64Bytes(archive.size()) + std::string(buildMagic));
  }

  static std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
    ZipWriter zip;
    for (const auto& [name, data] : members) EXPECT_EQ(zip.Add(name, data), nullptr);
    std::string archive;
    EXPECT_EQ(zip.Finish(&archive), nullptr);
    return archive;
  }

  // Members are destroyed in reverse order: TMPDIR is restored first, then both directories are
  // removed.
  TempDir tmp_;
  TempDir work_;
  std::unique_ptr<ScopedEnv> tmpdir_;
};

// Builds a project and unpacks it again. The directory lies straight under TMPDIR, holds the
// packed files byte for byte and lacks the marker, whose content comes back as app.entry. It
// outlives the call, and the test removes it.
TEST_F(Extract, RoundTrip) {
  Project p;
  std::ostringstream report;
  ASSERT_EQ(BuildFromExecutable(p.exe, p.App(), "", p.Out(), report), nullptr);
  EmbeddedApp app = ReadEmbeddedApp(p.Out());
  ASSERT_TRUE(app.found);
  EXPECT_EQ(app.entry, "main.vorn");
  EXPECT_EQ(fs::path(app.dir).parent_path(), tmp_.path());
  EXPECT_EQ(fs::path(app.dir).filename().string().rfind("vornapp-", 0), 0u);
  for (const char* rel : {"main.vorn", "lib/util.vorn", "vorn.json", "vendor/pkg/x.vorn"}) {
    EXPECT_EQ(ReadAll(fs::path(app.dir) / rel), ReadAll(p.dir.path() / "app" / rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(fs::path(app.dir) / ".vornapp-entry"));
  EXPECT_FALSE(fs::exists(fs::path(app.dir) / "notes.txt"));
  fs::remove_all(app.dir);
}

// Member names that climb out of the directory do not make the bundle invalid, but nothing may be
// written outside. An absolute name is placed under the directory, and a name that climbs but
// stays inside, like sub/../ok.vorn, is resolved. The marker's surrounding blanks and newline are
// trimmed.
TEST_F(Extract, NamesStayInsideTheDirectory) {
  EmbeddedApp app = ReadEmbeddedApp(WriteBundle(Zip({{".vornapp-entry", " app.vorn\n"},
                                                     {"../evil.vorn", "bad"},
                                                     {"a/../../evil2.vorn", "bad"},
                                                     {"/abs.vorn", "abs"},
                                                     {"sub/../ok.vorn", "ok"},
                                                     {"app.vorn", "fn main() {}"}})));
  ASSERT_TRUE(app.found);
  EXPECT_EQ(app.entry, "app.vorn");
  EXPECT_EQ(ReadAll(fs::path(app.dir) / "abs.vorn"), "abs");
  EXPECT_EQ(ReadAll(fs::path(app.dir) / "ok.vorn"), "ok");
  EXPECT_EQ(ReadAll(fs::path(app.dir) / "app.vorn"), "fn main() {}");
  // Nothing climbed out next to the directory.
  EXPECT_EQ(TmpContents(), std::set<std::string>{fs::path(app.dir).filename().string()});
  fs::remove_all(app.dir);
}

TEST_F(Extract, EntryDefaultsToMain) {
  EmbeddedApp app = ReadEmbeddedApp(WriteBundle(Zip({{"main.vorn", "fn main() {}"}})));
  ASSERT_TRUE(app.found);
  EXPECT_EQ(app.entry, "main.vorn");
  fs::remove_all(app.dir);
}

TEST_F(Extract, NoApplication) {
  std::string good = Zip({{"main.vorn", "fn main() {}"}});
  std::string magic(buildMagic);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first three rows have no complete trailer. A length of all ones tests the arithmetic:
  // adding the 16 trailer bytes would wrap to 15 and look small enough, so the length must not be
  // accepted on such a sum. The garbage row states its true length, 13, and so reaches the archive
  // reader. The last row is a valid archive whose marker points outside.
  for (const Case& c : std::vector<Case>{
           {"plain executable", kFakeExe},
           {"shorter than a trailer", "VORNAPP"},
           {"only the magic", magic},
           {"length past the start", kFakeExe + good + Le64Bytes(1 << 20) + magic},
           {"length of all ones", kFakeExe + good + Le64Bytes(~uint64_t{0}) + magic},
           {"not a zip archive", kFakeExe + "garbage bytes" + Le64Bytes(13) + magic},
           {"entry outside", kFakeExe + Zip({{".vornapp-entry", "../x.vorn"}}) +
                                 Le64Bytes(Zip({{".vornapp-entry", "../x.vorn"}}).size()) + magic},
       }) {
    EmbeddedApp app = ReadEmbeddedApp(work_.Write("exe", c.bytes));
    EXPECT_FALSE(app.found) << c.name;
    EXPECT_TRUE(TmpContents().empty()) << c.name;
  }
  EXPECT_FALSE(ReadEmbeddedApp(work_.path() / "missing").found);
}

// Sets the uncompressed size that every member's local header and directory record
// declare.
std::string DeclareSize(std::string archive, uint32_t size) {
  // Looks for signatures at every offset instead of walking the records. In the ZIP format the
  // uncompressed size lies 22 bytes into a local header and 24 bytes into a directory record.
  // Compressed data that happened to contain a signature would be patched too, which suits only
  // small test archives.
  for (std::size_t at = 0; at + 4 <= archive.size(); ++at) {
    uint32_t sig = static_cast<uint32_t>(static_cast<unsigned char>(archive[at])) |
                   static_cast<uint32_t>(static_cast<unsigned char>(archive[at + 1])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(archive[at + 2])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(archive[at + 3])) << 24;
    std::size_t field = sig == 0x04034b50 ? 22 : sig == 0x02014b50 ? 24 : 0;
    if (field == 0 || at + field + 4 > archive.size()) continue;
    for (int i = 0; i < 4; ++i) archive[at + field + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return archive;
}

// The compressed size the directory records for the first member.
uint32_t PackedSize(const std::string& archive) {
  // The compressed size lies 20 bytes into a directory record. The archive must have at least one
  // record, since the result of find is used unchecked.
  std::size_t at = archive.find(std::string("PK\1\2", 4));
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(archive[at + 20 + i]);
  return v;
}

TEST(ReadZip, DeclaredSizesAreChecked) {
  // 4 MiB of zeros come close to the highest ratio deflate can reach: a match covers at most 258
  // bytes and costs at least 2 bits, which makes 1032 to 1.
  std::string zeros(4 << 20, '\0');
  ZipWriter big;
  ASSERT_EQ(big.Add("zeros.bin", zeros), nullptr);
  std::string archive;
  ASSERT_EQ(big.Finish(&archive), nullptr);
  // Deflate's best ratio is real: a member that compresses a thousandfold unpacks.
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(archive, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].readable);
  EXPECT_EQ(entries[0].data, zeros);

  ZipWriter small;
  ASSERT_EQ(small.Add("a.vorn", std::string(3000, 'a')), nullptr);
  std::string a;
  ASSERT_EQ(small.Finish(&a), nullptr);
  uint32_t packed = PackedSize(a);
  // At the ratio the archive is read and the member, which inflates to less, is
  // unreadable; past it the archive is refused before anything is inflated.
  ASSERT_TRUE(ReadZip(DeclareSize(a, packed * 1032), &entries));
  EXPECT_FALSE(entries[0].readable);
  EXPECT_FALSE(ReadZip(DeclareSize(a, packed * 1032 + 1), &entries));
  EXPECT_FALSE(ReadZip(DeclareSize(a, 0xfffffffe), &entries));

  // Together the members may unpack to at most 1 GiB.
  std::string noise(1100000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    // Takes the top byte because the low bits of such a generator repeat after short periods,
    // which deflate could exploit.
    c = static_cast<char>(x >> 24);
  }
  ZipWriter many;
  ASSERT_EQ(many.Add("n.bin", noise), nullptr);
  std::string n;
  ASSERT_EQ(many.Finish(&n), nullptr);
  EXPECT_FALSE(ReadZip(DeclareSize(n, 1100000000), &entries));
}

// Damage to one member stays with that member: the archive is still read and the other entry
// remains usable. Cutting three bytes from the end damages the end record instead, and the whole
// archive is refused.
TEST(ReadZip, DamagedMemberIsUnreadable) {
  ZipWriter zip;
  std::string text(4000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(zip.Add("a.vorn", text), nullptr);
  ASSERT_EQ(zip.Add("b.vorn", "second"), nullptr);
  std::string archive;
  ASSERT_EQ(zip.Finish(&archive), nullptr);

  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(archive, &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, text);
  EXPECT_EQ(entries[1].data, "second");

  // Flip a byte in the first member's compressed data (after its 30-byte header and name).
  archive[30 + 6 + 5] ^= 0x55;
  ASSERT_TRUE(ReadZip(archive, &entries));
  EXPECT_FALSE(entries[0].readable);
  EXPECT_TRUE(entries[1].readable);

  EXPECT_FALSE(ReadZip("not a zip", &entries));
  EXPECT_FALSE(ReadZip(archive.substr(0, archive.size() - 3), &entries));
}

// Six one-byte members each claiming almost 4 GiB: no application, nothing allocated
// for the claims, and no directory left behind, under a 1 GiB address-space limit.
TEST_F(Extract, HugeDeclaredSizesMeanNoApplication) {
  std::vector<std::pair<std::string, std::string>> members = {{".vornapp-entry", "main.vorn"}};
  for (int i = 0; i < 6; ++i) members.push_back({"m" + std::to_string(i) + ".vorn", "x"});
  std::string bundle = WriteBundle(DeclareSize(Zip(members), 0xfffffffe));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit codes tell the outcomes apart: 0 for no application, 1 for one found, 3 if the
    // limit could not be set and 4 for an exception, such as a failed allocation.
    rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      _exit(ReadEmbeddedApp(bundle).found ? 1 : 0);
    } catch (...) {
      _exit(4);  // never back into the test runner from the child
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TmpContents().empty());
}

// Runs an unpacked bundle in this process, from an empty working directory and with the project
// deleted, so the import has to resolve beside the unpacked main.vorn. The script path counts as
// args[0], which makes the length 3.
TEST_F(Extract, BundledProjectRunsWithArguments) {
  Project p;
  p.dir.Write("app/main.vorn",
              "import \"lib/util.vorn\"\n"
              "fn main() {\n"
              "  say(util.greet(args[1]))\n"
              "  say(len(args))\n"
              "  say(args[2])\n"
              "}\n");
  std::ostringstream report;
  ASSERT_EQ(BuildFromExecutable(p.exe, p.App(), "", p.Out(), report), nullptr);
  // The bundle needs nothing of the project once it is built.
  fs::remove_all(p.App());

  EmbeddedApp app = ReadEmbeddedApp(p.Out());
  ASSERT_TRUE(app.found);
  TempDir clean;
  ScopedCwd cwd(clean.path());
  auto out = std::make_shared<runtime::StringStream>();
  auto err = std::make_shared<runtime::StringStream>();
  int code = cmdRun({app.dir + "/" + app.entry, "help", "two words"}, CommandIO{out, err});
  EXPECT_EQ(code, 0) << err->Contents();
  EXPECT_EQ(out->Contents(), "hello help\n3\ntwo words\n");
  fs::remove_all(app.dir);
}

// The vorn executable next to the test's build tree, or empty.
std::string VornExecutable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // Goes three levels up from the test binary: /b/tests/vorn/bundle_test leads to /b/vorn. Where
  // /proc is absent, canonical sets ec and the result is empty, which makes the callers skip.
  fs::path vorn = exe.parent_path().parent_path().parent_path() / "vorn";
  return !ec && fs::exists(vorn) ? vorn.string() : "";
}

struct ProcessResult {
  // Stays -1 when the child does not exit normally, for instance when a signal kills it, so it
  // cannot be mistaken for an exit status.
  int code = -1;
  std::string out;
};

// Runs a program in `cwd` with TMPDIR set (and its address space limited to
// `as_limit` bytes unless 0), collecting its standard output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const fs::path& cwd,
                         const fs::path& tmpdir, rlim_t as_limit = 0) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(fds[0]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    rlimit limit{as_limit, as_limit};
    if (as_limit != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    std::vector<char*> args;
    // The array points into argv's strings, which stay alive until execv replaces the process.
    // execv does not search PATH, so argv[0] has to be a path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Without this close the parent would keep a write end open and the read loop would wait forever
  // for the end of the output. Reading to the end before waitpid also keeps a child from blocking
  // on a full pipe.
  close(fds[1]);
  ProcessResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

TEST(BundleExecutable, RunsTheApplicationWithEveryArgument) {
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  TempDir work;
  work.Write("proj/lib/util.vorn", "fn greet(name) {\n  return \"hello \" + name\n}\n");
  work.Write("proj/main.vorn",
             "import \"lib/util.vorn\"\n"
             "fn main() {\n"
             "  say(util.greet(args[1]))\n"
             "  say(args[2])\n"
             "  say(len(args))\n"
             "}\n");
  // The placeholder files are there to create the two directories.
  work.Write("run/.keep", "");
  work.Write("tmp/.keep", "");
  fs::path tmp = work.path() / "tmp";
  // The output name has no directory part, so the report's run line puts ./ before it to make it a
  // usable command.
  ProcessResult built = RunProcess({vorn, "build", "proj", "-o", "app"}, work.path(), tmp);
  ASSERT_EQ(built.code, 0) << built.out;
  EXPECT_EQ(built.out, "built app (main.vorn + vendor/)\nrun:  ./app\n");

  // Words that are toolchain commands reach the application as its own arguments.
  fs::remove_all(work.path() / "proj");
  ProcessResult run =
      RunProcess({(work.path() / "app").string(), "version", "help me"}, work.path() / "run", tmp);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "hello version\nhelp me\n3\n");
  // The unpacked copy is gone once the application ended.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".keep"});
}

// A bundle that cannot be used must behave like the plain toolchain: version prints the
// toolchain's version, and tmp still holds just its placeholder.
TEST(BundleExecutable, CorruptTrailerFallsBackToTheToolchain) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
  std::string vorn = VornExecutable();
  if (vorn.empty()) GTEST_SKIP() << "the vorn executable is not built";
  TempDir work;
  std::string exe = ReadAll(vorn);
  std::string magic(buildMagic);
  work.Write("tmp/.keep", "");
  struct Case {
    const char* name;
    std::string tail;
  };
  std::vector<std::pair<std::string, std::string>> members = {{".vornapp-entry", "main.vorn"}};
  for (int i = 0; i < 6; ++i) members.push_back({"m" + std::to_string(i) + ".vorn", "x"});
  ZipWriter zip;
  for (const auto& [name, data] : members) ASSERT_EQ(zip.Add(name, data), nullptr);
  std::string huge;
  ASSERT_EQ(zip.Finish(&huge), nullptr);
  huge = DeclareSize(huge, 0xfffffffe);
  // One length, 1 TiB, reaches far before the start of the file; the next is the true 17 bytes of
  // text that is no archive; the last belongs to an archive with false sizes.
  for (const Case& c :
       std::vector<Case>{{"length past the start", "zz" + Le64Bytes(uint64_t{1} << 40) + magic},
                         {"not an archive", "not a zip archive" + Le64Bytes(17) + magic},
                         {"huge declared sizes", huge + Le64Bytes(huge.size()) + magic}}) {
    // The same path is rewritten for each row. That works because RunProcess waits for the child,
    // and writing to a program that is still running would fail.
    std::string copy = work.Write("vorn-copy", exe + c.tail);
    fs::permissions(copy, fs::perms(0755));
    ProcessResult r =
        RunProcess({copy, "version"}, work.path(), work.path() / "tmp", rlim_t{4000} << 20);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "vorn 0.6.2\n") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path() / "tmp"), fs::directory_iterator()),
              1)
        << c.name;
  }
}

}  // namespace
}  // namespace vorn
