// ADVAPI32: the ten registry rows over one list of values, and the text
// file that keeps them between runs.
#include "tarn/native/advapi32.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pellum/atomic_file.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/save_dir.h"
#include "tarn/native/thunks.h"
#include "registry_file.hpp"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

using win32::arg;
using win32::text;

// Win32 error codes, which the rows hand back to the guest as their return values.
constexpr std::uint32_t kOk = 0, kNotFound = 2, kDenied = 5, kMoreData = 234, kNoMoreItems = 259;
constexpr std::uint32_t kBinary = 3, kString = 1;
// Name of the placeholder value that lets a key exist before it has any values. Its control byte
// fails storable, so RegSetValueExA refuses to write a value under this name.
constexpr char kMarker[] = "\x01";
constexpr int kFirstKeyTable = 32;

// X(handle, root name)
#define TARN_REG_ROOTS(X)                                                                                   \
  X(0x80000000u, "HKEY_CLASSES_ROOT") X(0x80000001u, "HKEY_CURRENT_USER") X(0x80000002u, "HKEY_LOCAL_MACHINE") \
  X(0x80000003u, "HKEY_USERS") X(0x80000005u, "HKEY_CURRENT_CONFIG")
struct Root {
  std::uint32_t handle;
  const char* name;
};
#define TARN_REG_ROOT_ROW(handle, name) {handle, name},
constexpr Root kRoots[] = {TARN_REG_ROOTS(TARN_REG_ROOT_ROW)};
#undef TARN_REG_ROOT_ROW

// One slot of the open-key table. The slot's index plus kRegKeyHandleBase is the guest's handle,
// and a closed slot is handed out again by a later open.
struct OpenKey {
  int used;
  char path[kRegPathMax];
};

// A deque because adding at the end does not move existing elements, so the RegValue pointers that
// find and put return survive later additions.
std::deque<RegValue> g_values;
// Growing this vector may move the slots, which is harmless to the guest because its handles are
// indexes, not addresses.
std::vector<OpenKey> g_keys;
bool g_grow_said = false;
bool g_loaded = false;
// Set when the values differ from the file and cleared after a successful save, so a failed save
// is tried again by the next one.
bool g_dirty = false;
unsigned long g_reads = 0, g_misses = 0, g_writes = 0;

// A plain array: the exit report runs after a static string's destructor.
const char* file_path() {
  static char path[4096];
  // An empty first byte means the path has not been built yet; later calls reuse the same text.
  if (!path[0]) std::snprintf(path, sizeof path, "%s/registry.txt", save_dir());
  return path;
}


// A line of the file holds path|name|type|hex with nothing escaped, so a
// byte that would end or split the line cannot be stored and read back.
bool storable(const char* s) {
  for (; *s; ++s) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test for control
    // bytes; the cast lets accented text through.
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '|' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The marker is let through here although storable rejects its control byte.
bool storable_name(const char* name) { return std::strcmp(name, kMarker) == 0 || storable(name); }

bool is_marker(const RegValue& v) { return std::strcmp(v.name, kMarker) == 0; }

// Tests whether path is key itself or lies below it, ignoring case. The character after the prefix
// must end the path or be a backslash, so key A\B matches A\B and A\B\C but not A\BC.
bool path_has_prefix(const char* path, const char* key) {
  std::size_t n = std::strlen(key);
  return strncasecmp(path, key, n) == 0 && (path[n] == 0 || path[n] == '\\');
}

// There is no list of keys: a key exists when some value, the marker included, is stored at its
// path or anywhere below it.
bool key_exists(const char* key) {
  for (const RegValue& v : g_values) {
    if (v.used && path_has_prefix(v.path, key)) return true;
  }
  return false;
}

// The path a handle names; false for a handle that names no key.
bool key_path(std::uint32_t handle, std::string* out) {
  for (const Root& r : kRoots) {
    if (r.handle == handle) {
      *out = r.name;
      return true;
    }
  }
  // For a handle below the base this subtraction wraps to a large number, hence the separate
  // comparison on the next line. A slot that has been closed is refused as well.
  std::uint32_t i = handle - kRegKeyHandleBase;
  if (handle < kRegKeyHandleBase || i >= g_keys.size() || !g_keys[i].used) return false;
  *out = g_keys[i].path;
  return true;
}

std::string compose(const std::string& parent, const char* sub) {
  if (!sub || !*sub) return parent;
  while (*sub == '\\' || *sub == '/') ++sub;
  std::string path = parent + "\\" + sub;
  // Leaves room for the NUL in a kRegPathMax array. The cut comes before trailing separators are
  // stripped, because it can itself leave one at the end.
  if (path.size() > kRegPathMax - 1) path.resize(kRegPathMax - 1);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// 0 and the handle, or 5 when the table cannot grow.
std::uint32_t open_entry(const std::string& path, std::uint32_t* handle) {
  // The search takes the lowest free slot, so the table grows only when all its slots are in use.
  std::size_t i = 0;
  while (i < g_keys.size() && g_keys[i].used) ++i;
  if (i == g_keys.size()) {
    // The table goes from 32 to 64 to 128 slots and so on. With 32 keys open, the next open
    // doubles it and takes index 32, the first new slot.
    std::size_t grown = g_keys.empty() ? kFirstKeyTable : g_keys.size() * 2;
    if (!g_keys.empty() && !g_grow_said) {
      g_grow_said = true;
      tarn_log_info("advapi32: more than %d registry keys are open at once -- the guest is not calling RegCloseKey. "
                    "The table GROWS rather than failing (Windows has no such limit); the leak is counted at exit.\n",
                    static_cast<int>(g_keys.size()));
    }
    try {
      g_keys.resize(grown);
    } catch (const std::bad_alloc&) {
      tarn_log_error("advapi32: out of memory growing the open-key table to %d; RegOpenKey will now FAIL and the "
                     "guest will treat that as a missing setting.\n",
                     static_cast<int>(grown));
      return kDenied;
    }
  }
  g_keys[i].used = 1;
  registry_copy_cut(g_keys[i].path, path.c_str(), path.size(), sizeof g_keys[i].path);
  *handle = kRegKeyHandleBase + static_cast<std::uint32_t>(i);
  return kOk;
}

// Opens an existing key and never creates one. A handle that names no key gives 5; a missing key
// gives 2 and writes 0 to the result, so the guest is not left with an old handle there.
std::uint32_t open_key(std::uint32_t hkey, const char* sub, std::uint32_t result) {
  advapi32_store_load();
  std::string parent;
  if (!key_path(hkey, &parent)) return kDenied;
  std::string path = compose(parent, sub);
  if (!key_exists(path.c_str())) {
    ++g_misses;
    if (result) guest_write32(result, 0);
    return kNotFound;
  }
  std::uint32_t handle = 0;
  if (open_entry(path, &handle) != kOk) return kDenied;
  if (result) guest_write32(result, handle);
  return kOk;
}

// Opens a key, first creating it if nothing is stored at or below its path. The path is checked
// before anything is added, so a refused name leaves the store unchanged.
std::uint32_t create_key(std::uint32_t hkey, const char* sub, std::uint32_t result, std::uint32_t disposition) {
  advapi32_store_load();
  std::string parent;
  if (!key_path(hkey, &parent)) return kDenied;
  std::string path = compose(parent, sub);
  if (!storable(path.c_str())) return kDenied;
  // Must be asked before the marker goes in, since afterwards the answer would be yes for a new
  // key too; the disposition below depends on it.
  bool existed = key_exists(path.c_str());
  if (!existed) {
    // A zero-length marker records the new key, so that key_exists finds it now and after a reload
    // even if no value is ever set.
    RegValue* marker = advapi32_store_put(path.c_str(), kMarker);
    marker->type = kBinary;
    marker->len = 0;
    g_dirty = true;
    advapi32_store_save();
  }
  std::uint32_t handle = 0;
  if (open_entry(path, &handle) != kOk) return kDenied;
  if (result) guest_write32(result, handle);
  // 1 tells the guest that the key was created, 2 that it was already there.
  if (disposition) guest_write32(disposition, existed ? 2 : 1);
  return kOk;
}

// Copies a found value to data and dataLength the way both query rows do.
std::uint32_t answer_value(const RegValue& v, std::uint32_t data, std::uint32_t length) {
  // Without a data address this is a size query: the length is written and the call succeeds. If
  // the buffer is too short, no data is copied, and the guest gets the needed size with code 234.
  if (data) {
    if (length && guest_read32(length) < v.len) {
      guest_write32(length, v.len);
      return kMoreData;
    }
    guest_write_bytes(data, v.data, v.len);
  }
  if (length) guest_write32(length, v.len);
  return kOk;
}

// Writes name and its NUL when the buffer length in *length holds them.
bool answer_name(const char* name, std::uint32_t buffer, std::uint32_t length) {
  std::uint32_t n = static_cast<std::uint32_t>(std::strlen(name));
  // The incoming length must count the NUL, while the length written back does not. The name Width
  // needs at least 6 and reports 5. On failure neither the buffer nor the length is touched.
  if (length && guest_read32(length) < n + 1) return false;
  if (buffer) guest_write_bytes(buffer, name, n + 1);
  if (length) guest_write32(length, n);
  return true;
}

// Frees the slot for reuse. Root handles and unknown handles are ignored, and the answer is
// success either way.
std::uint32_t RegCloseKey(VexmCpu* cpu) {
  std::uint32_t i = arg(cpu, 0) - kRegKeyHandleBase;
  if (arg(cpu, 0) >= kRegKeyHandleBase && i < g_keys.size()) g_keys[i].used = 0;
  return kOk;
}

std::uint32_t RegCreateKeyA(VexmCpu* cpu) { return create_key(arg(cpu, 0), text(arg(cpu, 1)), arg(cpu, 2), 0); }

// The new handle goes to argument 7 and the disposition to argument 8; the reserved, class,
// options, access and security arguments are not read.
std::uint32_t RegCreateKeyExA(VexmCpu* cpu) {
  return create_key(arg(cpu, 0), text(arg(cpu, 1)), arg(cpu, 7), arg(cpu, 8));
}

std::uint32_t RegOpenKeyA(VexmCpu* cpu) { return open_key(arg(cpu, 0), text(arg(cpu, 1)), arg(cpu, 2)); }

std::uint32_t RegOpenKeyExA(VexmCpu* cpu) { return open_key(arg(cpu, 0), text(arg(cpu, 1)), arg(cpu, 4)); }

// Finds subkeys by collecting the distinct next path parts of the stored values, in store order.
// The list is rebuilt on each call, so an index means the same subkey as long as the guest adds
// none in between.
std::uint32_t RegEnumKeyExA(VexmCpu* cpu) {
  advapi32_store_load();
  std::string key;
  if (!key_path(arg(cpu, 0), &key)) return kDenied;
  // The added backslash keeps out the key's own values and siblings whose names merely begin with
  // the same letters.
  key += "\\";
  std::vector<std::string> subs;
  for (const RegValue& v : g_values) {
    if (!v.used || strncasecmp(v.path, key.c_str(), key.size()) != 0) continue;
    const char* rest = v.path + key.size();
    // Takes the text up to the next backslash: under key K, a value at K\A\B yields A, even if A
    // has no value of its own.
    std::string sub(rest, std::strcspn(rest, "\\"));
    if (sub.size() > kRegNameMax - 1) sub.resize(kRegNameMax - 1);
    bool seen = false;
    // Several values can lie below one subkey, and paths compare without case, so A and a are
    // listed once.
    for (const std::string& s : subs) seen = seen || strcasecmp(s.c_str(), sub.c_str()) == 0;
    if (!seen) subs.push_back(sub);
  }
  std::uint32_t index = arg(cpu, 1);
  if (index >= subs.size()) return kNoMoreItems;
  return answer_name(subs[index].c_str(), arg(cpu, 2), arg(cpu, 3)) ? kOk : kMoreData;
}

std::uint32_t RegEnumValueA(VexmCpu* cpu) {
  advapi32_store_load();
  std::string key;
  if (!key_path(arg(cpu, 0), &key)) return kDenied;
  std::uint32_t index = arg(cpu, 1);
  for (const RegValue& v : g_values) {
    // Markers are skipped, so a key that was created but never given a value enumerates as empty.
    if (!v.used || is_marker(v) || strcasecmp(v.path, key.c_str()) != 0) continue;
    // Counts down over the matching values: index 2 passes two of them and stops at the third.
    if (index-- != 0) continue;
    if (!answer_name(v.name, arg(cpu, 2), arg(cpu, 3))) return kMoreData;
    if (std::uint32_t type = arg(cpu, 5)) guest_write32(type, v.type);
    std::uint32_t data = arg(cpu, 6), length = arg(cpu, 7);
    // Checked here because answer_value would write the needed size into the length; this row
    // leaves the length as it was. The name and type have already been written by now.
    if (data && length && guest_read32(length) < v.len) return kMoreData;
    return answer_value(v, data, length);
  }
  return kNoMoreItems;
}

std::uint32_t RegQueryValueA(VexmCpu* cpu) {
  advapi32_store_load();
  std::string parent;
  if (!key_path(arg(cpu, 0), &parent)) return kDenied;
  ++g_reads;
  std::string path = compose(parent, text(arg(cpu, 1)));
  std::uint32_t data = arg(cpu, 2), length = arg(cpu, 3);
  const RegValue* v = advapi32_store_find(path.c_str(), "");
  if (!v) {
    // Unlike RegQueryValueExA, this row also sets the length to 0 when nothing is found.
    if (length) guest_write32(length, 0);
    ++g_misses;
    return kNotFound;
  }
  return answer_value(*v, data, length);
}

std::uint32_t RegQueryValueExA(VexmCpu* cpu) {
  advapi32_store_load();
  std::string path;
  if (!key_path(arg(cpu, 0), &path)) return kDenied;
  ++g_reads;
  const char* name = text(arg(cpu, 1));
  // A null name is replaced before the lookup because advapi32_store_find hands it to strcmp.
  const RegValue* v = advapi32_store_find(path.c_str(), name ? name : "");
  if (!v) {
    ++g_misses;
    return kNotFound;
  }
  // The type is written before the size check, so the guest receives it even when the answer is
  // 234.
  if (std::uint32_t type = arg(cpu, 3)) guest_write32(type, v->type);
  return answer_value(*v, arg(cpu, 4), arg(cpu, 5));
}

// Stores a value and writes the file at once. The handle, size and text checks all come before
// advapi32_store_put, so a refused call neither adds an entry nor alters an existing one.
std::uint32_t RegSetValueExA(VexmCpu* cpu) {
  advapi32_store_load();
  std::string path;
  if (!key_path(arg(cpu, 0), &path)) return kDenied;
  const char* name = text(arg(cpu, 1));
  if (!name) name = "";
  std::uint32_t type = arg(cpu, 3), data = arg(cpu, 4), len = arg(cpu, 5);
  if (len > kRegDataMax) {
    tarn_log_error("advapi32: RegSetValueExA(\"%s\\%s\") is %u bytes and this store holds %d -- REFUSED rather than "
                   "truncated, because a short blob reads back as a valid one.\n",
                   path.c_str(), name, len, static_cast<int>(kRegDataMax));
    return kDenied;
  }
  if (!storable(path.c_str()) || !storable(name)) {
    tarn_log_error("advapi32: RegSetValueExA(\"%s\\%s\") -- REFUSED: registry.txt cannot hold a line break, '|' or "
                   "another control byte in a key path or value name.\n",
                   path.c_str(), name);
    return kDenied;
  }
  // Returns the existing entry or a new one, so setting a value twice replaces its type, length
  // and data in place.
  RegValue* v = advapi32_store_put(path.c_str(), name);
  v->type = type;
  v->len = len;
  if (data && len) std::memcpy(v->data, guest_host_ptr(data), len);
  // Must precede the save, which returns without writing unless the dirty flag is set.
  advapi32_store_note_write();
  advapi32_store_save();
  return kOk;
}

// X(export name, stdcall argument count)
#define TARN_ADVAPI32_ROWS(X)                                                                              \
  X(RegCloseKey, 1) X(RegCreateKeyA, 3) X(RegCreateKeyExA, 9) X(RegEnumKeyExA, 8) X(RegEnumValueA, 8)     \
  X(RegOpenKeyA, 3) X(RegOpenKeyExA, 5) X(RegQueryValueA, 4) X(RegQueryValueExA, 6) X(RegSetValueExA, 6)
// Each row takes its export name from the function's own name, and the argument count goes to the
// stdcall wrapper as a template argument, so the count in the list must match the guest's call.
#define TARN_ADVAPI32_ROW(name, args) {#name, 0, win32::stdcall_row<name, args>},
constexpr HostImport kRows[] = {TARN_ADVAPI32_ROWS(TARN_ADVAPI32_ROW)};
#undef TARN_ADVAPI32_ROW

}  // namespace

void host_imports_register_advapi32() {
  host_imports_register("ADVAPI32.dll", kRows, sizeof kRows / sizeof kRows[0]);
}

// Publishes the same rows as exports of the module, beside the import registration above.
void advapi32_install() {
  for (const HostImport& row : kRows) x86_native_export("ADVAPI32.DLL", row.name, row.fn);
}

void advapi32_store_load() {
  if (g_loaded) return;
  // Set before the file is opened, so a missing file means an empty store and is not looked for
  // again on each call.
  g_loaded = true;
  std::FILE* f = std::fopen(file_path(), "r");
  if (!f) return;
  registry_file_read(f, &g_values);
  std::fclose(f);
}

// Returns 1 when the file is up to date, including when there was nothing to write, and 0 when
// writing failed.
int advapi32_store_save() {
  if (!g_dirty) return 1;
  const std::string path = file_path();
  // A sibling file renamed over the old one: a crash mid-write keeps the
  // previous file whole.
  pellum::AtomicFile file;
  // Each step runs only if the one before it succeeded, so the commit is not reached after a
  // failed or partial write.
  bool saved = file.create(path, path + ".tmp") && file.stream() && registry_file_write(file.stream(), g_values) &&
               file.commit();
  if (!saved) {
    tarn_log_error("advapi32: cannot write \"%s\" -- everything the game put in the registry this run is LOST at "
                   "exit.\n",
                   path.c_str());
    return 0;
  }
  g_dirty = false;
  return 1;
}

// Paths match without regard to case, value names exactly. The result is null when nothing
// matches.
RegValue* advapi32_store_find(const char* path, const char* name) {
  for (RegValue& v : g_values) {
    if (v.used && strcasecmp(v.path, path) == 0 && std::strcmp(v.name, name) == 0) return &v;
  }
  return nullptr;
}

// Finds or adds an entry. A new one keeps the spelling of the path that first created it. The
// caller fills in type, length and data, then marks the store dirty and saves it.
RegValue* advapi32_store_put(const char* path, const char* name) {
  if (RegValue* v = advapi32_store_find(path, name)) return v;
  RegValue& v = g_values.emplace_back();
  v.used = 1;
  registry_copy_cut(v.path, path, std::strlen(path), sizeof v.path);
  registry_copy_cut(v.name, name, std::strlen(name), sizeof v.name);
  return &v;
}

// Counts a value write and marks the store dirty. create_key sets the flag directly, so creating a
// key is not counted as a write.
void advapi32_store_note_write() {
  ++g_writes;
  g_dirty = true;
}

int advapi32_host_get_string(const char* path, const char* name, char* buffer, int size) {
  if (!path || !name || !buffer || size <= 0) return 0;
  advapi32_store_load();
  const RegValue* v = advapi32_store_find(path, name);
  // The buffer needs room for a NUL as well: 5 stored bytes require a size of at least 6. On any
  // failure the buffer stays untouched.
  if (!v || v->type != kString || v->len >= static_cast<std::uint32_t>(size)) return 0;
  std::memcpy(buffer, v->data, v->len);
  buffer[v->len] = 0;
  return 1;
}

int advapi32_host_set_string(const char* path, const char* name, const char* text) {
  if (!path || !name || !text) return 0;
  advapi32_store_load();
  std::size_t n = std::strlen(text);
  if (n >= kRegDataMax) {
    tarn_log_error("advapi32: host publication of \"%s|%s\" is %d bytes and this store holds %d -- REFUSED.\n", path,
                   name, static_cast<int>(n), static_cast<int>(kRegDataMax));
    return 0;
  }
  if (!storable(path) || !storable_name(name)) return 0;
  RegValue* v = advapi32_store_put(path, name);
  v->type = kString;
  // The length leaves out the NUL, which advapi32_host_get_string adds again when it reads the
  // value.
  v->len = static_cast<std::uint32_t>(n);
  std::memcpy(v->data, text, n);
  advapi32_store_note_write();
  advapi32_store_save();
  return 1;
}

void advapi32_report() {
  // A last attempt to write changes that an earlier failed save left pending.
  advapi32_store_save();
  if (g_reads == 0 && g_writes == 0) {
    tarn_log_info("  advapi32: the registry was never touched.\n");
  } else {
    int live = 0;
    // Markers are left out, so the total covers real values and not keys that were merely created.
    for (const RegValue& v : g_values) live += v.used && !is_marker(v);
    tarn_log_info("  advapi32: %lu read(s) (%lu found nothing), %lu write(s); %d value(s) now stored in %s\n", g_reads,
                  g_misses, g_writes, live, file_path());
  }
  int open = 0;
  for (const OpenKey& k : g_keys) open += k.used;
  if (open) tarn_log_info("         %d key handle(s) were never closed -- the guest is leaking them.\n", open);
}

}  // namespace tarn::native
