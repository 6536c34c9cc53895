// The C runtime rows called the way the dispatcher calls them: cdecl, so a
// row pops only its return address.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"

namespace ziz::crt {

using ziz::host::kScratch;

// Strings and buffers the tests place, below the stack.
inline constexpr std::uint32_t kData = kScratch + 0x10000;
inline constexpr std::uint32_t kDataEnd = kScratch + 0x30000;

inline void bring_up() {
  ziz::host::bring_up();
  ziz::host::bring_up_heap();
  ziz::host::bring_up_crt();
}

// A bump allocator over the data area, emptied by reset_data.
inline std::uint32_t& data_top() {
  static std::uint32_t top = kData;
  return top;
}
inline void reset_data() { data_top() = kData; }
inline std::uint32_t data(std::uint32_t bytes) {
  std::uint32_t at = data_top();
  data_top() += (bytes + 15) & ~15u;
  std::memset(guest_host_ptr(at), 0, bytes);
  return at;
}
inline std::uint32_t str(const std::string& s) {
  std::uint32_t at = data(static_cast<std::uint32_t>(s.size() + 1));
  std::memcpy(guest_host_ptr(at), s.c_str(), s.size() + 1);
  return at;
}
inline std::string text_at(std::uint32_t addr) { return static_cast<const char*>(guest_host_ptr(addr)); }

// The two words of a double argument, low first.
inline std::vector<std::uint32_t> dbl(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

inline std::vector<std::uint32_t> join_args(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const tarn::native::HostImport* row(const char* dll, const char* name) {
  const tarn::native::HostImport* r = tarn::native::host_import_find(dll, name, 0, nullptr);
  if (!r) ADD_FAILURE() << dll << "!" << name << " has no row";
  return r;
}

// Runs the row on cpu with the arguments under a return address; checks
// the cdecl pop.
inline void run_on(VexmCpu& cpu, const char* name, const std::vector<std::uint32_t>& args,
                   const char* dll = "MSVCR71.dll") {
  for (auto w = args.rbegin(); w != args.rend(); ++w) ziz::host::push(cpu, *w);
  ziz::host::push(cpu, 0x1234);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  const tarn::native::HostImport* r = row(dll, name);
  if (!r) return;
  r->fn(&cpu);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4) << name << " broke the cdecl stack";
}

inline std::uint32_t crt(const char* name, const std::vector<std::uint32_t>& args, const char* dll = "MSVCR71.dll") {
  VexmCpu cpu = ziz::host::fresh_cpu();
  run_on(cpu, name, args, dll);
  return cpu.gpr[VEXM_EAX];
}

}  // namespace ziz::crt
