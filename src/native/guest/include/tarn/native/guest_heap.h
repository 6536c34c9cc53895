// The guest heap: one arena of guest memory that every allocation the guest
// can see comes from. Block headers, free-list links and boundary tags live
// in guest memory; misuse stops the run with the offending pointer.
#pragma once

#include <cstdint>

namespace tarn::native {

// 0 created; -1 for a size that is not a multiple of 8 or is under 64 KiB
// (silently) or a range that cannot be mapped (one line).
int guest_heap_init(std::uint32_t base, std::uint32_t size);
// The payload address, or 0 when the arena cannot serve n bytes.
std::uint32_t guest_malloc(std::uint32_t n);
void guest_free(std::uint32_t p);
std::uint32_t guest_realloc(std::uint32_t p, std::uint32_t n);
void guest_heap_report();
std::uint32_t guest_heap_base();
// 1 with the arena's base and size when base <= a < base + size; else 0
// with the outputs untouched.
int guest_heap_contains(std::uint32_t a, std::uint32_t* base, std::uint32_t* size);
// 1 when a lies inside the payload of a used block.
int guest_heap_addr_is_live(std::uint32_t a);
// Payload size of the used block whose payload starts at p; 0 otherwise.
std::uint32_t guest_heap_block_size(std::uint32_t p);
void guest_heap_stats(std::uint32_t* used_bytes, std::uint32_t* free_bytes, std::uint32_t* blocks);

}  // namespace tarn::native
