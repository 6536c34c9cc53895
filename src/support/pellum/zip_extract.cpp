// ZIP extraction into a new directory: every check before the first write,
// staged and published with a rename that never replaces anything, and
// nothing left behind on failure.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "zip_internal.hpp"

namespace fs = std::filesystem;

namespace pellum::zip {
namespace {

using detail::ArchiveReader;
using detail::Budget;
using detail::Entry;
using detail::fail;

// With staged, the tree is written beside the destination and renamed into place. With direct, it
// is written in the destination itself while a marker file says it may be incomplete.
enum class Publish { staged, direct };

// "dir/" and "dir" name the same destination; the suffixes go on "dir".
fs::path without_trailing_separator(const fs::path& p) {
  // A path ending in a separator has no filename, so "a/dir/" becomes "a/dir". A root has no
  // filename either but must stay as it is.
  return p.has_filename() || !p.has_parent_path() || p == p.root_path() ? p : p.parent_path();
}

fs::path with_suffix(const fs::path& destination, std::string_view suffix) {
  // The separator goes first, otherwise "out/" plus a suffix would name something inside the
  // directory instead of a sibling of it.
  fs::path p = without_trailing_separator(destination);
  p += suffix;
  return p;
}

// 1 exists (any kind, a dangling symlink too), 0 absent, -1 unreadable.
int lexists(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) == 0) return 1;
  // Only ENOENT counts as absent. Other errors, such as a denied search permission, give -1 so
  // that callers stop instead of assuming the path is free.
  return errno == ENOENT ? 0 : -1;
}

std::string_view last_component(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Exceptions from the callback become an ordinary false with a message, so extract_entries still
// reaches its cleanup. An empty callback counts as success.
bool notify_progress(const Progress& progress, std::size_t done, std::size_t total, std::string& error) {
  if (!progress) return true;
  try {
    progress(done, total);
    return true;
  } catch (const std::exception& ex) {
    return fail(error, std::string("archive extraction progress callback failed: ") + ex.what());
  } catch (...) {
    return fail(error, "archive extraction progress callback failed");
  }
}

// Removes what an extraction wrote; false when something stayed.
bool discard_extraction(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return true;
  // Appended, not assigned, so the message keeps the failure that led to the cleanup.
  error += "; additionally could not remove extraction directory: " + dir.string();
  return false;
}

// Loops because write may accept only part of the piece; an interrupted call is repeated with the
// same remainder.
bool write_all(int fd, std::span<const unsigned char> piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since repeating a write that makes no progress could loop
    // forever.
    if (n <= 0) return false;
    piece = piece.subspan(std::size_t(n));
  }
  return true;
}

bool create_directories(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error, "could not create extracted archive directory: " + dir.string());
  return true;
}

// Writes the listed entries below root and stops at the first failure, leaving the partial tree
// for extract_entries to remove.
bool write_entries(ArchiveReader& archive, const std::vector<Entry>& list, const fs::path& root,
                   const Progress& progress, std::string& error) {
  std::size_t total = 0;
  for (const Entry& e : list) total += e.expanded_size;
  // Reports come about once per percent: a total of 5000 gives a step of 50. A total below 100
  // would give 0, so the step is then 1.
  const std::size_t step = total / 100 > 0 ? total / 100 : 1;
  std::size_t done = 0, next = step;
  if (!notify_progress(progress, 0, total, error)) return false;
  for (const Entry& e : list) {
    const fs::path target = root / e.name;
    if (e.is_directory()) {
      if (!create_directories(target, error)) return false;
      continue;
    }
    // An archive may hold "a/b.txt" without an entry for "a/", or list that entry later, so the
    // parent is created here.
    if (!create_directories(target.parent_path(), error)) return false;
    // O_NOFOLLOW: the tree is ours, but never write through a link.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(error, "could not create extracted archive file: " + target.string());
    // Kept apart from error so that the callback's own message can be put back below, whatever
    // stream_entry stores when its sink returns false.
    std::string progress_error;
    bool ok = detail::stream_entry(
        archive, e,
        [&](std::span<const unsigned char> piece) {
          if (!write_all(fd, piece)) return false;
          done += piece.size();
          // The condition done < total holds back the final report, which is sent once the last
          // file has been closed.
          if (done >= next && done < total) {
            if (!notify_progress(progress, done, total, progress_error)) return false;
            next = done + step;
          }
          return true;
        },
        error);
    if (!ok) {
      ::close(fd);
      // A callback failure is the real cause here, so its message replaces the one from streaming.
      if (!progress_error.empty()) error = progress_error;
      return false;
    }
    // Close can report a write error that was delayed, so its result decides whether the file
    // counts as written.
    if (::close(fd) != 0) return fail(error, "could not finish extracted archive file: " + target.string());
  }
  // Completion is reported only after all files are closed, and the callback can still fail the
  // extraction here. An empty archive gets two reports of 0 of 0.
  return notify_progress(progress, total, total, error);
}

// Needs a list already checked by detail::entries, since the names are joined to the destination
// as they are. The order is: inspect the paths, create the work directory, write, publish, then
// fill the result. The extracted list changes only on success.
bool extract_entries(ArchiveReader& archive, const std::vector<Entry>& list, const fs::path& requested,
                     Publish publish, const Progress& progress, std::vector<fs::path>& extracted,
                     std::string& error) {
  const fs::path destination = without_trailing_separator(requested);
  fs::path parent = destination.parent_path();
  // A bare name such as "out" has an empty parent path, which stands for the current directory.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return fail(error, "extraction destination parent does not exist: " + parent.string());
  int dest_state = lexists(destination);
  // This early check gives a clear message before any work. A destination that appears later is
  // caught by the no-replace rename in staged mode and by mkdir in direct mode.
  if (dest_state > 0) return fail(error, "extraction destination already exists");
  if (dest_state < 0) return fail(error, "could not inspect extraction destination");

  fs::path work = destination;
  fs::path marker;
  if (publish == Publish::staged) {
    // The staging directory is a sibling in the same parent, which suits the rename at the end,
    // since rename does not work across file systems.
    work = staging_path(destination);
    int s = lexists(work);
    if (s > 0) return fail(error, "extraction staging path already exists: " + work.string());
    if (s < 0) return fail(error, "could not inspect extraction staging path");
  } else {
    // The marker exists for as long as the destination may be incomplete.
    marker = partial_marker_path(destination);
    int s = lexists(marker);
    if (s > 0) return fail(error, "extraction marker path already exists: " + marker.string());
    if (s < 0) return fail(error, "could not inspect extraction marker path");
    // O_EXCL makes creation fail if the marker appeared after the check, so two direct extractions
    // cannot both own it.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(error, "could not create extraction marker: " + marker.string());
    ::close(fd);
  }
  auto drop_marker = [&] {
    // In staged mode the marker path is empty and this does nothing.
    if (!marker.empty()) ::unlink(marker.c_str());
  };

  // Mkdir fails on an existing path, so from here on the work directory is known to be new. That
  // is why the cleanup below may remove the whole tree, and why this failure removes only the
  // marker.
  if (::mkdir(work.c_str(), 0777) != 0) {
    drop_marker();
    return fail(error, "could not create extraction staging directory: " + work.string());
  }
  if (!write_entries(archive, list, work, progress, error)) {
    // A tree that could not be removed keeps its marker.
    if (discard_extraction(work, error)) drop_marker();
    return false;
  }
  if (publish == Publish::staged) {
    // RENAME_NOREPLACE makes the kernel refuse an existing destination in the same step as the
    // rename, leaving no gap between check and publication.
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      error = "could not publish extracted archive: " + destination.string();
      discard_extraction(work, error);
      return false;
    }
  } else if (::unlink(marker.c_str()) != 0) {
    // With the marker still there the complete tree would look incomplete, so the call fails and
    // the tree is removed.
    error = "could not remove extraction marker: " + marker.string();
    discard_extraction(work, error);
    return false;
  }
  extracted.clear();
  for (const Entry& e : list) {
    // Built from the destination, not from the work path, because a staged tree has moved by now.
    // Directories are left out.
    if (!e.is_directory()) extracted.push_back(destination / e.name);
  }
  error.clear();
  return true;
}

bool open_and_list(detail::FileArchive& archive, const fs::path& path, const ExtractionLimits& limits,
                   Budget& budget, std::vector<Entry>& list, std::string& error) {
  // The order matters: entries() reads through the archive, which has a descriptor and a size only
  // after open() succeeds.
  return archive.open(path, limits, error) && detail::entries(archive, list, limits, budget, error);
}

bool extract_whole(ArchiveReader& archive, const fs::path& destination, std::vector<fs::path>& extracted,
                   std::string& error, const ExtractionLimits& limits) {
  Budget budget;
  std::vector<Entry> list;
  // Lists and checks the entire central directory before extract_entries creates anything on disk.
  if (!detail::entries(archive, list, limits, budget, error)) return false;
  return extract_entries(archive, list, destination, Publish::staged, {}, extracted, error);
}

bool install(const fs::path& archive_path, const fs::path& destination, std::string_view executable_name,
             fs::path& executable, std::string& error, const ExtractionLimits& limits, Publish publish,
             const Progress& progress) {
  detail::FileArchive archive;
  Budget budget;
  std::vector<Entry> list;
  if (!open_and_list(archive, archive_path, limits, budget, list, error)) return false;
  // Counted on the list before extraction, so an archive with no match or several leaves nothing
  // on disk. Only the last component is compared, without regard to ASCII case: "bin/Tool" matches
  // "tool".
  int matches = 0;
  for (const Entry& e : list) {
    if (!e.is_directory() && detail::equal_name(last_component(e.name), executable_name)) ++matches;
  }
  if (matches == 0) return fail(error, "archive does not contain the required executable");
  if (matches > 1) return fail(error, "archive contains more than one matching executable");
  std::vector<fs::path> extracted;
  if (!extract_entries(archive, list, destination, publish, progress, extracted, error)) return false;
  // The count above left exactly one match, so the first hit is the right one.
  for (const fs::path& p : extracted) {
    if (detail::equal_name(p.filename().native(), executable_name)) {
      executable = p;
      break;
    }
  }
  return true;
}

// Either sign is enough: the ".zip" ending in any case, or the leading signature. An entry with
// another name is thus still recognised by its contents, and one named ".zip" counts whatever it
// holds.
bool looks_like_zip(std::string_view name, std::span<const unsigned char> bytes) {
  std::string_view leaf = last_component(name);
  if (leaf.size() >= 4 && detail::equal_name(leaf.substr(leaf.size() - 4), ".zip")) return true;
  if (bytes.size() < 4) return false;
  std::uint32_t sig = detail::u32(bytes, 0);
  // These are the signatures of a local header and of the end record; an archive without entries
  // starts with the latter.
  return sig == 0x04034b50 || sig == 0x06054b50;
}

// The single match found so far, and whether it came from the nested ZIP. It decides which archive
// unique_install extracts.
struct Candidate {
  std::optional<Entry> entry;
  bool nested = false;
};

// False means an error, not a missing match: an entry that does not match returns true and leaves
// the candidate alone.
bool match_content(const ContentMatcher& matcher, const Entry& e, std::span<const unsigned char> bytes, bool nested,
                   Candidate& candidate, std::string& error) {
  bool yes = false;
  try {
    yes = matcher(e.name, bytes);
  } catch (const std::exception& ex) {
    return fail(error, "content matcher failed for " + e.name + ": " + ex.what());
  }
  if (!yes) return true;
  // The scan goes on after a match so that a second one, at either level, is noticed and refused.
  if (candidate.entry) return fail(error, "more than one archive entry matched the required content identity");
  candidate.entry = e;
  candidate.nested = nested;
  return true;
}

// Offers every file of the nested ZIP; errors come back without the prefix.
bool scan_nested(ArchiveReader& inner, const ContentMatcher& matcher, const ExtractionLimits& limits,
                 Budget& budget, std::vector<Entry>& inner_list, Candidate& candidate, std::string& error) {
  // Uses the same budget as the outer archive, so the limits hold for both levels together.
  if (!detail::entries(inner, inner_list, limits, budget, error)) return false;
  std::vector<unsigned char> bytes;
  for (const Entry& e : inner_list) {
    // Directory entries are unpacked before being skipped, so one that fails to unpack fails the
    // archive as well.
    if (!detail::unpack_entry(inner, e, bytes, error)) return false;
    if (e.is_directory()) continue;
    if (looks_like_zip(e.name, bytes)) return fail(error, "archive contains a ZIP nested more than one level deep: " + e.name);
    if (!match_content(matcher, e, bytes, true, candidate, error)) return false;
  }
  return true;
}

// Works in two passes. The first unpacks each entry in memory and offers the files to the matcher,
// looking into one nested ZIP; the second writes the archive that held the match. A missing or
// ambiguous match therefore leaves nothing on disk.
bool unique_install(ArchiveReader& archive, const fs::path& destination, const ContentMatcher& matcher,
                    fs::path& found, std::string& error, const ExtractionLimits& limits) {
  if (!matcher) return fail(error, "archive content matcher is empty");
  Budget budget;
  std::vector<Entry> list, inner_list;
  if (!detail::entries(archive, list, limits, budget, error)) return false;
  Candidate candidate;
  std::vector<unsigned char> bytes, nested_bytes;
  bool have_nested = false;
  for (const Entry& e : list) {
    if (!detail::unpack_entry(archive, e, bytes, error)) return false;
    if (e.is_directory()) continue;
    if (!looks_like_zip(e.name, bytes)) {
      if (!match_content(matcher, e, bytes, false, candidate, error)) return false;
      continue;
    }
    // One nested ZIP is the limit, because only one buffer and one inner list are kept for the
    // second pass.
    if (have_nested) return fail(error, "archive contains more than one nested ZIP");
    have_nested = true;
    // SpanArchive only views its bytes, and the second pass opens the nested ZIP again, so the
    // buffer must outlive this loop step.
    nested_bytes = std::move(bytes);
    // Gives the moved-from vector a known empty state before the next entry reuses it.
    bytes = {};
    detail::SpanArchive inner(nested_bytes);
    std::string inner_error;
    if (!scan_nested(inner, matcher, limits, budget, inner_list, candidate, inner_error))
      return fail(error, "nested ZIP " + e.name + ": " + inner_error);
  }
  if (!candidate.entry) return fail(error, "no archive entry matched the required content identity");
  std::vector<fs::path> extracted;
  bool ok = false;
  // Only the archive level that held the match is written. For a nested match the outer files stay
  // out, and the candidate's name is relative to the inner archive.
  if (candidate.nested) {
    detail::SpanArchive inner(nested_bytes);
    // The saved inner list is reused, so the budget is not charged a second time.
    ok = extract_entries(inner, inner_list, destination, Publish::staged, {}, extracted, error);
  } else {
    ok = extract_entries(archive, list, destination, Publish::staged, {}, extracted, error);
  }
  if (!ok) return false;
  found = without_trailing_separator(destination) / candidate.entry->name;
  return true;
}

}  // namespace

fs::path staging_path(const fs::path& destination) { return with_suffix(destination, kStagingSuffix); }

fs::path partial_marker_path(const fs::path& destination) { return with_suffix(destination, kPartialSuffix); }

bool extract_archive(const fs::path& archive_path, const fs::path& destination, std::vector<fs::path>& extracted,
                     std::string& error, ExtractionLimits limits) {
  detail::FileArchive archive;
  if (!archive.open(archive_path, limits, error)) return false;
  return extract_whole(archive, destination, extracted, error, limits);
}

bool extract_archive(std::span<const unsigned char> bytes, const fs::path& destination,
                     std::vector<fs::path>& extracted, std::string& error, ExtractionLimits limits) {
  detail::SpanArchive archive(bytes);
  return extract_whole(archive, destination, extracted, error, limits);
}

bool extract_install(const fs::path& archive, const fs::path& destination, std::string_view executable_name,
                     fs::path& executable, std::string& error, ExtractionLimits limits, const Progress& progress) {
  return install(archive, destination, executable_name, executable, error, limits, Publish::staged, progress);
}

// Uses the direct mode: files go straight into the destination, and the marker path beside it
// exists until they are complete.
bool extract_install_unpublished(const fs::path& archive, const fs::path& destination,
                                 std::string_view executable_name, fs::path& executable, std::string& error,
                                 ExtractionLimits limits, const Progress& progress) {
  return install(archive, destination, executable_name, executable, error, limits, Publish::direct, progress);
}

bool extract_unique_install(const fs::path& archive_path, const fs::path& destination, const ContentMatcher& matcher,
                            fs::path& found, std::string& error, ExtractionLimits limits) {
  // Tested before opening so that an empty matcher is reported without touching the file;
  // unique_install repeats the test for the overload that takes bytes.
  if (!matcher) return fail(error, "archive content matcher is empty");
  detail::FileArchive archive;
  if (!archive.open(archive_path, limits, error)) return false;
  return unique_install(archive, destination, matcher, found, error, limits);
}

bool extract_unique_install(std::span<const unsigned char> bytes, const fs::path& destination,
                            const ContentMatcher& matcher, fs::path& found, std::string& error,
                            ExtractionLimits limits) {
  detail::SpanArchive archive(bytes);
  return unique_install(archive, destination, matcher, found, error, limits);
}

// Succeeds only when exactly one path matches. The whole list is searched to detect a second
// match, and found is written only on success.
bool find_unique_file(const std::vector<fs::path>& paths, const PathMatcher& matcher, fs::path& found,
                      std::string& error) {
  if (!matcher) return fail(error, "extracted-file matcher is empty");
  const fs::path* hit = nullptr;
  for (const fs::path& p : paths) {
    bool yes = false;
    try {
      yes = matcher(p);
    } catch (const std::exception& ex) {
      return fail(error, std::string("extracted-file matcher failed: ") + ex.what());
    }
    if (!yes) continue;
    if (hit) return fail(error, "more than one extracted file matched the required identity");
    // Points into the caller's vector, which is not changed here, so no path is copied until the
    // result is certain.
    hit = &p;
  }
  if (!hit) return fail(error, "no extracted file matched the required identity");
  found = *hit;
  error.clear();
  return true;
}

}  // namespace pellum::zip
