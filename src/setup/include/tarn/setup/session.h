// setup_ui: a game-neutral model for choosing files. The caller describes
// the files it needs, one row each; the player's selections are staged
// (copied into a private directory, or used where they lie), the rows they
// fill are marked, and once every row is filled the caller's validator runs
// once and gives the verdict. One thread only; file work is synchronous.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

struct FileSpec {
  std::string key;        // a staged file fills every row with its key
  std::string file_name;  // the exact name that fills this row; empty: any one file or folder
  std::string label;      // the row's text on screen
};

struct Config {
  std::string title;
  std::string message;
  std::string hint;
  std::string footer;
  std::vector<FileSpec> files;  // the rows, in display order
  bool archive_allowed = false;  // one selected ".zip" stands for every row
  bool adopt_in_place = false;   // selections are used where they lie, not copied
  std::string choose_label = "Choose files";
  std::string accepted_message = "Files accepted.";
};

struct SessionOptions {
  std::filesystem::path staging_root;            // where the staging directory is made
  std::uint64_t max_file_bytes = 67108864;       // largest file copied into staging
};

struct StagedFile {
  FileSpec spec;
  std::filesystem::path path;  // the copy in staging, or the selection itself when adopted
  std::uint64_t size = 0;      // bytes; 0 for a folder
  bool is_archive = false;     // the one archive that stands for every row
};

// The empty text accepts; any other text is the reason shown to the player.
using Validator = std::function<std::string(const std::vector<StagedFile>&)>;

struct Entry {
  FileSpec spec;
  bool provided = false;
  std::uint64_t size = 0;
};

enum class Status : std::uint8_t { needed = 0, ready = 1, rejected = 2, accepted = 3 };

class Session {
 public:
  Session(Config config, SessionOptions options, Validator validator);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stages a selection; the number of files staged by this call, 0 on
  // failure. error (cleared first) receives a sentence when something was
  // refused or rows are still missing.
  std::size_t add_selected(const std::vector<std::filesystem::path>& paths, std::string& error);
  // Removes the staging directory and forgets every selection.
  void reset();
  // Runs the validator once per ready state.
  void validate_if_ready();

  const Config& config() const;
  const std::vector<Entry>& entries() const;
  Status status() const;
  const std::string& message() const;
  double progress() const;
  const std::string& staging_directory() const;
  // Clamped to 0..1; the view draws it as a bar.
  void set_progress(double p);
  // A text for the status line that leaves the status as it is (a pick
  // that could not even be staged).
  void set_message(std::string message);

  // Removes every entry of root named "setup-..."; errors are ignored.
  static void discard_stale_staging(const std::filesystem::path& root);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace setup_ui
