/*
 * Turns PE images into registered guest modules and runs host functions on a simulated CPU.
 * call_row looks a function up by DLL and name and hands it to call_body, which runs it and checks
 * the stack and EIP afterwards. Module registrations outlast the call that made them, while each
 * body starts from a fresh CPU state.
 */
#include "host_rows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "guest_world.hpp"
#include "tarn/native/host_imports.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"
#include "ziz_testing/temp_dir.hpp"

namespace ziz::host {

std::uint32_t map_module(const std::string& name, const ziz::testing::Bytes& image) {
  PeImage mapped{};
  {
    const ziz::testing::TempDir dir;
    if (dir.path().empty()) std::abort();
    std::string path = (dir / name).string();
    if (!ziz::testing::write_bytes(path, image) || pe_map(path.c_str(), &mapped) != 0) {
      std::fprintf(stderr, "guest world: %s did not map\n", name.c_str());
      std::abort();
    }
  }
  // Modules stay registered for the rest of the process.
  auto* base = new std::uint32_t(mapped.base);
  // Name and base are heap copies because the record still points at them after this call returns.
  x86_module_register(new X86Module{(new std::string(name))->c_str(), base, mapped.preferred_base, mapped.size,
                                    nullptr});
  return mapped.base;
}

std::uint32_t call_row(const char* dll, const char* name, std::initializer_list<std::uint32_t> args) {
  const tarn::native::HostImport* row = tarn::native::host_import_find(dll, name, 0, nullptr);
  if (!row) {
    ADD_FAILURE() << dll << "!" << name << " has no host row";
    return 0;
  }
  return call_body(row->fn, name, args);
}

std::uint32_t call_body(void (*body)(VexmCpu*), const char* name, std::initializer_list<std::uint32_t> args) {
  VexmCpu cpu = run_body(body, args);
  // A body that left two arguments unpopped would end 8 bytes below the fresh ESP.
  EXPECT_EQ(cpu.gpr[VEXM_ESP], fresh_cpu().gpr[VEXM_ESP]) << name << " popped wrong";
  EXPECT_EQ(cpu.eip, 0u) << name << " set EIP";
  return cpu.gpr[VEXM_EAX];
}

}  // namespace ziz::host
