// Guest path names turned into host paths: drive C: and relative names under
// the installation, S: under the save directory, every existing component
// re-spelled with its on-disk case from a cache of directory listings, and
// reads served first from replacement roots. Also the open census, the file
// trace and the end-of-run file report. Guest threads under the guest lock
// only; each returned path is valid until the next call of that function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::native {

inline constexpr std::size_t kGuestPathMax = 1024;

// The host path of a guest path; null for null, for a ".." that climbs above
// its root, and for any S: path while there is no save directory.
const char* win_path(const char* guest);
// For a read the first replacement found, else win_path; for a write
// win_path. Null as for win_path.
const char* k32_open_path(const char* guest, int writing);
// 1 when a read of that name is served from a replacement root; 0 for a write.
int k32_open_replaced(const char* guest, int writing);
// Records one open attempt in the census and tells the open listener.
void k32_open_note(const char* guest, int ok, int replaced, const char* host);
// Told of every guest open (its name, whether it opened); game integration
// sets it from a static initialiser. Null for none.
void k32_set_open_listener(void (*listener)(const char* guest, int ok));
// One trace entry while file tracing (runtime variable files) is on.
void k32_file_trace(const char* op, const char* guest, const char* host, const char* result);

// The on-disk spelling of dir's entry equal to the first len characters of
// name ignoring ASCII case; null when there is none.
const char* host_dir_lookup(const char* dir, const char* name, std::size_t len);
// Drops the cached listing of the directory holding host_path; called by
// everything that creates or removes an entry.
void host_dir_forget_for(const char* host_path);
void host_dir_clear();
void host_dir_cache_stats(std::uint64_t* enumerated, std::uint64_t* hits, std::uint64_t* misses);

// The generated replacement root, tried after TARN_ASSETS; null empties it.
void k32_set_generated_assets(const char* root);
// The end-of-run file report.
void k32_asset_report();

}  // namespace tarn::native
