/*
 * Reads descriptors and memory permissions from Linux's /proc and emits and calls tiny functions,
 * so the tests can compare what they asked for with what the kernel holds.
 */
#include "code_test_support.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vexmill_internal/emit.h"

namespace code_test {

int fd_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (dirent* d = readdir(dir))
    if (d->d_name[0] != '.') n++;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

std::string protection_of(const void* addr) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    // The end address is exclusive: an address equal to hi belongs to the next mapping, if there
    // is one.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

size_t emit_return(uint8_t* code, size_t room, uint32_t value) {
  VexmEmitter e;
  vexm_emit_init(&e, code, room);
  vexm_emit_mov_r32_imm32(&e, 0, value);
  vexm_emit_ret(&e);
  // One check after both instructions is enough to cover either of them not fitting.
  return vexm_emit_ok(&e) ? vexm_emit_here(&e) : 0;
}

int call(const void* code) { return reinterpret_cast<int (*)()>(const_cast<void*>(code))(); }

}  // namespace code_test
