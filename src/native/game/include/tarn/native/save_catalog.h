// The game's save folder: its place under the host save directory, the save
// names, which save is newest, and the host's autosave files, published
// atomically beside the game's own saves. Guest thread only; no guest work.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarn::save {

// The folder under the host save directory where the game keeps its saves.
inline constexpr char kRetailSaveSubdirectory[] = "Mardellion/Brum Saga 2/Save";
inline constexpr unsigned kAutosaveSlots = 5;
inline constexpr std::size_t kAutosaveHeaderBytes = 128;
// Every autosave the host writes carries exactly this much of the game's
// serialised campaign.
inline constexpr std::uint32_t kAutosavePayloadBytes = 195584;
// Header, the u32 payload length, the payload.
inline constexpr std::size_t kAutosaveFileBytes = kAutosaveHeaderBytes + 4 + kAutosavePayloadBytes;

struct SaveCandidate {
  char leaf[16];
  std::int64_t mtime_ns;
};

// Where a publication fails on purpose, with EIO: after the header, the
// length, the payload, the file's fsync, the file's close.
enum class AutosaveStorageFault : unsigned {
  none = 0,
  after_header = 1,
  after_length = 2,
  after_payload = 3,
  after_fsync = 4,
  after_close = 5,
};

// The save folder of this run, composed once from the host save directory;
// null with errno EINVAL when there is no save directory, ENAMETOOLONG when
// the path does not fit. The answer never changes within a run.
const char* retail_save_directory();
// The same composition from root into out; false with errno EINVAL for a
// null or empty root, a null out or size 0, ENAMETOOLONG (out emptied) when
// it does not fit.
bool retail_save_directory_from_root(const char* root, char* out, std::size_t size);

// "autosave<slot>.save" into out and its length; 0 with out emptied for a
// slot of 5 or more.
int autosave_slot_leaf(unsigned slot, char out[16]);
// True only for the five autosave names; their number into *slot (when
// given).
bool autosave_leaf_slot(const char* leaf, unsigned* slot);

// 1 and the newest manual save or autosave, 0 when there is none (also when
// the folder does not exist), -1 with errno. Symbolic links, directories
// and every other name are ignored; equal times go to the greater name.
int save_catalog_latest(const char* folder, SaveCandidate* out);
// The autosaves, newest first, and their number; -1 with errno.
int save_catalog_autosaves(const char* folder, SaveCandidate out[kAutosaveSlots]);
// The leaf the next autosave goes to: the lowest free number, else the
// oldest autosave's. False with errno when the folder cannot be scanned.
bool save_catalog_next_autosave(const char* folder, char leaf[16]);

// The 128-byte header of a payload the game serialised: the save's name
// from its opening "\n[SAVEGAMEBEGIN: <name>]" line (1 to 33 printable
// characters), zero padded. False when the payload does not begin so.
bool autosave_header_from_payload(const std::uint8_t* payload, std::size_t length,
                                  std::uint8_t header[kAutosaveHeaderBytes]);

// Writes header, length and payload under leaf in folder through a private
// temporary file, fsync and a rename, then fsyncs the folder: readers see
// the old file or the whole new one. Only the five autosave names are ever
// written. False with errno (EIO when the failing call left none); a failure
// before the rename removes the temporary file.
bool autosave_storage_publish(const char* folder, const char* leaf, const void* header, const void* payload,
                              std::size_t length, AutosaveStorageFault fault);

// What publications write with; tests replace it to cut writes short,
// interrupt or stall them (null restores write(2)).
using AutosaveWrite = ssize_t (*)(int fd, const void* data, std::size_t size);
void autosave_storage_set_write(AutosaveWrite write_fn);

}  // namespace tarn::save
