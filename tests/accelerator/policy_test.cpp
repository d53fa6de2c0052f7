// The load policy on real files: symbolic links, allow-list files and directories,
// pinned and sidecar digests in their accepted and refused forms.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "accelerator/accelerator.h"

namespace vorn::accelerator {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory holding one file that stands for a plugin. No load here is
// expected to produce a plugin: the "unavailable" error is the sign that all policy checks were
// passed, and any other text names the check that refused.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would otherwise steer the loads.
    for (const char* v : {"VORN_ACCELERATOR_DISABLE", "VORN_ACCELERATOR_ALLOWLIST",
                          "VORN_ACCELERATOR_CHECKSUM", "VORN_ACCELERATOR_REQUIRE_CHECKSUM"}) {
      unsetenv(v);
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/accel-policy-XXXXXX";
    dir_ = fs::path(mkdtemp(tmpl)).string();
    // Load reports resolved paths, so the expected texts would not match if the temporary
    // directory were reached through a symbolic link.
    dir_ = fs::canonical(dir_).string();
    fs::create_directories(dir_ + "/plugins/deep");
    lib_ = dir_ + "/plugins/deep/libfast.so";
    write(lib_, "plugin bytes\n");
    ASSERT_EQ(FileSHA256(lib_, &digest_), "");
  }
  void TearDown() override {
    // The environment belongs to the process, so settings left behind would reach the tests that
    // follow.
    for (const char* v : {"VORN_ACCELERATOR_DISABLE", "VORN_ACCELERATOR_ALLOWLIST",
                          "VORN_ACCELERATOR_CHECKSUM", "VORN_ACCELERATOR_REQUIRE_CHECKSUM"}) {
      unsetenv(v);
    }
    fs::remove_all(dir_);
  }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next load reads it. An existing file is replaced.
    std::ofstream(path) << text;
  }
  // Returns the error text and checks on the way that a refused load leaves no plugin.
  std::string load(const std::string& path) {
    std::unique_ptr<Plugin> p;
    Status st = Load(path, &p);
    EXPECT_EQ(p, nullptr);
    return st;
  }
  std::string unavailable() const { return std::string(kErrUnavailable) + ": " + lib_; }

  std::string dir_;
  std::string lib_;
  std::string digest_;
};

TEST_F(Policy, DigestIsStreamedSha256) {
  // A digest of 32 bytes written as two hex characters each.
  EXPECT_EQ(digest_.size(), 64u);
  std::string again;
  ASSERT_EQ(FileSHA256(lib_, &again), "");
  EXPECT_EQ(again, digest_);
  std::string empty;
  write(dir_ + "/empty", "");
  // An empty file is valid input and gives the digest of zero bytes, not an error.
  ASSERT_EQ(FileSHA256(dir_ + "/empty", &empty), "");
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Policy, ChecksAndThenUnavailable) {
  EXPECT_EQ(load(" \t"), "accelerator plugin path is required");
  EXPECT_EQ(load(lib_), unavailable());
  // Blanks and case are ignored, and the message says "=1" whatever the value was.
  setenv("VORN_ACCELERATOR_DISABLE", " Yes ", 1);
  EXPECT_EQ(load(lib_), "accelerator plugins are disabled (VORN_ACCELERATOR_DISABLE=1)");
  // Being set is not enough; "0" leaves plugins enabled.
  setenv("VORN_ACCELERATOR_DISABLE", "0", 1);
  EXPECT_EQ(load(lib_), unavailable());
  // Searching backwards from position 0 can match only at the start, so the rest of the message is
  // left open.
  EXPECT_EQ(load(dir_ + "/missing.so").rfind("resolve accelerator plugin: ", 0), 0u);
  EXPECT_EQ(load(dir_), "accelerator plugin path must name a shared library");
  // A symbolic link is resolved before every later check and in the message.
  fs::create_symlink(lib_, dir_ + "/link.so");
  EXPECT_EQ(load(dir_ + "/link.so"), unavailable());
  // Relative paths are taken against the working directory.
  fs::path old = fs::current_path();
  // The working directory belongs to the process too, so it is put back below before the fixture
  // deletes this one.
  fs::current_path(dir_ + "/plugins");
  EXPECT_EQ(load("deep/../deep/libfast.so"), unavailable());
  fs::current_path(old);
}

TEST_F(Policy, AllowList) {
  // Semicolon, comma and colon all separate entries, and blanks around an entry are dropped. An
  // entry may be a directory, which admits files at any depth below it, or the file itself. One
  // that does not exist does not spoil the others, and "." and ".." parts are resolved before
  // comparing.
  struct {
    std::string list;
    bool admitted;
  } cases[] = {
      {dir_ + "/plugins", true},
      {dir_ + "/plugins/", true},
      {"  ;" + dir_ + "/other, " + dir_ + "/plugins/deep/libfast.so", true},
      {dir_ + "/plug", false},  // a name prefix is not a directory
      {dir_ + "/plugins/deep/libfast", false},
      {dir_ + "/nothere:" + dir_ + "/plugins/./deep/../deep", true},
  };
  for (const auto& c : cases) {
    setenv("VORN_ACCELERATOR_ALLOWLIST", c.list.c_str(), 1);
    EXPECT_EQ(load(lib_), c.admitted ? unavailable()
                                     : "accelerator plugin \"" + lib_ +
                                           "\" is outside VORN_ACCELERATOR_ALLOWLIST")
        << c.list;
  }
  // A file beside the directory whose name starts with the directory's name.
  write(dir_ + "/pluginsX.so", "x");
  setenv("VORN_ACCELERATOR_ALLOWLIST", (dir_ + "/plugins").c_str(), 1);
  EXPECT_EQ(
      load(dir_ + "/pluginsX.so"),
      "accelerator plugin \"" + dir_ + "/pluginsX.so\" is outside VORN_ACCELERATOR_ALLOWLIST");
  // An allow-listed symbolic link admits the file it points to.
  fs::create_symlink(dir_ + "/plugins", dir_ + "/alias");
  setenv("VORN_ACCELERATOR_ALLOWLIST", (dir_ + "/alias").c_str(), 1);
  EXPECT_EQ(load(lib_), unavailable());
  // A list of separators alone is refused instead of being treated as no list, which would admit
  // every path.
  setenv("VORN_ACCELERATOR_ALLOWLIST", " ;, : ", 1);
  EXPECT_EQ(load(lib_), "VORN_ACCELERATOR_ALLOWLIST is set but empty after parsing");
}

TEST_F(Policy, PinnedChecksum) {
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  setenv("VORN_ACCELERATOR_CHECKSUM", ("  " + upper + " ").c_str(), 1);
  EXPECT_EQ(load(lib_), unavailable());
  // With 63 characters the length check answers, before any look at the digits.
  setenv("VORN_ACCELERATOR_CHECKSUM", digest_.substr(1).c_str(), 1);
  EXPECT_EQ(load(lib_), "accelerator checksum must be 64 hex characters");
  // Replacing one character keeps the length at 64, so this value reaches the hex check.
  std::string bad = "g" + digest_.substr(1);
  setenv("VORN_ACCELERATOR_CHECKSUM", bad.c_str(), 1);
  EXPECT_EQ(load(lib_),
            "accelerator checksum is not valid hex: encoding/hex: invalid byte: U+0067 'g'");
  // Well formed but different, so the comparison itself fails; the message names the source of the
  // expected digest.
  std::string other(64, '0');
  setenv("VORN_ACCELERATOR_CHECKSUM", other.c_str(), 1);
  EXPECT_EQ(load(lib_), "accelerator plugin checksum mismatch (VORN_ACCELERATOR_CHECKSUM): got " +
                            digest_ + ", want " + other);
}

TEST_F(Policy, SidecarAndRequirement) {
  setenv("VORN_ACCELERATOR_REQUIRE_CHECKSUM", "true", 1);
  EXPECT_EQ(load(lib_), "accelerator checksum required (set VORN_ACCELERATOR_CHECKSUM or provide " +
                            lib_ + ".sha256)");
  // The usual checksum line, digest then file name, is accepted: the first word is what counts.
  write(lib_ + ".sha256", digest_ + "  libfast.so\n");
  EXPECT_EQ(load(lib_), unavailable());
  // A blank sidecar has an error of its own and is not treated as a missing one.
  write(lib_ + ".sha256", " \n\t");
  EXPECT_EQ(load(lib_), "accelerator checksum sidecar " + lib_ + ".sha256 is empty");
  unsetenv("VORN_ACCELERATOR_REQUIRE_CHECKSUM");
  // A malformed sidecar is reported even when no digest is required.
  write(lib_ + ".sha256", digest_.substr(0, 63));
  EXPECT_EQ(load(lib_), "accelerator checksum must be 64 hex characters");
  std::string other(64, 'a');
  write(lib_ + ".sha256", other);
  EXPECT_EQ(load(lib_), "accelerator plugin checksum mismatch (" + lib_ + ".sha256): got " +
                            digest_ + ", want " + other);
  // The pinned digest takes precedence over the sidecar.
  setenv("VORN_ACCELERATOR_CHECKSUM", digest_.c_str(), 1);
  // The sidecar still holds the wrong digest written above, so passing shows that it no longer
  // decides.
  EXPECT_EQ(load(lib_), unavailable());
}

TEST(EnvTruthy, Values) {
  for (const char* t : {"1", "on", "YES", " true "}) EXPECT_TRUE(EnvTruthy(t)) << t;
  // The whole word must match, so "truthy" fails although it begins like "true", and "2" is not
  // taken as a non-zero number.
  for (const char* f : {"", "0", "no", "truthy", "2"}) EXPECT_FALSE(EnvTruthy(f)) << f;
  // Null is what getenv returns for a variable that is not set.
  EXPECT_FALSE(EnvTruthy(nullptr));
}

}  // namespace
}  // namespace vorn::accelerator
