// Application bundles: a copy of the vorn executable with a ZIP archive of a
// project's scripts appended, then the archive's length (8 bytes, little-endian)
// and the magic "VORNAPP\0". `Build` writes one; `CheckEmbeddedApp` runs at every
// start and unpacks the archive of a bundled executable into a temporary directory.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace vorn {

inline constexpr std::string_view buildMagic{"VORNAPP\0", 8};

// A ZIP archive built in memory; members are deflate-compressed, without
// modification times.
class ZipWriter {
 public:
  // Fails when the member would not fit the archive's 32-bit sizes.
  runtime::HostErr Add(const std::string& name, std::string_view data);
  // The whole archive: local headers with data, central directory, end record.
  runtime::HostErr Finish(std::string* archive);

 private:
  struct Member {
    std::string name;
    uint32_t crc;
    uint32_t size;
    uint32_t compressed_size;
    uint32_t offset;
  };
  std::string data_;
  std::vector<Member> members_;
};

// Adds the bytes of file `src` as member `name`.
runtime::HostErr addFileToZip(ZipWriter& zip, const std::string& src, const std::string& name);

// One member of an archive read back.
struct ZipEntry {
  std::string name;
  std::string data;
  bool readable;  // false: unsupported method, encrypted, damaged or bad checksum
};

// Reads an archive held in memory into its members, in archive order. False when
// the bytes are not a ZIP archive.
bool ReadZip(std::string_view archive, std::vector<ZipEntry>* entries);

// Writes the bundle of project `dir` with entry script `entry` (empty: "main.vorn")
// to `output` (empty: the entry's base name without ".vorn") and reports it on
// standard output. Null on success.
runtime::HostErr Build(const std::string& dir, const std::string& entry, const std::string& output);

// Build with the executable to copy named explicitly and the report written to `out`.
runtime::HostErr BuildFromExecutable(const std::string& exe_path, const std::string& dir,
                                     const std::string& entry, const std::string& output,
                                     std::ostream& out);

// Ad-hoc code signature where the platform has `codesign`; a no-op elsewhere.
void signBinary(const std::string& path);

struct EmbeddedApp {
  bool found = false;
  std::string dir;    // the temporary directory holding the unpacked project
  std::string entry;  // the entry script, relative to dir
};

// Unpacks the application appended to the running executable, if there is one.
// Every failure means no application. The caller removes `dir` when done.
EmbeddedApp CheckEmbeddedApp();

// CheckEmbeddedApp for the executable at `exe_path`.
EmbeddedApp ReadEmbeddedApp(const std::string& exe_path);

}  // namespace vorn
