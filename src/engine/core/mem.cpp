// Guest memory accessors over a flat window (with optional page permissions)
// or a sparse map. Every range is proven accessible before a byte moves.
#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "core/mem_internal.h"
#include "vexmill/mem.h"

using vexmill::guest_range_ok;
using vexmill::kGuestSpace;

namespace {

// A single observer serves every VexmMem in the process. While one is set, the copy and fill
// shortcuts below refuse, so the guest writes made in these routines go through transfer(), which
// reports them.
VexmWriteObserver g_observer = nullptr;
void* g_observer_user = nullptr;

// Bytes from `guest` on, at most n, that lie in one host-contiguous piece and
// grant every bit of `access`; 0 when the first byte does not.
uint32_t span_at(const VexmMem* mem, uint32_t guest, uint32_t n, uint32_t access,
                 uint8_t** host) {
  // A sparse map takes precedence: when it is set, the flat window fields and page permissions are
  // not consulted.
  if (mem->sparse)
    return vexm_sparse_span_access(mem->sparse, guest, n, access, reinterpret_cast<void**>(host));
  if (mem->size == 0 || guest < mem->guest_base) return 0;
  const uint64_t off = guest - mem->guest_base;
  if (off >= mem->size) return 0;
  uint64_t span = std::min<uint64_t>(mem->size - off, n);
  // The window may reach past the top of guest space, so the span is clipped twice. With
  // guest_base 0xFFFFF000, size 0x2000, guest 0xFFFFF800 and n 0x1000, the window allows 0x1000
  // bytes but only 0x800 remain below 4 GiB.
  span = std::min<uint64_t>(span, kGuestSpace - guest);
  if (mem->page_perms) {
    // Offsets stay below 2^32, so a shift of 32 already puts the whole window in page 0. The cap
    // also keeps the 64-bit shifts below defined for larger page_shift values.
    const unsigned shift = std::min<unsigned>(mem->page_shift, 32);
    auto grants = [&](uint64_t page) {
      const uint8_t perms = mem->page_perms[page];
      return perms != 0 && (perms & access) == access;
    };
    uint64_t page = off >> shift;
    if (!grants(page)) return 0;
    // Only page boundaries inside the span are tested. With a shift of 12, off 0xF00 and span
    // 0x1200, that means pages 1 and 2; if page 1 refuses, the span shrinks to 0x100.
    for (uint64_t next = (page + 1) << shift; next < off + span; next += 1ull << shift) {
      if (!grants(++page)) {
        span = next - off;
        break;
      }
    }
  }
  if (host) *host = mem->host_base + off;
  return (uint32_t)span;
}

// Every byte of a valid range grants `access`.
bool range_grants(const VexmMem* mem, uint32_t guest, uint32_t len, uint32_t access) {
  // Held in 64 bits because a range touching the top of guest space ends at 2^32, which would
  // become 0 in 32 bits. An empty range would pass the loop untested, so callers check
  // guest_range_ok first.
  const uint64_t end = (uint64_t)guest + len;
  for (uint64_t pos = guest; pos < end;) {
    const uint32_t s = span_at(mem, (uint32_t)pos, (uint32_t)(end - pos), access, nullptr);
    if (s == 0) return false;
    pos += s;
  }
  return true;
}

// Copies between guest memory and a host buffer once the whole range is
// known to be accessible; `to_guest` picks the direction.
bool transfer(const VexmMem* mem, uint32_t guest, uint8_t* buffer, uint32_t len, uint32_t access,
              bool to_guest) {
  if (!mem || !buffer || !guest_range_ok(guest, len)) return false;
  uint8_t* host = nullptr;
  // The common case: one span covers it.
  const uint32_t first = span_at(mem, guest, len, access, &host);
  if (first == len) {
    // The observer runs after access is proven but before the bytes change, so it can still read
    // the old contents.
    if (to_guest && g_observer) g_observer(guest, len, g_observer_user);
    if (to_guest) std::memcpy(host, buffer, len);
    else std::memcpy(buffer, host, len);
    return true;
  }
  // Proving the whole range before the first copy makes a transfer all or nothing: a refused page
  // at the end leaves the destination untouched.
  if (first == 0 || !range_grants(mem, guest, len, access)) return false;
  if (to_guest && g_observer) g_observer(guest, len, g_observer_user);
  const uint64_t end = (uint64_t)guest + len;
  for (uint64_t pos = guest; pos < end;) {
    // range_grants has just walked these same spans, so s is nonzero and the loop advances. This
    // relies on the observer leaving mappings and permissions as they were.
    const uint32_t s = span_at(mem, (uint32_t)pos, (uint32_t)(end - pos), access, &host);
    uint8_t* part = buffer + (pos - guest);
    if (to_guest) std::memcpy(host, part, s);
    else std::memcpy(part, host, s);
    pos += s;
  }
  return true;
}

// Host address of a flat-window range already proven accessible.
uint8_t* flat_host(const VexmMem* mem, uint32_t guest) {
  return mem->host_base + (guest - mem->guest_base);
}

// flat_host works only on a flat window, and the shortcuts write without reporting, so a sparse
// map or a set observer rules them out.
bool fast_path_allowed(const VexmMem* mem) { return mem && !mem->sparse && !g_observer; }

}  // namespace

extern "C" {

int vexm_mem_read_bytes(const VexmMem* mem, uint32_t guest, void* dst, uint32_t len) {
  return transfer(mem, guest, static_cast<uint8_t*>(dst), len, VEXM_ACCESS_READ, false);
}

int vexm_mem_write_bytes(const VexmMem* mem, uint32_t guest, const void* src, uint32_t len) {
  // transfer() only reads the buffer when writing to the guest.
  return transfer(mem, guest, const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), len,
                  VEXM_ACCESS_WRITE, true);
}

int vexm_mem_read(const VexmMem* mem, uint32_t guest, int width, uint32_t* out) {
  if (!vexmill::width_ok(width) || !out) return 0;
  // Zeroed so that narrow reads come back zero-extended: at width 2, bytes 34 12 give 0x1234.
  // Assembling by shifts keeps guest values little-endian on any host.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (!vexm_mem_read_bytes(mem, guest, bytes, (uint32_t)width)) return 0;
  *out = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
         (uint32_t)bytes[3] << 24;
  return 1;
}

int vexm_mem_write(const VexmMem* mem, uint32_t guest, int width, uint32_t value) {
  if (!vexmill::width_ok(width)) return 0;
  const uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                            (uint8_t)(value >> 24)};
  return vexm_mem_write_bytes(mem, guest, bytes, (uint32_t)width);
}

int vexm_mem_ok(const VexmMem* mem, uint32_t guest, int width) {
  if (!vexmill::width_ok(width)) return 0;
  return vexm_mem_accessible(mem, guest, (uint32_t)width, VEXM_ACCESS_READ);
}

uint32_t vexm_mem_readable_span(const VexmMem* mem, uint32_t guest, uint32_t len) {
  if (!mem || len == 0) return 0;
  // A range running past the top is clipped here instead of refused: from 0xFFFFFFF0, a len of
  // 0x20 can yield at most 0x10.
  const uint64_t end = std::min<uint64_t>((uint64_t)guest + len, kGuestSpace);
  uint64_t pos = guest;
  while (pos < end) {
    const uint32_t s = span_at(mem, (uint32_t)pos, (uint32_t)(end - pos), VEXM_ACCESS_READ, nullptr);
    if (s == 0) break;
    pos += s;
  }
  return (uint32_t)(pos - guest);
}

int vexm_mem_accessible(const VexmMem* mem, uint32_t guest, uint32_t len, uint32_t access) {
  if (!mem || access == 0 || access > VEXM_ACCESS_RW || !guest_range_ok(guest, len)) return 0;
  return range_grants(mem, guest, len, access);
}

int vexm_mem_resolve(const VexmMem* mem, uint32_t guest, uint32_t len, void** out) {
  if (!mem || !out || !guest_range_ok(guest, len)) return 0;
  // range_grants accepts neighbouring regions whose host blocks lie apart, but one returned
  // pointer needs contiguous host memory, so the sparse case has its own walk.
  if (mem->sparse) return vexm_sparse_resolve(mem->sparse, guest, len, VEXM_ACCESS_READ, out);
  if (!range_grants(mem, guest, len, VEXM_ACCESS_READ)) return 0;
  *out = flat_host(mem, guest);
  return 1;
}

int vexm_mem_copy_disjoint(const VexmMem* mem, uint32_t dst, uint32_t src, uint32_t len) {
  if (!fast_path_allowed(mem) || !guest_range_ok(dst, len) || !guest_range_ok(src, len)) return 0;
  // Half-open overlap test: dst 0x100 and src 0x104 pass with len 4 and are refused with len 5.
  // memcpy below depends on it.
  if ((uint64_t)src < (uint64_t)dst + len && (uint64_t)dst < (uint64_t)src + len) return 0;
  if (!range_grants(mem, src, len, VEXM_ACCESS_READ) ||
      !range_grants(mem, dst, len, VEXM_ACCESS_WRITE))
    return 0;
  std::memcpy(flat_host(mem, dst), flat_host(mem, src), len);
  return 1;
}

int vexm_mem_fill(const VexmMem* mem, uint32_t guest, const uint8_t* pattern, int width,
                  uint32_t count) {
  if (!fast_path_allowed(mem) || !pattern || !vexmill::width_ok(width) || count == 0) return 0;
  const uint64_t total = (uint64_t)width * count;
  // A total of exactly 2^32 is refused too, since the cast to uint32_t below would turn it into 0.
  if (total >= kGuestSpace || !guest_range_ok(guest, total)) return 0;
  if (!range_grants(mem, guest, (uint32_t)total, VEXM_ACCESS_WRITE)) return 0;
  uint8_t* dst = flat_host(mem, guest);
  if (std::all_of(pattern, pattern + width, [&](uint8_t b) { return b == pattern[0]; })) {
    std::memset(dst, pattern[0], total);
    return 1;
  }
  // Write the pattern once, then double the filled part until it is all done.
  std::memcpy(dst, pattern, (size_t)width);
  // For width 4 and total 20, filled goes 4, 8, 16, 20. It stays a multiple of width until the
  // end, so the pattern keeps its phase, and chunk never exceeds filled, so source and destination
  // do not overlap.
  for (uint64_t filled = (uint64_t)width; filled < total;) {
    const uint64_t chunk = std::min(filled, total - filled);
    std::memcpy(dst + filled, dst, chunk);
    filled += chunk;
  }
  return 1;
}

void vexm_mem_set_write_observer(VexmWriteObserver fn, void* user) {
  g_observer = fn;
  g_observer_user = fn ? user : nullptr;
}

}  // extern "C"
