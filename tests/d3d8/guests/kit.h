// The kit of a Direct3D 8 test guest: numbered checks, the first failure
// ending the run with ExitProcess(its number) after naming itself.
#pragma once

#include <windows.h>
#include <d3d8.h>

void kit_check(int ok, const char* what);
void kit_pass(void);
// The guests' one device shape: a 64x64 X8R8G8B8 back buffer, windowed, with
// a D24S8 depth buffer, on window (0 for none).
void kit_present_params(D3DPRESENT_PARAMETERS* pp, HWND window);

#define KIT_STR2(x) #x
#define KIT_STR(x) KIT_STR2(x)
#define CHECK(x) kit_check((x) != 0, "FAILED line " KIT_STR(__LINE__) ": " #x)
