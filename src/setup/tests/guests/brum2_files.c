// A stand-in Brum2.exe that sets the engine's file search path the way the
// game does, through zevIVUrud.dll 0x10031540, then ends with
// ExitProcess(0) when the engine's getter answers "C:\", else 9. With
// ZIZ_ALLOCATE_AFTER it first takes and scribbles on blocks of the size of
// the search path, as later engine code would.
__declspec(dllimport) int ziz_files_from_registry(void);
__declspec(dllimport) const char* ziz_files_path(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
#ifdef ZIZ_ALLOCATE_AFTER
__declspec(dllimport) void* __cdecl malloc(unsigned bytes);
#endif

void start(void) {
  ziz_files_from_registry();
#ifdef ZIZ_ALLOCATE_AFTER
  for (int i = 0; i < 16; ++i) {
    char* block = malloc(4);
    if (block) block[0] = 'X', block[1] = ':', block[2] = '/', block[3] = 0;
  }
#endif
  const char* path = ziz_files_path();
  ExitProcess(path[0] == 'C' && path[1] == ':' && path[2] == '\\' && path[3] == 0 ? 0 : 9);
}
