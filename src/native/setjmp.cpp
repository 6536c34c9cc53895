// Guest setjmp over translated code. No _setjmp3 thunk exists until the C
// runtime's import table is bound, so no address is one.
#include "tarn/native/setjmp.h"

int x86_setjmp3_thunk(std::uint32_t) { return 0; }
