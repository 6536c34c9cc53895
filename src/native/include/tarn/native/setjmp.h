// Guest setjmp/longjmp over translated code.
#pragma once

#include <cstdint>

// 1 when addr is the native thunk of the C runtime's _setjmp3.
int x86_setjmp3_thunk(std::uint32_t addr);
