// The process-wide settings record, loaded from zizivorazu.conf in the save
// directory on first use. Used from the guest's main thread only.
#pragma once

#include "tarn/config/settings.h"

namespace tarn::config {

// Loads once; later calls do nothing. A refused file leaves complete defaults
// in force and stays on disk untouched.
void settings_store_init();
// The record, which callers read and change in place.
Settings* settings_store();
// Writes the record to the store's path; 0 with "settings path is
// unavailable" when there is none.
int settings_store_save(char* message, int message_size);
// The settings file, or null when there is no save directory.
const char* settings_store_path();

}  // namespace tarn::config
