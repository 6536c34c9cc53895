// DirectSound's guest objects: one IDirectSound and the buffers, each an
// 8-byte {vtable, count} record in guest memory whose vtable slots lead to
// the host bodies here; the PCM lives in the guest heap so that the guest
// writes it and the mixer reads it in place.
#include "tarn/native/dsound.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/movie_audio.h"
#include "tarn/native/thunks.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

// Implements DirectSound for the guest on top of the host mixer. DirectSoundCreate builds the
// single device and both vtables on first use; the guest then calls through those tables into the
// ds_ and b_ bodies, which find the voice behind an object address and change it, mostly under the
// stream lock. The mixer plays from the same voices, and duplicates share one counted PCM block.
// Host reference counts are authoritative and are mirrored into the guest records after each
// change. The end of the file reports counters and mixer statistics.
constexpr std::uint32_t kOk = 0;
// This and the next two have the top bit set, which marks a failed HRESULT to the guest.
constexpr std::uint32_t kInvalid = 0x8878000A;
constexpr std::uint32_t kLockState = 0x88780032;
constexpr std::uint32_t kOutOfMemory = 0x8007000E;
constexpr int kLoggedFirst = 12;

using win32::arg;

std::uint32_t g_device = 0;  // the IDirectSound object
std::uint32_t g_device_refs = 0;
std::uint32_t g_buffer_vtable = 0;

std::atomic<unsigned long> g_creates{0}, g_secondaries{0}, g_duplicates{0}, g_plays{0}, g_locks{0}, g_zeroed{0};

// Returns the count after the increment, so the first event is number 1 and a test against
// kLoggedFirst logs exactly the first twelve. Relaxed order is enough because the counters guard
// no other data.
unsigned long bump(std::atomic<unsigned long>& c) { return c.fetch_add(1, std::memory_order_relaxed) + 1; }
unsigned long read(const std::atomic<unsigned long>& c) { return c.load(std::memory_order_relaxed); }

// Address 0 is skipped, which lets the methods pass optional out pointers straight through. put16
// has no such check, so its callers test the pointer first.
void put32(std::uint32_t addr, std::uint32_t value) {
  if (addr) guest_write32(addr, value);
}
void put16(std::uint32_t addr, std::uint16_t value) { std::memcpy(guest_host_ptr(addr), &value, sizeof value); }
std::uint16_t get16(std::uint32_t addr) {
  std::uint16_t v;
  std::memcpy(&v, guest_host_ptr(addr), sizeof v);
  return v;
}

// Holds the stream lock for one scope.
struct StreamLock {
  StreamLock() { dsound_mixer_lock(); }
  ~StreamLock() { dsound_mixer_unlock(); }
  // A copy would unlock a second time when it went out of scope.
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
};

struct Format {
  std::uint16_t tag, channels;
  std::uint32_t rate, bytes_per_second;
  std::uint16_t align, bits;
};

// Reads the 16 bytes up to and including the bit depth; nothing beyond them is needed for PCM.
Format read_format(std::uint32_t at) {
  return {get16(at), get16(at + 2), guest_read32(at + 4), guest_read32(at + 8), get16(at + 12), get16(at + 14)};
}

// Accepts plain PCM only, and the frame size must agree with the other fields: 16-bit stereo needs
// align 16 * 2 / 8 = 4, 8-bit mono needs 1.
bool usable(const Format& f) {
  return f.tag == 1 && (f.channels == 1 || f.channels == 2) && (f.bits == 8 || f.bits == 16) && f.rate != 0 &&
         f.align == f.bits * f.channels / 8;
}

// Logs the refusal of an unusable format.
bool accept_format(const Format& f) {
  if (usable(f)) return true;
  tarn_log_error("DSOUND: unsupported WAVEFORMATEX tag=%u channels=%u rate=%u bits=%u align=%u\n", f.tag, f.channels,
                 f.rate, f.bits, f.align);
  return false;
}

void take_format(DSBuffer* v, const Format& f) {
  v->format_tag = f.tag;
  v->channels = f.channels;
  v->block_align = f.align;
  v->bits = f.bits;
  v->rate = f.rate;
  v->bytes_per_second = f.bytes_per_second;
  // Taking a format also resets the playback frequency, dropping any earlier SetFrequency.
  v->frequency = f.rate;
}

// A voice with a fresh guest object; null when either cannot be had.
DSBuffer* new_voice() {
  // The guest record is allocated first and given back if no voice can be had, so failure leaves
  // nothing behind. Allocating a voice may move the others, so a DSBuffer pointer from before this
  // call must be looked up again.
  std::uint32_t object = guest_malloc(8);
  if (!object) return nullptr;
  DSBuffer* v = dsound_mixer_alloc_voice();
  if (!v) {
    guest_free(object);
    return nullptr;
  }
  v->guest_object = object;
  put32(object, g_buffer_vtable);
  put32(object + 4, 1);
  return v;
}

void drop_voice(DSBuffer* v) {
  // The address is read out first because v must not be used once its voice is freed.
  std::uint32_t object = v->guest_object;
  dsound_mixer_free_voice(v);
  guest_free(object);
}

void release_pcm(DSSharedPcm* pcm) {
  // Each voice on the block holds one share. A source with two duplicates has 3, and only the
  // third release frees the guest memory and the host record.
  if (!pcm || --pcm->sharers > 0) return;
  guest_free(pcm->guest);
  std::free(pcm);
}

DSBuffer* voice_or_stop(VexmCpu* cpu) {
  std::uint32_t self = arg(cpu, 0);
  DSBuffer* v = dsound_mixer_voice_of(self);
  // An unknown object has no state to act on, so the run stops here with its address in the log.
  if (!v) {
    tarn_log_error("DSOUND: IDirectSoundBuffer method on unknown object 0x%08x\n", self);
    std::abort();
  }
  return v;
}

// --- IDirectSound -----------------------------------------------------------

void mirror_device() { put32(g_device + 4, g_device_refs); }

std::uint32_t ds_query(VexmCpu* cpu) {
  // The requested interface id is not examined: the caller gets the same device, and a reference
  // is counted only when there is somewhere to store the pointer.
  if (arg(cpu, 2)) {
    put32(arg(cpu, 2), g_device);
    ++g_device_refs;
    mirror_device();
  }
  return kOk;
}
std::uint32_t ds_addref(VexmCpu*) {
  ++g_device_refs;
  mirror_device();
  return g_device_refs;
}
std::uint32_t ds_release(VexmCpu*) {
  // Stops at 0 instead of wrapping. The device is not freed at 0, so its address stays valid for a
  // later DirectSoundCreate.
  if (g_device_refs) --g_device_refs;
  mirror_device();
  return g_device_refs;
}

std::uint32_t ds_create_buffer(VexmCpu* cpu) {
  std::uint32_t desc = arg(cpu, 1), out = arg(cpu, 2);
  // 20 bytes is the smallest description that still holds the format pointer read at offset 16.
  if (!desc || !out || guest_read32(desc) < 20) return kInvalid;
  std::uint32_t flags = guest_read32(desc + 4), bytes = guest_read32(desc + 8), fmt = guest_read32(desc + 16);
  StreamLock hold;
  DSBuffer* v = new_voice();
  if (!v) {
    put32(out, 0);
    return kOutOfMemory;
  }
  v->flags = flags;
  v->primary = flags & 1u;
  // A primary buffer has no PCM of its own, so it is done before size and format are looked at;
  // other methods must therefore expect a null pcm.
  if (v->primary) {
    put32(out, v->guest_object);
    return kOk;
  }
  Format f{};
  bool ok = bytes != 0 && fmt != 0;
  if (ok) {
    f = read_format(fmt);
    ok = accept_format(f);
  }
  if (!ok) {
    tarn_log_error("DSOUND: CreateSoundBuffer REFUSED desc=0x%08x flags=0x%x bytes=%u format=0x%08x\n", desc, flags,
                   bytes, fmt);
    drop_voice(v);
    put32(out, 0);
    return kInvalid;
  }
  take_format(v, f);
  auto* pcm = static_cast<DSSharedPcm*>(std::calloc(1, sizeof(DSSharedPcm)));
  std::uint32_t block = pcm ? guest_malloc(bytes) : 0;
  // Covers both failures: without the host record the guest block is never requested, and freeing
  // a null pcm does nothing.
  if (!block) {
    std::free(pcm);
    drop_voice(v);
    put32(out, 0);
    return kOutOfMemory;
  }
  *pcm = {block, bytes, 1};
  v->pcm = pcm;
  // Silence is the midpoint of the sample range: 0x80 for unsigned 8-bit samples, 0 for signed
  // 16-bit ones.
  guest_fill_bytes(block, f.bits == 8 ? 0x80 : 0, bytes);
  unsigned long n = bump(g_secondaries);
  if (n <= kLoggedFirst) {
    tarn_log_error("DSOUND: secondary %lu -> object 0x%08x, out 0x%08x, %u bytes of %u Hz %u-bit %s PCM\n", n,
                   v->guest_object, out, bytes, f.rate, f.bits, f.channels == 1 ? "mono" : "stereo");
  }
  put32(out, v->guest_object);
  return kOk;
}

std::uint32_t ds_caps(VexmCpu* cpu) {
  std::uint32_t caps = arg(cpu, 1);
  if (!caps) return kInvalid;
  std::uint32_t size = guest_read32(caps);
  if (size < 24) return kInvalid;
  // Clears everything after the size field, which the caller filled in and which stays as it was.
  // The minimum of 24 makes room for the four values written next.
  guest_fill_bytes(caps + 4, 0, size - 4);
  put32(caps + 4, 0x0F1F);
  put32(caps + 8, 100);
  put32(caps + 12, 200000);
  put32(caps + 16, 1);
  return kOk;
}

std::uint32_t ds_duplicate(VexmCpu* cpu) {
  std::uint32_t source = arg(cpu, 1), out = arg(cpu, 2);
  DSBuffer* src = dsound_mixer_voice_of(source);
  if (!src || src->primary || !out) return kInvalid;
  StreamLock hold;
  std::uint32_t object = guest_malloc(8);
  // Growth may move the source, so it is found again afterwards.
  DSBuffer* v = object ? dsound_mixer_alloc_voice() : nullptr;
  if (!v) {
    if (object) guest_free(object);
    put32(out, 0);
    return kOutOfMemory;
  }
  // The whole voice is copied, so format, volume, pan and frequency carry over; whatever must
  // belong to the duplicate alone is then set again below.
  src = dsound_mixer_voice_of(source);
  *v = *src;
  v->guest_object = object;
  v->refs = 1;
  v->playing = 0;
  v->position = 0.0;
  v->plays = v->locks = 0;
  v->locked = 0;  // the source's lock is not the duplicate's to release
  // Counted after the copy, on the block both voices now point to, so that releasing either one
  // leaves the other's samples in place.
  if (v->pcm) ++v->pcm->sharers;
  put32(object, g_buffer_vtable);
  put32(object + 4, 1);
  put32(out, object);
  unsigned long n = bump(g_duplicates);
  if (n <= kLoggedFirst) {
    tarn_log_error("DSOUND: duplicate %lu of 0x%08x -> 0x%08x, out 0x%08x (shared PCM, independent cursor)\n", n,
                   source, object, out);
  }
  return kOk;
}

std::uint32_t ds_nothing(VexmCpu*) { return kOk; }
std::uint32_t ds_speakers(VexmCpu* cpu) {
  put32(arg(cpu, 1), 4);
  return kOk;
}

// --- IDirectSoundBuffer -----------------------------------------------------

void mirror(const DSBuffer* v) { put32(v->guest_object + 4, v->refs); }

std::uint32_t b_query(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  if (arg(cpu, 2)) {
    put32(arg(cpu, 2), v->guest_object);
    ++v->refs;
    mirror(v);
  }
  return kOk;
}
std::uint32_t b_addref(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  ++v->refs;
  mirror(v);
  return v->refs;
}
// Goes straight to the shared release, so an unknown object returns 0 here instead of stopping the
// run as the other buffer methods do.
std::uint32_t b_release(VexmCpu* cpu) { return dsound_buffer_release_guest(arg(cpu, 0)); }

std::uint32_t b_caps(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t caps = arg(cpu, 1);
  // The last field written starts at offset 16, so the structure needs at least 20 bytes.
  if (!caps || guest_read32(caps) < 20) return kInvalid;
  put32(caps + 4, v->flags);
  put32(caps + 8, v->pcm ? v->pcm->bytes : 0);
  put32(caps + 12, 0);
  put32(caps + 16, 0);
  return kOk;
}

std::uint32_t b_position(VexmCpu* cpu) {
  // Lets the silent clock catch up first, so a guest that waits on the cursor sees it move even
  // without a host device.
  dsound_mixer_tick_silent();
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t cursor = 0;
  if (v->pcm && v->block_align) {
    std::uint32_t len = v->pcm->bytes ? v->pcm->bytes : 1;
    // The position counts frames and may have a fraction; the cursor is in bytes, on a frame
    // boundary, wrapped to the buffer. Position 1000.7 with 4-byte frames in 3000 bytes gives 4000
    // % 3000 = 1000. The 64-bit product keeps a long-running position from overflowing.
    cursor = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->position) * v->block_align % len);
  }
  // Play and write cursors are reported as equal.
  put32(arg(cpu, 1), cursor);
  put32(arg(cpu, 2), cursor);
  return kOk;
}

std::uint32_t b_format(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t out = arg(cpu, 1), size = arg(cpu, 2);
  // The needed size is reported before anything else, so a caller may pass a null buffer just to
  // learn it.
  put32(arg(cpu, 3), 18);
  if (!out) return kOk;
  if (size < 18) return kInvalid;
  put16(out, v->format_tag);
  put16(out + 2, v->channels);
  put32(out + 4, v->rate);
  put32(out + 8, v->bytes_per_second);
  put16(out + 12, v->block_align);
  put16(out + 14, v->bits);
  put16(out + 16, 0);
  return kOk;
}

std::uint32_t b_volume(VexmCpu* cpu) {
  put32(arg(cpu, 1), static_cast<std::uint32_t>(voice_or_stop(cpu)->volume));
  return kOk;
}
std::uint32_t b_pan(VexmCpu* cpu) {
  put32(arg(cpu, 1), static_cast<std::uint32_t>(voice_or_stop(cpu)->pan));
  return kOk;
}
std::uint32_t b_frequency(VexmCpu* cpu) {
  put32(arg(cpu, 1), voice_or_stop(cpu)->frequency);
  return kOk;
}
std::uint32_t b_status(VexmCpu* cpu) {
  dsound_mixer_tick_silent();
  DSBuffer* v = voice_or_stop(cpu);
  // Bit 0 says playing and bit 2 looping, so a looping voice reads 5; a stopped one reads 0 even
  // if it last played in a loop.
  put32(arg(cpu, 1), v->playing ? (v->looping ? 5u : 1u) : 0u);
  return kOk;
}

[[noreturn]] std::uint32_t b_unimplemented(VexmCpu*) {
  // The method name arrives as the callback context that fill_vtable attached to the slot.
  const char* name = static_cast<const char*>(x86_callback_ctx());
  tarn_log_error("DSOUND: IDirectSoundBuffer::%s is not implemented; refusing instead of returning plausible silence\n",
                 name ? name : "(unknown)");
  std::abort();
}

// The guest keeps the PCM between Lock and Unlock; the stream lock is not
// held across its code, the mark keeps the mixer off the voice instead.
std::uint32_t b_lock(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t offset = arg(cpu, 1), bytes = arg(cpu, 2);
  StreamLock hold;
  // A second Lock before Unlock is refused, since one mark cannot stand for two open regions.
  if (v->locked) return kLockState;
  if (!v->pcm || offset >= v->pcm->bytes) return kInvalid;
  std::uint32_t len = v->pcm->bytes;
  // Zero or an oversized request means the whole buffer, still starting at offset and wrapping
  // round.
  if (bytes == 0 || bytes >= len) bytes = len;
  // A region that runs past the end is split. With 1000 bytes, offset 800 and 400 requested, the
  // first part is 200 bytes at 800 and the second 200 at the start. When nothing wraps, the second
  // pointer and size are both 0.
  std::uint32_t first = len - offset < bytes ? len - offset : bytes;
  std::uint32_t second = bytes - first;
  put32(arg(cpu, 3), v->pcm->guest + offset);
  put32(arg(cpu, 4), first);
  put32(arg(cpu, 5), second ? v->pcm->guest : 0);
  put32(arg(cpu, 6), second);
  ++v->locks;
  bump(g_locks);
  v->locked = 1;
  return kOk;
}

std::uint32_t b_play(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  StreamLock hold;
  // The position is left alone, so Play after Stop resumes where the voice stood.
  v->playing = 1;
  v->looping = arg(cpu, 3) & 1u;
  ++v->plays;
  bump(g_plays);
  return kOk;
}

std::uint32_t b_set_position(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t offset = arg(cpu, 1);
  StreamLock hold;
  if (!v->pcm || offset >= v->pcm->bytes || !v->block_align) return kInvalid;
  // Integer division rounds down to a whole frame: byte 10 with 4-byte frames becomes frame 2. A
  // cursor inside a frame would mix up channels or sample halves.
  v->position = offset / v->block_align;
  return kOk;
}

std::uint32_t b_set_format(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t at = arg(cpu, 1);
  if (!at) return kInvalid;
  Format f = read_format(at);
  // Checked before it is taken, so a refused format leaves the voice playable.
  if (!accept_format(f)) return kInvalid;
  bool primary = false;
  {
    // The lock covers only the change to the voice and is dropped before the mixer calls below;
    // whether the voice is primary is copied out so that v is not read after that.
    StreamLock hold;
    take_format(v, f);
    primary = v->primary != 0;
  }
  // Only the primary buffer's format sets the output rate; for a secondary one it changes just
  // that voice.
  if (primary) {
    dsound_mixer_set_rate(static_cast<int>(f.rate));
    dsound_mixer_open_device();
  }
  return kOk;
}

template <typename T, T DSBuffer::*field>
std::uint32_t set_clamped(VexmCpu* cpu, std::int32_t lo, std::int32_t hi) {
  DSBuffer* v = voice_or_stop(cpu);
  // Read as signed so that negative levels compare correctly. A volume of 500 becomes 0 and -20000
  // becomes -10000; out-of-range values are pulled in, not refused.
  auto x = static_cast<std::int32_t>(arg(cpu, 1));
  StreamLock hold;
  v->*field = x < lo ? lo : x > hi ? hi : x;
  return kOk;
}
std::uint32_t b_set_volume(VexmCpu* cpu) { return set_clamped<std::int32_t, &DSBuffer::volume>(cpu, -10000, 0); }
std::uint32_t b_set_pan(VexmCpu* cpu) { return set_clamped<std::int32_t, &DSBuffer::pan>(cpu, -10000, 10000); }

std::uint32_t b_set_frequency(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  std::uint32_t hz = arg(cpu, 1);
  StreamLock hold;
  // 0 asks for the rate given by the buffer's format.
  v->frequency = hz ? hz : v->rate;
  return kOk;
}

std::uint32_t b_stop(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  StreamLock hold;
  v->playing = 0;
  return kOk;
}

std::uint32_t b_unlock(VexmCpu* cpu) {
  DSBuffer* v = voice_or_stop(cpu);
  StreamLock hold;
  if (!v->locked) return kLockState;
  // The pointers and sizes the guest hands back are not needed: it wrote into the PCM block
  // itself, so there is nothing to copy.
  v->locked = 0;
  return kOk;
}

std::uint32_t b_restore(VexmCpu* cpu) {
  // Buffers are never lost here, so only the object is checked.
  voice_or_stop(cpu);
  return kOk;
}

// slot order, method, arguments after `this`, body
#define DSOUND_DEVICE_METHODS(X)      \
  X(QueryInterface, 2, ds_query)      \
  X(AddRef, 0, ds_addref)             \
  X(Release, 0, ds_release)           \
  X(CreateSoundBuffer, 3, ds_create_buffer) \
  X(GetCaps, 1, ds_caps)              \
  X(DuplicateSoundBuffer, 2, ds_duplicate) \
  X(SetCooperativeLevel, 2, ds_nothing) \
  X(Compact, 0, ds_nothing)           \
  X(GetSpeakerConfig, 1, ds_speakers) \
  X(SetSpeakerConfig, 1, ds_nothing)  \
  X(Initialize, 1, ds_nothing)

// Row order is the vtable layout the guest was compiled against, so rows cannot be moved or left
// out. A wrong argument count would leave the guest's stack unbalanced after the call.
#define DSOUND_BUFFER_METHODS(X)          \
  X(QueryInterface, 2, b_query)           \
  X(AddRef, 0, b_addref)                  \
  X(Release, 0, b_release)                \
  X(GetCaps, 1, b_caps)                   \
  X(GetCurrentPosition, 2, b_position)    \
  X(GetFormat, 3, b_format)               \
  X(GetVolume, 1, b_volume)               \
  X(GetPan, 1, b_pan)                     \
  X(GetFrequency, 1, b_frequency)         \
  X(GetStatus, 1, b_status)               \
  X(Initialize, 2, b_unimplemented)       \
  X(Lock, 7, b_lock)                      \
  X(Play, 3, b_play)                      \
  X(SetCurrentPosition, 1, b_set_position) \
  X(SetFormat, 1, b_set_format)           \
  X(SetVolume, 1, b_set_volume)           \
  X(SetPan, 1, b_set_pan)                 \
  X(SetFrequency, 1, b_set_frequency)     \
  X(Stop, 0, b_stop)                      \
  X(Unlock, 4, b_unlock)                  \
  X(Restore, 0, b_restore)

struct Method {
  const char* name;
  X86HostBody body;
};

// Adds one to the argument count for the object pointer, which the guest pushes as well: Lock has
// 7 arguments but pops 8.
#define DSOUND_METHOD_ROW(name, args, body) {#name, win32::stdcall_row<body, (args) + 1>},
constexpr Method kDeviceMethods[] = {DSOUND_DEVICE_METHODS(DSOUND_METHOD_ROW)};
constexpr Method kBufferMethods[] = {DSOUND_BUFFER_METHODS(DSOUND_METHOD_ROW)};
#undef DSOUND_METHOD_ROW

template <std::size_t N>
void fill_vtable(std::uint32_t at, const char* iface, const Method (&methods)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    // The name is a string literal, so it outlives the callback that keeps it as context.
    void* ctx = const_cast<char*>(methods[i].name);
    // Slots are 4 bytes each: Lock, the twelfth row, lands at offset 44.
    put32(at + 4 * static_cast<std::uint32_t>(i), x86_native_callback(methods[i].body, iface, methods[i].name, ctx));
  }
}

void build_objects() {
  std::uint32_t device_vtable = guest_malloc(sizeof kDeviceMethods / sizeof kDeviceMethods[0] * 4);
  std::uint32_t buffer_vtable = guest_malloc(sizeof kBufferMethods / sizeof kBufferMethods[0] * 4);
  std::uint32_t device = guest_malloc(8);
  if (!device_vtable || !buffer_vtable || !device) {
    tarn_log_error("DSOUND: no guest memory for COM objects\n");
    std::abort();
  }
  fill_vtable(device_vtable, "IDirectSound", kDeviceMethods);
  fill_vtable(buffer_vtable, "IDirectSoundBuffer", kBufferMethods);
  // Must be set before any buffer is created, because new_voice writes this address into each
  // object.
  g_buffer_vtable = buffer_vtable;
  g_device = device;
  put32(device, device_vtable);
  // With this one counted, the first DirectSoundCreate returns a device whose count is 2.
  g_device_refs = 1;  // the host's own reference
  mirror_device();
}

std::uint32_t direct_sound_create(VexmCpu* cpu) {
  std::uint32_t out = arg(cpu, 1), outer = arg(cpu, 2);
  // Aggregation is not supported, so a non-null outer object is refused. put32 copes with a null
  // out here.
  if (!out || outer) {
    put32(out, 0);
    return kInvalid;
  }
  // Later calls hand out the same device with one more reference; its objects are built once.
  bool first = g_device == 0;
  if (first) build_objects();
  bump(g_creates);
  ++g_device_refs;
  mirror_device();
  put32(out, g_device);
  if (first) {
    tarn_log_error("DSOUND: DirectSoundCreate -> native IDirectSound at 0x%08x; Brum2.exe FUN_00594290 owns this load "
                   "path.\n",
                   g_device);
  }
  return kOk;
}

}  // namespace

void imp_DSOUND_DirectSoundCreate(VexmCpu* cpu) { win32::stdcall_row<direct_sound_create, 3>(cpu); }

void dsound_install() { x86_native_export("DSOUND.DLL", "DirectSoundCreate", imp_DSOUND_DirectSoundCreate); }

int dsound_buffer_is_playing(std::uint32_t guest_object) {
  // Advances the silent clock before looking, so a buffer can run out and be seen as stopped
  // without a host device.
  dsound_mixer_tick_silent();
  DSBuffer* v = dsound_mixer_voice_of(guest_object);
  // An object with no voice counts as stopped, which lets the channel poll finish a channel whose
  // buffer is gone.
  return v && v->playing ? 1 : 0;
}

// Shared by the guest's Release method and the native channel poll. The voice and its share of the
// PCM go when the count reaches 0, under the lock so that the mixer cannot be reading them.
std::uint32_t dsound_buffer_release_guest(std::uint32_t guest_object) {
  StreamLock hold;
  DSBuffer* v = dsound_mixer_voice_of(guest_object);
  if (!v) return 0;
  if (v->refs) --v->refs;
  // Mirrored before the test for zero, while v is still valid.
  mirror(v);
  if (v->refs) return v->refs;
  unsigned long n = bump(g_zeroed);
  if (n <= 8) {
    tarn_log_error("DSOUND: secondary object 0x%08x released to zero%s\n", guest_object,
                   v->pcm && v->pcm->sharers > 1 ? " (shared PCM remains through a duplicate)" : "");
  }
  release_pcm(v->pcm);
  // Cleared before the voice is given back, so the freed slot keeps no pointer to a block that may
  // be gone.
  v->pcm = nullptr;
  dsound_mixer_free_voice(v);
  return 0;
}

int dsound_selftest() { return dsound_mixer_selftest(); }

void dsound_report() {
  int live = 0, playing = 0;
  dsound_mixer_voice_counts(&live, &playing);
  tarn_log_info("  dsound: %lu DirectSoundCreate, %lu secondary buffer(s), %lu duplicate(s); %d live / %d playing, %lu "
                "Play, %lu Lock\n",
                read(g_creates), read(g_secondaries), read(g_duplicates), live, playing, read(g_plays), read(g_locks));
  DsoundMixerStats s{};
  dsound_mixer_stats(&s);
  tarn_log_info("          mixer: %lu callback(s), %lu frame(s), %lu nonzero sample(s), peak %.4f, %lu silent-clock "
                "advance(s)%s\n",
                static_cast<unsigned long>(s.callbacks), static_cast<unsigned long>(s.frames),
                static_cast<unsigned long>(s.nonzero), static_cast<double>(s.peak),
                static_cast<unsigned long>(s.silent_advances), s.silent ? " -- NO HOST AUDIO DEVICE" : "");
  tarn::audio::movie_audio_report();
}

// The figures in brackets are the growth since the previous beat; a +0 shows a stalled clock that
// the totals alone would hide.
void dsound_audio_beat_lines(const DsoundMixerStats& s, const DsoundMixerStats& last) {
  auto ul = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  tarn_log_error("[HB]           audio: %s device, %lu mixer callback(s) (+%lu), %lu frame(s) (+%lu), %lu silent "
                 "advance(s) (+%lu)\n",
                 s.silent ? "timed SILENT" : "host", ul(s.callbacks), ul(s.callbacks - last.callbacks), ul(s.frames),
                 ul(s.frames - last.frames), ul(s.silent_advances), ul(s.silent_advances - last.silent_advances));
  // Checked only with a host device, since the silent clock needs no callback.
  if (!s.silent && s.callbacks == 0) {
    tarn_log_error("[HB]             the host stream is open and its callback has NEVER run, so no play cursor is "
                   "advancing and every audio-gated wait in the guest is stopped\n");
  }
  tarn_log_error("[HB]             movie clock: %.3fs played, %.3fs queued, %s\n",
                 tarn::audio::movie_audio_played_seconds(), tarn::audio::movie_audio_queued_seconds(),
                 tarn::audio::movie_audio_active() ? "ACTIVE" : "idle");
}

void dsound_audio_beat_report() {
  // Only the heartbeat thread calls this, so the previous beat is its own.
  static DsoundMixerStats last{};
  DsoundMixerStats s{};
  dsound_mixer_stats(&s);
  // Until the mixer has tried to open a device there is nothing to report, and last stays zero, so
  // the first printed beat shows its totals as growth.
  if (!s.attempted) return;
  dsound_audio_beat_lines(s, last);
  last = s;
}

}  // namespace tarn::native
