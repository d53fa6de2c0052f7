// libarchive, loaded on first use by the archive package and by package installation
// rather than linked: it brings libxml2 and ICU with it, the largest share of what every
// run of vorn would otherwise map at start-up. Include only from the .cpp files that
// read or write archives (they carry libarchive's include directories).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <mutex>
#include <string>

#include "runtime/dynlib.h"

namespace vorn::runtime {

inline constexpr const char* kLibarchiveSoname = "libarchive.so.13";

// The functions the two users call, named as in archive.h.
struct LibarchiveApi {
  decltype(&::archive_entry_copy_stat) archive_entry_copy_stat = nullptr;
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_free) archive_entry_free = nullptr;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
  decltype(&::archive_entry_new) archive_entry_new = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
  decltype(&::archive_entry_set_gname) archive_entry_set_gname = nullptr;
  decltype(&::archive_entry_set_pathname) archive_entry_set_pathname = nullptr;
  decltype(&::archive_entry_set_uname) archive_entry_set_uname = nullptr;
  decltype(&::archive_entry_size) archive_entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_read_data) archive_read_data = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_open) archive_read_open = nullptr;
  decltype(&::archive_read_open_fd) archive_read_open_fd = nullptr;
  decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip) archive_read_support_format_zip = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable = nullptr;
  decltype(&::archive_set_error) archive_set_error = nullptr;
  decltype(&::archive_write_close) archive_write_close = nullptr;
  decltype(&::archive_write_data) archive_write_data = nullptr;
  decltype(&::archive_write_free) archive_write_free = nullptr;
  decltype(&::archive_write_header) archive_write_header = nullptr;
  decltype(&::archive_write_new) archive_write_new = nullptr;
  decltype(&::archive_write_open_fd) archive_write_open_fd = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) archive_write_set_bytes_in_last_block = nullptr;
  decltype(&::archive_write_set_format_pax_restricted) archive_write_set_format_pax_restricted = nullptr;
  std::string error;  // why loading failed; empty once every function is found
};

// The table, loaded once; check error() before calling through it.
inline const LibarchiveApi& Libarchive() {
  // Never destroyed: archives released during exit still call through it.
  static LibarchiveApi& api = *new LibarchiveApi;
  static std::once_flag once;
  std::call_once(once, [] {
    DynLib lib(kLibarchiveSoname);
    lib.Bind("archive_entry_copy_stat", &api.archive_entry_copy_stat);
    lib.Bind("archive_entry_filetype", &api.archive_entry_filetype);
    lib.Bind("archive_entry_free", &api.archive_entry_free);
    lib.Bind("archive_entry_hardlink", &api.archive_entry_hardlink);
    lib.Bind("archive_entry_new", &api.archive_entry_new);
    lib.Bind("archive_entry_pathname", &api.archive_entry_pathname);
    lib.Bind("archive_entry_pathname_utf8", &api.archive_entry_pathname_utf8);
    lib.Bind("archive_entry_perm", &api.archive_entry_perm);
    lib.Bind("archive_entry_set_gname", &api.archive_entry_set_gname);
    lib.Bind("archive_entry_set_pathname", &api.archive_entry_set_pathname);
    lib.Bind("archive_entry_set_uname", &api.archive_entry_set_uname);
    lib.Bind("archive_entry_size", &api.archive_entry_size);
    lib.Bind("archive_entry_size_is_set", &api.archive_entry_size_is_set);
    lib.Bind("archive_error_string", &api.archive_error_string);
    lib.Bind("archive_read_data", &api.archive_read_data);
    lib.Bind("archive_read_free", &api.archive_read_free);
    lib.Bind("archive_read_new", &api.archive_read_new);
    lib.Bind("archive_read_next_header", &api.archive_read_next_header);
    lib.Bind("archive_read_open", &api.archive_read_open);
    lib.Bind("archive_read_open_fd", &api.archive_read_open_fd);
    lib.Bind("archive_read_open_filename", &api.archive_read_open_filename);
    lib.Bind("archive_read_support_filter_gzip", &api.archive_read_support_filter_gzip);
    lib.Bind("archive_read_support_format_tar", &api.archive_read_support_format_tar);
    lib.Bind("archive_read_support_format_zip", &api.archive_read_support_format_zip);
    lib.Bind("archive_read_support_format_zip_seekable", &api.archive_read_support_format_zip_seekable);
    lib.Bind("archive_set_error", &api.archive_set_error);
    lib.Bind("archive_write_close", &api.archive_write_close);
    lib.Bind("archive_write_data", &api.archive_write_data);
    lib.Bind("archive_write_free", &api.archive_write_free);
    lib.Bind("archive_write_header", &api.archive_write_header);
    lib.Bind("archive_write_new", &api.archive_write_new);
    lib.Bind("archive_write_open_fd", &api.archive_write_open_fd);
    lib.Bind("archive_write_set_bytes_in_last_block", &api.archive_write_set_bytes_in_last_block);
    lib.Bind("archive_write_set_format_pax_restricted", &api.archive_write_set_format_pax_restricted);
    api.error = lib.error();
  });
  return api;
}

}  // namespace vorn::runtime
