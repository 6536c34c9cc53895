// libOZLua.dll of the cycle variant: imports libOZOpt.dll, which imports it.
__declspec(dllimport) int OptStub(void);

__declspec(dllexport) int LuaStub(void) { return OptStub() + 1; }
