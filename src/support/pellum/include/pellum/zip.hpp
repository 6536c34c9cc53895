// pellum::zip: extraction of untrusted ZIP archives (single disk, no ZIP64,
// no encryption; stored and deflate entries) with size and count limits
// checked before any data is expanded. Every operation returns false with
// one sentence in error on failure and clears error on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellum::zip {

// Limits of one extraction, across every archive level of it.
struct ExtractionLimits {
  std::uint64_t max_compressed = 4294967296ull;   // archive bytes
  std::uint64_t max_expanded = 4294967296ull;     // expanded bytes of all entries
  std::uint64_t max_entry_expanded = 268435456;  // expanded bytes of one entry
  std::uint64_t max_entries = 20000;             // central-directory entries
};

// done and total are expanded bytes; total is the sum of declared sizes.
using Progress = std::function<void(std::size_t done, std::size_t total)>;
using ContentMatcher = std::function<bool(std::string_view name, std::span<const unsigned char> bytes)>;
using PathMatcher = std::function<bool(const std::filesystem::path&)>;

// Published extractions work in destination + kStagingSuffix, a sibling of
// the destination, and rename it into place only when complete.
inline constexpr std::string_view kStagingSuffix = ".pellum-stage";
// An unpublished extraction writes straight into its destination; this
// sibling marker file (destination + kPartialSuffix) exists from before the
// destination is created until the last entry is written. A destination with
// its marker beside it is an incomplete tree.
inline constexpr std::string_view kPartialSuffix = ".pellum-partial";

std::filesystem::path staging_path(const std::filesystem::path& destination);
std::filesystem::path partial_marker_path(const std::filesystem::path& destination);

// The whole archive into a new destination; extracted lists destination/name
// of every file entry in central-directory order.
bool extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::vector<std::filesystem::path>& extracted, std::string& error,
                     ExtractionLimits limits = {});
bool extract_archive(std::span<const unsigned char> archive, const std::filesystem::path& destination,
                     std::vector<std::filesystem::path>& extracted, std::string& error,
                     ExtractionLimits limits = {});

// An archive holding exactly one file named executable_name (any folder,
// ASCII case ignored), extracted whole; executable receives its path.
// progress, when given, hears the expanded bytes as they are written.
bool extract_install(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::string_view executable_name, std::filesystem::path& executable, std::string& error,
                     ExtractionLimits limits = {}, const Progress& progress = {});
// The same, written straight into the destination with progress reports.
bool extract_install_unpublished(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                 std::string_view executable_name, std::filesystem::path& executable,
                                 std::string& error, ExtractionLimits limits = {}, const Progress& progress = {});

// Finds the one entry the matcher accepts, looking one level into a nested
// ZIP, and extracts the level that holds it; found receives its path.
bool extract_unique_install(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            const ContentMatcher& matcher, std::filesystem::path& found, std::string& error,
                            ExtractionLimits limits = {});
bool extract_unique_install(std::span<const unsigned char> archive, const std::filesystem::path& destination,
                            const ContentMatcher& matcher, std::filesystem::path& found, std::string& error,
                            ExtractionLimits limits = {});

bool find_unique_file(const std::vector<std::filesystem::path>& paths, const PathMatcher& matcher,
                      std::filesystem::path& found, std::string& error);

}  // namespace pellum::zip
