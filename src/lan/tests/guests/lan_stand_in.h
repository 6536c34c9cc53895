// What the LAN stand-ins share: the game's map load of a named map (its
// code at image + 0x84CE0 is the including image's), and for the game
// socket they pair, a UDP socket bound to this machine's LAN address on
// PORT and the swap of SWAPS numbered datagrams with g_partner (the address
// the negotiation gave). The including file defines read_keyboard, which
// the swap's linger calls as a game reads its keyboard each frame.
// Included after checks.h.
#pragma once

#include <winsock2.h>

#define PORT 6500
#define SWAPS 1000
#define WINDOW 32

static void read_keyboard(void);
static struct sockaddr_in g_partner;

static char g_map_object[480 + 32];

static int load_map(const char* name) {
  for (int i = 0; name[i]; ++i) g_map_object[480 + i] = name[i];
  int eax;
  __asm__ volatile("call *%1" : "=a"(eax) : "r"(0x00484CE0), "c"(g_map_object) : "edx", "memory");
  return eax & 0xFF;
}

static SOCKET bound_socket(void) {
  char name[64];
  CHECK(gethostname(name, sizeof name) == 0);
  struct hostent* host = gethostbyname(name);
  CHECK(host != 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(PORT);
  if (host) memcpy(&a.sin_addr, host->h_addr_list[0], 4);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  CHECK(s != INVALID_SOCKET);
  CHECK(bind(s, (struct sockaddr*)&a, sizeof a) == 0);
  return s;
}

static int readable(SOCKET s, long ms) {
  fd_set set;
  set.fd_count = 1;
  set.fd_array[0] = s;
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return select(0, &set, 0, 0, &tv) == 1;
}

static void send_number(SOCKET s, unsigned n) {
  CHECK(sendto(s, (const char*)&n, sizeof n, 0, (struct sockaddr*)&g_partner, sizeof g_partner) == sizeof n);
}

// Numbered datagrams both ways, at most WINDOW ahead of what arrived from
// the partner; a stall resends the window. Then lingers while the partner
// still asks.
static void swap_numbers(SOCKET s) {
  static unsigned char got[SWAPS];
  unsigned received = 0, in_order = 0, sent = 0;
  DWORD t0 = GetTickCount(), quiet = GetTickCount();
  while ((received < SWAPS || sent < SWAPS) && GetTickCount() - t0 < 4000) {
    while (sent < SWAPS && sent < in_order + WINDOW) send_number(s, sent++);
    if (!readable(s, 50)) {
      if (GetTickCount() - quiet > 100) {
        for (unsigned i = sent > WINDOW ? sent - WINDOW : 0; i < sent; ++i) send_number(s, i);
        quiet = GetTickCount();
      }
      continue;
    }
    unsigned n = 0;
    struct sockaddr_in from;
    int len = sizeof from;
    if (recvfrom(s, (char*)&n, sizeof n, 0, (struct sockaddr*)&from, &len) != sizeof n || n >= SWAPS) continue;
    quiet = GetTickCount();
    if (!got[n]) {
      got[n] = 1;
      ++received;
    }
    while (in_order < SWAPS && got[in_order]) ++in_order;
  }
  CHECK(received == SWAPS);
  CHECK(sent == SWAPS);
  // The partner resends while it misses some of ours. The keyboard is read
  // meanwhile, as a game reads it each frame, so the host's LAN poll keeps
  // running after a pairing that came at the first read.
  for (DWORD q = GetTickCount(); GetTickCount() - q < 300;) {
    read_keyboard();
    if (!readable(s, 50)) continue;
    unsigned n;
    if (recv(s, (char*)&n, sizeof n, 0) == sizeof n) {
      for (unsigned i = SWAPS - WINDOW; i < SWAPS; ++i) send_number(s, i);
      q = GetTickCount();
    }
  }
}
