/* Plain-function access to the per-user application directory. */
#pragma once

extern "C" {
/* The directory of app, or null when app is null or nothing resolves. The
 * text is per thread and valid until the next call on the same thread. */
const char* pellum_platform_user_data_directory(const char* app);
/* Sets (or, for null or "", removes) the process-wide override; 0 when dir
 * is not absolute. */
int pellum_platform_set_user_data_directory(const char* dir);
/* 1 when app's directory exists afterwards with mode 0700. */
int pellum_platform_ensure_user_data_directory(const char* app);
}
