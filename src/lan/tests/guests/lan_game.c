// A stand-in Brum2.exe for LAN play, built once per LAN_MODE:
//   1 pair:   loads "act1_test" through the game's map load, binds UDP to its
//             LAN address:6500, begins the negotiation (cookie 0x5A5A0001,
//             side LAN_SIDE), reads the keyboard each 5 ms until its
//             callback reports 0, then swaps 1000 numbered datagrams with
//             the partner it was given;
//   2 lone:   the same begin with nobody to answer: result 1 after 10 s;
//   3 cancel: begins, cancels after one keyboard read, and is never called;
//   4 login:  the online login completes through its callback at once, and
//             a login without a callback calls nothing.
// Each failed check names itself; the guest ends with ExitProcess(failures).
#include <winsock2.h>

#include "dinput_guest.h"
#include "lan_stand_in.h"

#define COOKIE 0x5A5A0001u

// The game's map load: a method on ECX answering success in AL.
__asm__(".section .mapload,\"xr\"\n"
        ".space 0xce0\n"
        "movb $1, %al\n"
        "ret\n"
        ".text\n");

typedef void(__cdecl* NatCallback)(int result, SOCKET s, struct sockaddr_in* address, void* context);
typedef int(__cdecl* NatBegin)(SOCKET s, unsigned cookie, unsigned side, unsigned unused, NatCallback done,
                               void* context);
typedef void(__cdecl* NatCancel)(unsigned cookie);
typedef void(__cdecl* LoginDone)(void* object, int ok, int reason, void* context);
typedef void(__cdecl* Login)(void* object, unsigned unused, LoginDone done, void* context);

static const NatBegin nat_begin = (NatBegin)0x0063B970;
static const NatCancel nat_cancel = (NatCancel)0x0063BA10;
static const Login login = (Login)0x0062F070;

static volatile int g_calls, g_result = -1;
static SOCKET g_socket_seen;
static void* g_context_seen;

static void __cdecl on_negotiated(int result, SOCKET s, struct sockaddr_in* address, void* context) {
  ++g_calls;
  g_result = result;
  g_socket_seen = s;
  g_context_seen = context;
  g_partner = *address;
}

static volatile int g_logins;
static void* g_login_seen[4];
static void __cdecl on_login(void* object, int ok, int reason, void* context) {
  ++g_logins;
  g_login_seen[0] = object;
  g_login_seen[1] = (void*)ok;
  g_login_seen[2] = (void*)reason;
  g_login_seen[3] = context;
}

static void* g_keyboard;

static void read_keyboard(void) {
  unsigned char state[256];
  CHECK(call2(g_keyboard, 9, sizeof state, (DWORD)state) == 0);
}

// Reads the keyboard each 5 ms until the callback came or ms passed.
static void poll_until_called(DWORD ms) {
  DWORD t0 = GetTickCount();
  while (!g_calls && GetTickCount() - t0 < ms) {
    read_keyboard();
    Sleep(5);
  }
}

int start(void) {
  HWND hwnd = own_window();
  typedef long(__stdcall * Create8)(HINSTANCE, DWORD, const void*, void**, void*);
  Create8 create = (Create8)GetProcAddress(LoadLibraryA("dinput8.dll"), "DirectInput8Create");
  void* di = 0;
  CHECK(create && create(GetModuleHandleA(0), 0x0800, kAnyIid, &di, 0) == 0);
  g_keyboard = di ? open_device(di, kSysKeyboard, &kKeyboardFormat, hwnd) : 0;
  if (!g_keyboard) ExitProcess(100);
  WSADATA data;
  CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
#if LAN_MODE == 4
  static int object;
  login(&object, 0, on_login, (void*)0x77);
  CHECK(g_logins == 1);
  CHECK(g_login_seen[0] == &object && g_login_seen[1] == (void*)1 && g_login_seen[2] == 0 &&
        g_login_seen[3] == (void*)0x77);
  login(&object, 0, 0, 0);
  CHECK(g_logins == 1);
#else
  CHECK(load_map("act1_test") == 1);
  SOCKET s = bound_socket();
  DWORD t0 = GetTickCount();
  CHECK(nat_begin(s, COOKIE, LAN_SIDE, 0, on_negotiated, (void*)0xC0DE) == 0);
#if LAN_MODE == 1
  poll_until_called(8000);
  CHECK(g_calls == 1 && g_result == 0);
  CHECK(g_socket_seen == s && g_context_seen == (void*)0xC0DE);
  CHECK(g_partner.sin_family == AF_INET && g_partner.sin_port == htons(PORT));
  if (g_result == 0) swap_numbers(s);
#elif LAN_MODE == 2
  poll_until_called(12000);
  CHECK(g_calls == 1 && g_result == 1);
  CHECK(GetTickCount() - t0 >= 9900);
  CHECK(g_partner.sin_family == AF_INET && g_partner.sin_addr.s_addr == 0 && g_partner.sin_port == 0);
#elif LAN_MODE == 3
  read_keyboard();
  nat_cancel(COOKIE);
  poll_until_called(11000);
  CHECK(g_calls == 0);
  (void)t0;
#endif
#endif
  ExitProcess(failures);
  return 0;
}
