// Input recording: every state a DirectInput read returns, when it differs
// from the last one recorded for that device, as one JSON line.
#pragma once

#include <cstdint>

namespace tarn::input {

// A non-empty text replaces the directory automatic names go in.
void input_record_set_directory(const char* dir);
// 1 recording (also when already recording), 0 not: null path, or the file
// could not be created or opened (logged). An empty path names the file in
// the directory.
int input_record_start(const char* path);
void input_record_keyboard(const void* state, std::uint32_t size, unsigned long frame, double time);
void input_record_mouse(const void* state, std::uint32_t size, unsigned long frame, double time);
// Only pad slots 0..3 are recorded.
void input_record_gamepad(int slot, const char* persistent_id, const void* state, std::uint32_t size,
                          unsigned long frame, double time);
// The end report; runs once, whichever of exit and the report sequence
// comes first.
void input_record_report();
const char* input_record_path();
std::uint64_t input_record_event_count();

}  // namespace tarn::input
