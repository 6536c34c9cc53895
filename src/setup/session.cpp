// The setup session: selections staged into a private directory (or used
// where they lie), the rows they fill, and one run of the caller's
// validator per complete set.
#include "tarn/setup/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "session_internal.hpp"

namespace fs = std::filesystem;

namespace setup_ui {

namespace detail {

// A selection travels from paths to a verdict: add_selected picks the single, archive or named
// form, each form places its files by copying or adopting them, and validate_if_ready turns a
// ready set into an accepted or rejected one. The staged list is what the validator receives, and
// the rows are recomputed from it after single and named additions. Single and archive picks
// replace what was there, while named picks add up over several calls. Copies live in a randomly
// named directory that lasts until the next reset or the session's end.
std::string random_suffix() {
  std::random_device device("default");
  std::seed_seq seed{device(), device(), device(), device()};
  std::mt19937 generator(seed);
  // The bounds are inclusive and sizeof counts the terminator: 32 bytes less 2 gives 30, the index
  // of the last of the 31 characters.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kAlphabet) - 2);
  std::string out;
  for (int i = 0; i < kSuffixLength; ++i) out += kAlphabet[pick(generator)];
  return out;
}

// Answers a reference so that assigning to it takes effect from the next name drawn, for
// directories and archives alike.
SuffixSource& suffix_source() {
  static SuffixSource source = random_suffix;
  return source;
}

}  // namespace detail

namespace {

// A name drawn again after a collision; then the creation fails.
constexpr int kStagingTries = 8;

std::string reason(int err) { return std::generic_category().message(err); }

}  // namespace

struct Session::Impl {
  Config config;
  SessionOptions options;
  Validator validator;
  // One row for each configured file, in the same order, made once by the constructor; later only
  // provided and size change.
  std::vector<Entry> entries;
  std::vector<StagedFile> staged;
  Status status = Status::needed;
  // Also carries the reason when ensure_staging fails, which the callers copy into their error.
  std::string message;
  // Empty until a directory has been made, and for good when files are adopted in place; removal
  // relies on this to leave the user's own files alone.
  std::string staging_directory;
  double progress = 0;
  // Keeps repeated validate_if_ready calls from running the validator again on the same set.
  bool validated = false;

  // One row without a file name takes whatever file is picked.
  bool single_file_form() const { return config.files.size() == 1 && config.files[0].file_name.empty(); }

  // The name is forgotten even if the removal fails; what stays on disk is left for
  // discard_stale_staging.
  void remove_staging() {
    if (staging_directory.empty()) return;
    std::error_code ec;
    fs::remove_all(staging_directory, ec);
    staging_directory.clear();
  }

  // Deletes the staged copies as well as the record of them, so paths the validator was given
  // earlier may no longer exist.
  void reset() {
    remove_staging();
    staged.clear();
    status = Status::needed;
    message.clear();
    progress = 0;
    validated = false;
    for (Entry& e : entries) {
      e.provided = false;
      e.size = 0;
    }
  }

  // An exclusive mkdir, so an existing directory is never adopted (and later
  // deleted) as ours.
  bool ensure_staging() {
    if (config.adopt_in_place || !staging_directory.empty()) return true;
    std::error_code ec;
    fs::create_directories(options.staging_root, ec);
    if (ec) {
      message = "The setup area could not be created: " + ec.message();
      return false;
    }
    // Starts as a collision to enter the loop. Any other error ends it at once, since a new name
    // would not help with, say, a missing permission.
    int err = EEXIST;
    for (int i = 0; i < kStagingTries && err == EEXIST; ++i) {
      const fs::path dir = options.staging_root / ("setup-" + detail::suffix_source()());
      if (::mkdir(dir.c_str(), 0700) == 0) {
        staging_directory = dir.string();
        return true;
      }
      err = errno;
    }
    message = "The setup area could not be created: " + reason(err);
    return false;
  }

  // Unlike copying, this accepts a folder, recorded with size 0. The staged path is the user's
  // own.
  bool adopt_file(const FileSpec& spec, const fs::path& source, bool is_archive, std::string& error) {
    std::error_code ec;
    const fs::file_status st = fs::status(source, ec);
    std::uint64_t size = 0;
    if (ec || (!fs::is_directory(st) && !fs::is_regular_file(st))) {
      error = "the selected location could not be read";
      return false;
    }
    if (fs::is_regular_file(st)) {
      size = fs::file_size(source, ec);
      // On failure file_size returns the largest value of its type, which must not show up as a
      // size.
      if (ec) size = 0;
    }
    staged.push_back({spec, source, size, is_archive});
    return true;
  }

  // Takes regular files only, and refuses too large a file before any byte is copied; a file of
  // exactly max_file_bytes passes.
  bool copy_into_staging(const FileSpec& spec, const fs::path& source, bool is_archive, std::string& error) {
    std::error_code ec;
    const bool regular = fs::is_regular_file(source, ec);
    const std::uint64_t size = regular && !ec ? fs::file_size(source, ec) : 0;
    if (!regular || ec) {
      error = "the selected file could not be read";
      return false;
    }
    if (size > options.max_file_bytes) {
      error = "the selected file is larger than this setup accepts";
      return false;
    }
    // A row that takes any file keeps the file's own name.
    const std::string name = is_archive ? "archive-" + detail::suffix_source()() + ".zip"
                             : spec.file_name.empty() ? source.filename().string()
                                                      : spec.file_name;
    const fs::path target = fs::path(staging_directory) / name;
    // Overwriting lets a row be tried again when an earlier failed copy left its target behind.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "the selected file could not be copied: " + ec.message();
      return false;
    }
    staged.push_back({spec, target, size, is_archive});
    return true;
  }

  bool place_file(const FileSpec& spec, const fs::path& source, bool is_archive, std::string& error) {
    return config.adopt_in_place ? adopt_file(spec, source, is_archive, error)
                                 : copy_into_staging(spec, source, is_archive, error);
  }

  // Rebuilds the rows from nothing, so it can be repeated freely. An archive matches no single row
  // and leaves them all unprovided.
  void apply_staged_to_entries() {
    for (Entry& e : entries) {
      e.provided = false;
      e.size = 0;
    }
    for (const StagedFile& f : staged) {
      if (f.is_archive) continue;
      for (Entry& e : entries) {
        if (e.spec.key != f.spec.key) continue;
        e.provided = true;
        e.size = f.size;
      }
    }
  }

  // Makes the session ready once every row is filled or an archive stands in for all of them. With
  // no rows configured it never does.
  void refresh_ready() {
    const bool archive = std::any_of(staged.begin(), staged.end(), [](const StagedFile& f) { return f.is_archive; });
    const std::size_t count =
        archive ? entries.size()
                : static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                         [](const Entry& e) { return e.provided; }));
    if (!entries.empty() && count >= entries.size()) {
      // An accepted set stays accepted; going back to ready would undo the verdict.
      if (status != Status::accepted) status = Status::ready;
    } else if (count > 0) {
      // With rows a.dat, b.dat and c.dat and only the first provided, this reads "Still needed:
      // b.dat, c.dat".
      message = "Still needed: ";
      bool first = true;
      for (const Entry& e : entries) {
        if (e.provided) continue;
        message += (first ? "" : ", ") + e.spec.file_name;
        first = false;
      }
    } else {
      message.clear();
    }
  }

  std::size_t add_single(const fs::path& path, std::string& error) {
    reset();
    // The reset has just removed the directory add_selected ensured, so another must exist before
    // the copy.
    if (!ensure_staging()) {
      error = message;
      return 0;
    }
    if (!place_file(config.files[0], path, false, error)) return 0;
    apply_staged_to_entries();
    refresh_ready();
    return 1;
  }

  // The archive gets a made-up spec, as no configured row describes it, and the status is set
  // directly without consulting the rows.
  std::size_t add_archive(const fs::path& path, std::string& error) {
    reset();
    if (!ensure_staging()) {
      error = message;
      return 0;
    }
    const std::string name = path.filename().string();
    if (!place_file({"archive", name, name}, path, true, error)) return 0;
    status = Status::ready;
    message.clear();
    return 1;
  }

  // Adds to what is already staged. Files that fit are kept even if others fail, so a nonzero
  // count can come with an error, which is the first one met.
  std::size_t add_named(const std::vector<fs::path>& paths, std::string& error) {
    std::size_t count = 0;
    for (const fs::path& path : paths) {
      const std::string name = path.filename().string();
      // The match is exact, including case.
      auto spec = std::find_if(config.files.begin(), config.files.end(),
                               [&](const FileSpec& s) { return s.file_name == name; });
      if (spec == config.files.end()) {
        if (error.empty()) error = "the selection contains a file that is not part of the set: " + name;
        continue;
      }
      // The first file staged for a row stays.
      if (std::any_of(staged.begin(), staged.end(),
                      [&](const StagedFile& f) { return !f.is_archive && f.spec.key == spec->key; }))
        continue;
      std::string why;
      if (place_file(*spec, path, false, why)) {
        ++count;
      } else if (error.empty()) {
        error = why;
      }
    }
    apply_staged_to_entries();
    if (count > 0 && error.empty()) message.clear();
    refresh_ready();
    // An incomplete set is reported as an error too: with rows a.dat and b.dat, picking only a.dat
    // returns 1 and "Still needed: b.dat".
    if (error.empty() && status != Status::ready && status != Status::accepted) error = message;
    return count;
  }
};

Session::Session(Config config, SessionOptions options, Validator validator) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->options = std::move(options);
  impl_->validator = std::move(validator);
  // Reads the stored config, because the parameter has been moved from.
  for (const FileSpec& spec : impl_->config.files) impl_->entries.push_back({spec, false, 0});
}

// Staged copies end with the session, so an accepted set must be used or copied elsewhere before
// then.
Session::~Session() { impl_->remove_staging(); }

std::size_t Session::add_selected(const std::vector<fs::path>& paths, std::string& error) {
  Impl& s = *impl_;
  error.clear();
  if (paths.empty()) {
    error = "no files were selected";
    return 0;
  }
  if (!s.ensure_staging()) {
    error = s.message;
    return 0;
  }
  if (s.single_file_form()) {
    // Refused before add_single resets, so the earlier selection survives this mistake.
    if (paths.size() > 1) {
      error = "choose a single file or folder";
      return 0;
    }
    return s.add_single(paths[0], error);
  }
  const std::string name = paths[0].filename().string();
  // Five characters means at least one before the extension. A bare ".zip", or an upper-case
  // extension, is treated as a named file.
  if (s.config.archive_allowed && paths.size() == 1 && name.size() >= 5 && name.ends_with(".zip"))
    return s.add_archive(paths[0], error);
  return s.add_named(paths, error);
}

void Session::reset() { impl_->reset(); }

void Session::validate_if_ready() {
  Impl& s = *impl_;
  if (s.status != Status::ready || s.validated) return;
  if (s.config.files.empty() && s.staged.empty()) return;
  // Set before the call because the status is still ready while the validator runs; a nested call
  // then returns at once.
  s.validated = true;
  if (!s.validator) {
    s.status = Status::accepted;
    return;
  }
  // An empty verdict accepts; any text rejects and becomes the message.
  std::string verdict = s.validator(s.staged);
  if (verdict.empty()) {
    s.status = Status::accepted;
    s.message = s.config.accepted_message;
  } else {
    s.status = Status::rejected;
    s.message = std::move(verdict);
    // Lets the next ready set be validated. Until then the rejected status alone holds the
    // validator back.
    s.validated = false;
  }
}

// These references lead into the session's own state: they change with later calls and end with
// the session.
const Config& Session::config() const { return impl_->config; }
const std::vector<Entry>& Session::entries() const { return impl_->entries; }
Status Session::status() const { return impl_->status; }
const std::string& Session::message() const { return impl_->message; }
double Session::progress() const { return impl_->progress; }
const std::string& Session::staging_directory() const { return impl_->staging_directory; }
// A NaN draws as nothing done.
void Session::set_progress(double p) { impl_->progress = p >= 0 ? std::min(p, 1.0) : 0.0; }
void Session::set_message(std::string message) { impl_->message = std::move(message); }

// Takes every entry with the prefix ensure_staging uses, a live session's included, so it must run
// before any session stages below this root. A missing root is simply nothing to do.
void Session::discard_stale_staging(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("setup-")) stale.push_back(it->path());
  }
  // Removed after the listing, since deleting during the iteration could disturb it. One failure
  // does not stop the others.
  for (const fs::path& p : stale) fs::remove_all(p, ec);
}

}  // namespace setup_ui
