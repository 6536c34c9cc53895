// libOZOpt.dll of the cycle variant: imports libOZLua.dll, which imports it.
__declspec(dllimport) int LuaStub(void);

__declspec(dllexport) int OptStub(void) { return LuaStub() + 1; }
