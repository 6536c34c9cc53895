// The invert's two result codes, shared by the stand-in dorUZOduv.dll, the
// math stand-in Brum2.exe and its oracle.
#pragma once

#define ZIZ_MATH_SUCCESS_CODE 0x0C0DE001u
#define ZIZ_MATH_FAILURE_CODE 0x0C0DEBADu
