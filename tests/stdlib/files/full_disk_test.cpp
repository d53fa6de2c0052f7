// Every member that replaces a file keeps the old one whole when the disk fills: the test
// mounts a small tmpfs in a mount namespace of its own (so it needs root), fills it, and
// has each writer try to replace a file there.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/env.h"
#include "stdlib/files/packages.h"
#include "stdlib/pkg.h"

namespace vorn::stdlib {
namespace {

using runtime::Value;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in a directory other than . and ..
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Calls a package member; the result of the call.
runtime::ResultObj* Call(const Value& pkg, const char* member, std::vector<Value> args,
                         Value* keep) {
  Value fn;
  EXPECT_TRUE(pkg.AsMap()->Get(member, &fn)) << member;
  runtime::Outcome o = fn.AsBuiltin()->fn(std::span<const Value>(args.data(), args.size()));
  EXPECT_TRUE(o.ok());
  *keep = o.value;
  return keep->AsResult();
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // A mount namespace of this process alone: the tmpfs vanishes with it.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    }
    std::string tmpl = ::testing::TempDir() + "vorn_full_disk_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::rmdir(dir_.c_str());
      GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
    env_ = runtime::NewEnv();
  }
  void TearDown() override {
    if (!mounted_) return;
    ::umount(dir_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Writes the old file, fills the disk, runs `write`, frees the disk again.
  void Check(const std::string& name,
             const std::function<runtime::ResultObj*(const std::string&, Value*)>& write) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    const std::string old = "old content of " + name + "\n";
    std::ofstream(path, std::ios::binary) << old;
    ::chmod(path.c_str(), 0640);
    const std::string filler = dir_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    Value keep;
    runtime::ResultObj* r = write(path, &keep);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->ok);
    if (!r->ok) {
      Value msg;
      r->err.AsStruct()->Get("message", &msg);
      EXPECT_NE(msg.String().find("no space left on device"), std::string::npos) << msg.String();
    }
    const std::string now = ReadAll(path);
    EXPECT_EQ(now.substr(0, 80), old) << now.size() << " bytes";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::unlink(filler.c_str());
    EXPECT_EQ(Names(dir_), std::vector<std::string>{name}) << "no temporary file is left";
    ::unlink(path.c_str());
  }

  std::string dir_;
  bool mounted_ = false;
  std::shared_ptr<runtime::Env> env_;
};

TEST_F(FullDisk, EveryWriterKeepsTheOldFile) {
  const std::string big(16 * 1024, 'x');
  Value map = runtime::NewMap();
  map.AsMap()->Set("key", runtime::Str(big));
  Value ini = runtime::NewMap();
  ini.AsMap()->Set("DEFAULT", map);
  Value rows = runtime::List({runtime::List({runtime::Str(big)})});
  auto member = [&](Value pkg, const char* name, Value value) {
    return [pkg, name, value](const std::string& path, Value* keep) {
      return Call(pkg, name, {runtime::Str(path), value}, keep);
    };
  };
  Check("a.yaml", member(packageYAML(), "save", map));
  Check("a.toml", member(packageTOML(), "save", map));
  Check("a.ini", member(packageINI(), "save", ini));
  Check("a.csv", member(packageCSV(), "write", rows));
  Check("a.jsonl", member(packageJSONL(env_.get()), "write", rows));
  Check("a.txt", member(packageFS(), "write", runtime::Str(big)));
}

}  // namespace
}  // namespace vorn::stdlib
