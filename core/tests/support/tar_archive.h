// Tar archives built inside the tests (libarchive), entry by entry, odd entries included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace vernair::test {

// What content holds depends on kind: the bytes of a File, the target path of a Symlink or
// Hardlink. For Dir and Fifo it is ignored.
struct Entry {
  std::string path;
  std::string content;
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  int perm = 0644;
};

// A tar archive, gzip-compressed unless `plain`.
inline std::string make_archive(const std::vector<Entry>& entries, bool plain = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (!plain) archive_write_add_filter_gzip(a);
  // The callback appends each block libarchive hands over to out, and returning n tells it that
  // the whole block was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.perm);
    switch (e.kind) {
      // A tar header records the length before the data, so the size has to be set before
      // archive_write_header.
      case Entry::File: archive_entry_set_filetype(en, AE_IFREG); archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size())); break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Symlink: archive_entry_set_filetype(en, AE_IFLNK); archive_entry_set_symlink(en, e.content.c_str()); break;
      // A hard link is a regular entry that names an earlier path. It gets no size, and its
      // content is never written as data.
      case Entry::Hardlink: archive_entry_set_filetype(en, AE_IFREG); archive_entry_set_hardlink(en, e.content.c_str()); break;
      case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_write_header(a, en);
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes buffered blocks and the end of the archive through the callback, so out is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vernair::test
