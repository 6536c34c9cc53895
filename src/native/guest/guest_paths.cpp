// Guest paths to host paths, the directory-listing cache behind the
// case-insensitive lookups, asset replacement, the open census, the file
// trace and the end-of-run file report.
#include "tarn/native/file_gate.h"
#include "tarn/native/guest_paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pellum/cvar.h"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/save_dir.h"

namespace tarn::native {
namespace {

// One bucket for each value of the byte that bucket_of returns, so the hash indexes the table
// without a modulo.
constexpr int kBuckets = 256;
constexpr std::size_t kGeneratedRootMax = 511;
constexpr std::size_t kReplacementNameMax = 511;
constexpr std::size_t kForgetDirMax = 4096;
constexpr int kCensusNames = 1024;
constexpr std::size_t kCensusNameMax = 95;
constexpr int kReplacedNames = 64;

// One directory as read from disk, chained in its bucket under the exact text of path. names holds
// the entries back to back, each with its terminating zero, and offsets[i] says where entry i
// starts; offsets stay valid when realloc moves names, which pointers would not.
struct Listing {
  Listing* next;
  char* path;
  char* names;
  std::uint32_t* offsets;
  std::uint32_t count;
};

Listing* g_bucket[kBuckets];
std::uint64_t g_enumerated = 0, g_hits = 0, g_misses = 0;

char g_generated_root[kGeneratedRootMax + 1];

std::uint64_t g_opens_total = 0, g_opens_failed = 0;
char g_asset[kCensusNames][kCensusNameMax + 1];
int g_nasset = 0;
std::uint64_t g_asset_over = 0;
char g_replaced_name[kReplacedNames][kCensusNameMax + 1];
int g_nreplaced_names = 0;
std::uint64_t g_replaced = 0;
void (*g_open_listener)(const char* guest, int ok) = nullptr;

int g_files = -1;  // the trace switch, read at first use
bool g_banner_shown = false;

bool tracing() {
  if (g_files < 0) g_files = pellum_cvar_flag("files", 0) ? 1 : 0;
  return g_files == 1;
}

const char* shown(const char* s) { return s ? s : "(null)"; }

// The low byte of 32-bit FNV-1a depends only on the low byte of its state.
unsigned bucket_of(const char* path) {
  // 197 is 0xC5, the low byte of the offset basis 0x811C9DC5, and 0x93 is the low byte of the
  // prime 0x01000193. For ".", 0xC5 ^ 0x2E is 0xEB, and 0xEB * 0x93 leaves 0xF1, bucket 241.
  std::uint8_t h = 197;
  for (const char* c = path; *c; ++c) h = static_cast<std::uint8_t>((h ^ static_cast<std::uint8_t>(*c)) * 0x93u);
  return h;
}

void free_listing(Listing* l) {
  if (!l) return;
  std::free(l->path);
  std::free(l->names);
  std::free(l->offsets);
  std::free(l);
}

// Reads every entry of dir; null when it cannot be opened or memory runs out.
Listing* read_listing(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return nullptr;
  // Zeroed memory lets free_listing run on a half-built listing, since free accepts the members
  // still null.
  auto* l = static_cast<Listing*>(std::calloc(1, sizeof(Listing)));
  std::size_t cap_names = 1024, used = 0, cap_offsets = 64;
  bool ok = l != nullptr;
  if (ok) {
    l->path = strdup(dir);
    l->names = static_cast<char*>(std::malloc(cap_names));
    l->offsets = static_cast<std::uint32_t*>(std::malloc(cap_offsets * sizeof(std::uint32_t)));
    ok = l->path && l->names && l->offsets;
  }
  while (ok) {
    dirent* e = readdir(d);
    if (!e) break;
    std::size_t n = std::strlen(e->d_name) + 1;
    // A loop, because one doubling need not make room for the name. The old block stays in
    // l->names until realloc succeeds, so a failure still frees it.
    while (ok && used + n > cap_names) {
      cap_names *= 2;
      char* grown = static_cast<char*>(std::realloc(l->names, cap_names));
      ok = grown != nullptr;
      if (ok) l->names = grown;
    }
    if (ok && l->count == cap_offsets) {
      cap_offsets *= 2;
      auto* grown = static_cast<std::uint32_t*>(std::realloc(l->offsets, cap_offsets * sizeof(std::uint32_t)));
      ok = grown != nullptr;
      if (ok) l->offsets = grown;
    }
    if (!ok) break;
    std::memcpy(l->names + used, e->d_name, n);
    l->offsets[l->count++] = static_cast<std::uint32_t>(used);
    used += n;
  }
  closedir(d);
  if (!ok) {
    free_listing(l);
    tarn_log_error("host_dir_cache: out of memory listing \"%s\"\n", dir);
    return nullptr;
  }
  return l;
}

// Answers from the cache or reads the directory and keeps it until host_dir_forget_for or
// host_dir_clear drops it. A directory that cannot be read is not remembered: it counts as a miss
// and is tried again next time, so it is found once it exists. The cache owns the result.
Listing* listing_of(const char* dir) {
  unsigned b = bucket_of(dir);
  for (Listing* l = g_bucket[b]; l; l = l->next) {
    if (std::strcmp(l->path, dir) == 0) {
      ++g_hits;
      return l;
    }
  }
  ++g_misses;
  Listing* l = read_listing(dir);
  if (!l) return nullptr;
  l->next = g_bucket[b];
  g_bucket[b] = l;
  ++g_enumerated;
  return l;
}

// The root as a known prefix: trailing '/' removed, one character kept.
std::size_t root_length(const char* root) {
  std::size_t n = std::strlen(root);
  while (n > 1 && root[n - 1] == '/') --n;
  return n;
}

const char* install_root() {
  const char* dir = tarn::config::config_override_get(tarn::config::GAME_PC_DIR);
  return dir && *dir ? dir : ".";
}

const char* skip_separators(const char* s) {
  while (*s == '\\' || *s == '/') ++s;
  return s;
}

// Joins root and rest into out ('\' turned into '/', cut at 1023
// characters), then re-spells every existing component after the root with
// its on-disk case; the components from the first missing one on keep the
// guest's spelling. False, with out untouched, when a ".." climbs above the
// root. *complete: every component was found and the result exists.
bool map_under(const char* root, const char* rest, std::size_t rest_max, char* out, bool* complete) {
  std::size_t rlen = root_length(root);
  char joined[kGuestPathMax];
  std::size_t n = 0;
  for (std::size_t i = 0; i < rlen && n < kGuestPathMax - 1; ++i) joined[n++] = root[i];
  // Index of the '/' between root and rest; components start one past it. Root "game" and rest
  // "Data\a.txt" give "game/Data/a.txt" with prefix 4 and the first component at 5.
  std::size_t prefix = n;
  if (n < kGuestPathMax - 1) joined[n++] = '/';
  for (std::size_t i = 0; rest[i] && i < rest_max && n < kGuestPathMax - 1; ++i) {
    joined[n++] = rest[i] == '\\' ? '/' : rest[i];
  }
  joined[n] = 0;

  // Containment first, over every component.
  int depth = 0;
  // Counts how deep the path is below the root after each component; empty ones and "." do not
  // change it. "a/../b" goes 1, 0, 1 and passes, while "a/../../b" reaches -1 and is refused even
  // though it descends again.
  for (std::size_t i = prefix + 1; i <= n;) {
    std::size_t end = i;
    while (end < n && joined[end] != '/') ++end;
    std::size_t len = end - i;
    if (len == 2 && joined[i] == '.' && joined[i + 1] == '.') {
      if (--depth < 0) return false;
    } else if (len > 0 && !(len == 1 && joined[i] == '.')) {
      ++depth;
    }
    i = end + 1;
  }

  std::memcpy(out, joined, n + 1);
  bool found_all = true;
  // A root this long was cut while joining, so looking up components under it would search the
  // wrong directory.
  if (rlen >= kGuestPathMax) {
    if (tracing()) tarn_log_error("[FILE] path resolver exceeded %u bytes resolving \"%s\"\n", 1024u, joined);
    found_all = false;
  }
  // With i < n an empty rest or a trailing '/' ends the loop without counting as an empty
  // component; one in the middle, as in "a//b", stops the re-spelling there.
  for (std::size_t i = prefix + 1; found_all && i < n;) {
    std::size_t end = i;
    while (end < n && out[end] != '/') ++end;
    std::size_t len = end - i;
    if (len == 0) {
      if (tracing()) tarn_log_error("[FILE] path resolver refused an empty component in \"%s\"\n", joined);
      found_all = false;
      break;
    }
    char dir[kGuestPathMax];
    // Everything before the '/' in front of this component. It is taken from out, not joined, so
    // the parents already have their on-disk spelling and serve as the cache key.
    std::memcpy(dir, out, i - 1);
    dir[i - 1] = 0;
    const char* real = host_dir_lookup(dir[0] ? dir : ".", out + i, len);
    if (!real) {
      if (tracing()) {
        tarn_log_error("[FILE] path resolver found no \"%.*s\" under \"%s\"\n", static_cast<int>(len), out + i, dir);
      }
      found_all = false;
      break;
    }
    // The lookup matches exactly len characters, so the new spelling fits in place and the later
    // positions stay right.
    std::memcpy(out + i, real, len);
    i = end + 1;
  }
  // The listings are cached and may name something deleted since, so the finished path is checked
  // against the disk.
  if (found_all && access(out, F_OK) != 0) {
    if (tracing()) tarn_log_error("[FILE] path resolver reached \"%s\" but access failed: %s\n", out, std::strerror(errno));
    found_all = false;
  }
  if (complete) *complete = found_all;
  return true;
}

// The replacement for guest under root, or null.
const char* replacement_under(const char* root, const char* guest) {
  if (!root || !*root || !guest) return nullptr;
  const char* rest = guest;
  // Any drive letter is dropped, so a replacement is found by the rest of the path alone.
  if (rest[0] && rest[1] == ':') rest += 2;
  rest = skip_separators(rest);
  static char buf[kGuestPathMax];
  bool complete = false;
  // Only a path found in full counts. map_under also succeeds for missing files, and accepting
  // those would hide the installed file behind a replacement that does not exist.
  if (!map_under(root, rest, kReplacementNameMax, buf, &complete) || !complete) return nullptr;
  struct stat st {};
  return stat(buf, &st) == 0 && S_ISREG(st.st_mode) ? buf : nullptr;
}

// TARN_ASSETS wins over the generated root. Both attempts write the same static buffer, so the
// result holds only until the next replacement lookup.
const char* replacement(const char* guest) {
  if (const char* r = replacement_under(tarn::config::config_override_get(tarn::config::TARN_ASSETS), guest)) return r;
  return replacement_under(g_generated_root, guest);
}

void show_banner() {
  if (g_banner_shown) return;
  g_banner_shown = true;
  tarn_log_error("[FILE] tracing file operations (files=1). What this DOES show: every CreateFile-family call with "
                 "its answer, and the FIRST open of each distinct name from any path including the CRT's fopen. What "
                 "it does NOT show: repeat opens of a name already listed. Totals are in the shutdown report.\n");
}

// Compares the first 95 characters only, because list_name stores no more; longer names that agree
// that far count as one.
bool name_listed(const char (*table)[kCensusNameMax + 1], int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (std::strncmp(table[i], name, kCensusNameMax) == 0) return true;
  }
  return false;
}

void list_name(char* slot, const char* name) { std::snprintf(slot, kCensusNameMax + 1, "%s", name); }

}  // namespace

// Drive S: goes to the save directory, and null comes back when there is none; any other drive
// letter is dropped and the path taken under the install root, so "D:\Data\a.txt" under "."
// becomes "./Data/a.txt". A missing file still gets a path, which lets the guest create it. The
// result is a static buffer that the next call overwrites.
const char* win_path(const char* guest) {
  if (!guest) return nullptr;
  static char buf[kGuestPathMax];
  const char* root = install_root();
  const char* rest = guest;
  if ((guest[0] == 'S' || guest[0] == 's') && guest[1] == ':') {
    root = save_dir();
    if (!*root) return nullptr;
    rest += 2;
  } else if (guest[0] && guest[1] == ':') {
    rest += 2;
  }
  rest = skip_separators(rest);
  return map_under(root, rest, kGuestPathMax, buf, nullptr) ? buf : nullptr;
}

// Opens for writing skip the replacements, so the guest's writes go to the install or save
// directory and leave the replacement files alone.
const char* k32_open_path(const char* guest, int writing) {
  if (!writing) {
    if (const char* r = replacement(guest)) return r;
  }
  return win_path(guest);
}

// Repeats the lookup instead of remembering what k32_open_path chose, and so writes the same
// static buffer again.
int k32_open_replaced(const char* guest, int writing) { return !writing && replacement(guest) ? 1 : 0; }

void k32_open_note(const char* guest, int ok, int replaced, const char* host) {
  ++g_opens_total;
  if (!ok) ++g_opens_failed;
  k32_file_gate_note_open(guest);
  if (guest && !name_listed(g_asset, g_nasset, guest)) {
    if (g_nasset < kCensusNames) {
      list_name(g_asset[g_nasset++], guest);
      if (tracing()) {
        show_banner();
        tarn_log_error("[FILE] first open of \"%s\"\n       -> \"%s\"%s\n", guest, shown(host),
                       ok ? "" : "  -- NOT FOUND");
      }
    } else {
      // Counts opens, not names: an unlisted name adds one each time it is opened. The report only
      // asks whether this is nonzero.
      ++g_asset_over;
    }
  }
  if (g_open_listener) g_open_listener(guest, ok);
  if (ok && replaced && guest) {
    bool known = name_listed(g_replaced_name, g_nreplaced_names, guest);
    if (!known) {
      if (g_nreplaced_names < kReplacedNames) list_name(g_replaced_name[g_nreplaced_names++], guest);
      tarn_log_error("assets: REPLACED \"%s\" with %s\n", guest, shown(host));
      ++g_replaced;
    }
  }
}

void k32_set_open_listener(void (*listener)(const char* guest, int ok)) { g_open_listener = listener; }

void k32_file_trace(const char* op, const char* guest, const char* host, const char* result) {
  if (!tracing()) return;
  show_banner();
  tarn_log_error("[FILE] %-18s \"%s\"\n         -> \"%s\"  %s\n", op, shown(guest), shown(host), shown(result));
}

// name need not end at len, so callers can pass a component in the middle of a path. The result
// points into the cached listing and is gone once that listing is dropped.
const char* host_dir_lookup(const char* dir, const char* name, std::size_t len) {
  if (!dir || !*dir || !name || len == 0) return nullptr;
  Listing* l = listing_of(dir);
  if (!l) return nullptr;
  for (std::uint32_t i = 0; i < l->count; ++i) {
    const char* entry = l->names + l->offsets[i];
    // Equality over len characters alone would let "data" match "database"; the zero at entry[len]
    // requires the whole entry to match.
    if (strncasecmp(entry, name, len) == 0 && entry[len] == 0) return entry;
  }
  return nullptr;
}

// Drops the listing of the directory that holds host_path, so that a file created or removed there
// is seen by the next lookup. The key is compared as text: "./Data/a.txt" drops "./Data", the form
// map_under caches. Without a '/' or with too long a directory no key can be formed, and the whole
// cache goes.
void host_dir_forget_for(const char* host_path) {
  const char* slash = host_path ? std::strrchr(host_path, '/') : nullptr;
  std::size_t n = slash ? static_cast<std::size_t>(slash - host_path) : 0;
  if (!slash || n >= kForgetDirMax) {
    host_dir_clear();
    return;
  }
  char dir[kForgetDirMax];
  if (n == 0) n = 1;  // the root directory
  std::memcpy(dir, host_path, n);
  dir[n] = 0;
  // Walks the links rather than the nodes, so the first node of a bucket is unlinked the same way
  // as a later one.
  for (Listing** at = &g_bucket[bucket_of(dir)]; *at; at = &(*at)->next) {
    if (std::strcmp((*at)->path, dir) == 0) {
      Listing* gone = *at;
      *at = gone->next;
      free_listing(gone);
      return;
    }
  }
}

void host_dir_clear() {
  // head refers to the bucket itself, so each bucket ends up null and ready for new listings. The
  // statistics are kept.
  for (Listing*& head : g_bucket) {
    while (head) {
      Listing* gone = head;
      head = gone->next;
      free_listing(gone);
    }
  }
}

void host_dir_cache_stats(std::uint64_t* enumerated, std::uint64_t* hits, std::uint64_t* misses) {
  if (enumerated) *enumerated = g_enumerated;
  if (hits) *hits = g_hits;
  if (misses) *misses = g_misses;
}

// Copies root, cut at 511 characters, so the caller's string need not outlive the call. Null turns
// the generated replacements off.
void k32_set_generated_assets(const char* root) {
  std::snprintf(g_generated_root, sizeof g_generated_root, "%s", root ? root : "");
}

void k32_asset_report() {
  tarn_log_info("  files: %lu open call(s) over %d distinct name(s)%s; %lu failed\n",
                static_cast<unsigned long>(g_opens_total), g_nasset,
                g_asset_over ? " (the name table is FULL -- some are not listed)" : "",
                static_cast<unsigned long>(g_opens_failed));
  tarn_log_info("         path components resolved from %lu cached directory listing(s): %lu from memory, %lu had "
                "to enumerate\n",
                static_cast<unsigned long>(g_enumerated), static_cast<unsigned long>(g_hits),
                static_cast<unsigned long>(g_misses));
  const char* assets = tarn::config::config_override_get(tarn::config::TARN_ASSETS);
  if (assets) {
    tarn_log_info("         TARN_ASSETS=%s -- %lu name(s) were replaced from it%s\n", assets,
                  static_cast<unsigned long>(g_replaced),
                  g_replaced ? ""
                             : ". NONE: nothing the game opened had a counterpart there, so this run drew the shipped "
                               "assets");
  }
  if (!tracing()) {
    tarn_log_info("         set TARN_FILES=1 to list them as they are opened.\n");
    return;
  }
  for (int i = 0; i < g_nasset; ++i) tarn_log_info("         %s\n", g_asset[i]);
}

}  // namespace tarn::native
