// A stand-in for one of the game's DLLs. DllMain answers the variant's
// result (TRUE unless told otherwise); the pointer below is the one absolute
// address that gives the image a relocation directory.
#ifndef ZIZ_DLLMAIN_RESULT
#define ZIZ_DLLMAIN_RESULT 1
#endif

int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return ZIZ_DLLMAIN_RESULT;
}

int(__stdcall* const ziz_stub_entry)(void*, unsigned, void*) = DllMain;
