// libarchive, loaded on first use by the archive package and by package installation
// rather than linked: it brings libxml2 and ICU with it, the largest share of what every
// run of vorn would otherwise map at start-up. Include only from the .cpp files that
// read or write archives (they carry libarchive's include directories).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <mutex>
#include <string>

#include "runtime/dynlib.h"

namespace vorn::runtime {

inline constexpr const char* kLibarchiveSoname = "libarchive.so.13";

// The functions the two users call, named as in archive.h.
#define LIBARCHIVE_FUNCTIONS(X)               \
  X(archive_entry_copy_stat)                  \
  X(archive_entry_filetype)                   \
  X(archive_entry_free)                       \
  X(archive_entry_hardlink)                   \
  X(archive_entry_new)                        \
  X(archive_entry_pathname)                   \
  X(archive_entry_pathname_utf8)              \
  X(archive_entry_perm)                       \
  X(archive_entry_set_gname)                  \
  X(archive_entry_set_pathname)               \
  X(archive_entry_set_uname)                  \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_error_string)                     \
  X(archive_filter_bytes)                     \
  X(archive_read_data)                        \
  X(archive_read_free)                        \
  X(archive_read_new)                         \
  X(archive_read_next_header)                 \
  X(archive_read_open)                        \
  X(archive_read_open_fd)                     \
  X(archive_read_support_format_tar)          \
  X(archive_read_support_format_zip_seekable) \
  X(archive_set_error)                        \
  X(archive_write_close)                      \
  X(archive_write_data)                       \
  X(archive_write_free)                       \
  X(archive_write_header)                     \
  X(archive_write_new)                        \
  X(archive_write_open_fd)                    \
  X(archive_write_set_bytes_in_last_block)    \
  X(archive_write_set_format_pax_restricted)
struct LibarchiveApi {
  VORN_DYNLIB_FUNCTIONS(LIBARCHIVE_FUNCTIONS)
  std::string error;  // why loading failed; empty once every function is found
};

// The table, loaded once; check error() before calling through it.
inline const LibarchiveApi& Libarchive() {
  // Never destroyed: archives released during exit still call through it.
  static LibarchiveApi& api = *new LibarchiveApi;
  static std::once_flag once;
  std::call_once(once, [] {
    DynLib lib(kLibarchiveSoname);
    VORN_DYNLIB_BIND(lib, api, LIBARCHIVE_FUNCTIONS);
    api.error = lib.error();
  });
  return api;
}

// The error text of a failed call; libarchive leaves it unset on some failures of
// damaged archives.
inline std::string LibarchiveError(struct archive* a) {
  const char* text = Libarchive().archive_error_string(a);
  return text != nullptr && *text != '\0' ? text : "damaged archive";
}

// Runs libarchive's calls on this thread under a UTF-8 locale: it converts entry names
// between UTF-8 and the locale's character set, and the process's own locale ("C")
// has no room for names beyond ASCII. Hold one from before an archive object is made
// until after it is freed.
class LibarchiveLocale {
 public:
  LibarchiveLocale() {
    static locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) old_ = uselocale(utf8);
  }
  ~LibarchiveLocale() {
    if (old_ != static_cast<locale_t>(0)) uselocale(old_);
  }
  LibarchiveLocale(const LibarchiveLocale&) = delete;
  LibarchiveLocale& operator=(const LibarchiveLocale&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace vorn::runtime
