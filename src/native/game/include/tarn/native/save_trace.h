// The save trace: a bounded record of which points of the game's save and
// load path were reached, with what values and what yes/no answer. Thirteen
// observing overrides feed it, and the main menu, the main menu's file and
// the map load mark it. Its report, with the autosave and load-menu lines,
// is what the control server's /save returns. Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::save {

// The points, in report order: X(enumerator, name).
#define TARN_SAVE_TRACE_POINTS(X)                                                                                \
  X(menu_build, "menu_build")                                                                                  \
  X(menu_open, "menu_open")                                                                                    \
  X(main_engb_open, "main_engb_open")                                                                          \
  X(load_0055fcd0, "load_0055fcd0")                                                                            \
  X(load_004aed10, "load_004aed10")                                                                            \
  X(load_0046e2b0, "load_0046e2b0")                                                                            \
  X(load_0049f140, "load_0049f140")                                                                            \
  X(save_004aeb80, "save_004aeb80")                                                                            \
  X(save_004b15b0, "save_004b15b0")                                                                            \
  X(save_004b1746, "save_004b1746")                                                                            \
  X(save_004b177a, "save_004b177a")                                                                            \
  X(save_mode_cycle, "save_mode_cycle")                                                                        \
  X(map_00484ce0, "map_00484ce0")                                                                              \
  X(lock_combat, "lock_combat")                                                                                \
  X(extraction_save_command, "extraction_save_command")

enum class SaveTracePoint : std::uint32_t {
#define TARN_SAVE_TRACE_POINT_ENUM(id, name) id,
  TARN_SAVE_TRACE_POINTS(TARN_SAVE_TRACE_POINT_ENUM)
#undef TARN_SAVE_TRACE_POINT_ENUM
};
inline constexpr unsigned kSaveTracePoints = 15;

enum class SaveTraceAnswer : std::uint32_t { unknown = 0, no = 1, yes = 2 };

inline constexpr unsigned kSaveTraceRing = 64;
inline constexpr std::size_t kSaveTraceLabel = 48;

struct SaveTraceEvent {
  std::uint64_t sequence;
  std::uint32_t point;
  std::uint32_t answer;
  std::uint32_t mode, state, device, selection, buffer;
  std::uint32_t truncated;
  char label[kSaveTraceLabel];
};

struct SaveTracePointStats {
  std::uint64_t observed, recorded, yes, no, unknown;
};

struct SaveTrace {
  std::uint32_t enabled;
  std::uint64_t attempts, recorded, refused_disabled, refused_invalid, overwritten, truncated_labels;
  SaveTraceEvent ring[kSaveTraceRing];
  std::uint64_t oldest, count;
  SaveTracePointStats points[kSaveTracePoints];
};

void save_trace_init(SaveTrace* trace, bool enabled);
void save_trace_set_enabled(SaveTrace* trace, bool enabled);

// Each records one event: 0 recorded, 1 refused because the trace is off,
// 2 refused (null trace, unknown point or answer).
int save_trace_mark(SaveTrace* trace, SaveTracePoint point, SaveTraceAnswer answer, const char* label);
int save_trace_load_manager(SaveTrace* trace, SaveTraceAnswer answer, std::uint32_t mode, std::uint32_t state,
                            std::uint32_t device, std::uint32_t selection, std::uint32_t buffer);
int save_trace_mode_cycle(SaveTrace* trace, std::uint32_t before, std::uint32_t after);

// Null for a point of 15 or more.
const char* save_trace_point_name(SaveTracePoint point);
SaveTracePointStats save_trace_point_stats(const SaveTrace* trace, SaveTracePoint point);
std::size_t save_trace_event_count(const SaveTrace* trace);
// Event i counting from the oldest retained one.
bool save_trace_event_at(const SaveTrace* trace, std::size_t i, SaveTraceEvent* out);

// The report into out: 0 written, 3 it does not fit (out emptied), 2 null
// trace (out emptied, *needed 0). *needed is the text's length plus 1.
int save_trace_report(const SaveTrace* trace, char* out, std::size_t size, std::size_t* needed);

// On unless TARN_SAVE_TRACE is exactly "0"; decided once, before the
// overrides register.
bool save_trace_enabled();

// The run's trace: the main menu shown, the map load's end, and every file
// the guest opens (only the main menu's file counts).
void save_trace_menu_open();
void save_trace_map_return(std::uint32_t object, bool ok);
void save_trace_asset_open(const char* path, bool opened);
// The run's trace report, then the autosave and load-menu lines: the total
// length, or 0 when any part does not fit with its NUL.
std::size_t save_trace_runtime_report(char* buffer, std::size_t size);
// Logs the run's trace report.
void save_trace_runtime_print();
// The run's trace itself, for tests.
const SaveTrace* save_trace_runtime();

}  // namespace tarn::save
