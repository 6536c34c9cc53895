// The private steps of the ZIP preparation and the seam its tests fail the
// file operations through.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tarn::native::detail {

// Copies text into a caller's buffer, cut to fit; nothing without a buffer.
void put_text(char* out, unsigned size, const std::string& text);
// put_text of the sentence, and 0 for the caller to answer.
int fail(char* error, unsigned size, const std::string& sentence);

// The file operations of the preparation; each answers 0 or an errno value.
// Tests replace them to fail one call.
struct ArchiveFileOps {
  int (*query)(const char* path, struct stat* st);  // does not follow a link
  int (*rename)(const char* from, const char* to);   // never replaces anything
  int (*remove_tree)(const char* path);              // never follows a link
};
ArchiveFileOps& archive_file_ops();
ArchiveFileOps default_archive_file_ops();

// Removes path and everything below it; a missing path is success.
bool clean_tree(const std::filesystem::path& path, std::string& text);
// The check of an executable unpacked below prepared, and its path once
// prepared is published as final, in out.
bool validate_prepared_executable(const std::filesystem::path& exe, const std::filesystem::path& prepared,
                                  const std::filesystem::path& final, char* out, unsigned out_size, char* error,
                                  unsigned error_size);
// Swaps prepared in for destination, keeping the old one as backup until
// the new one is in place.
bool accept_preparation(const std::filesystem::path& prepared, const std::filesystem::path& destination,
                        const std::filesystem::path& backup, std::string& text);

}  // namespace tarn::native::detail
