// WS2_32 from inside the guest, in a network namespace whose interface has
// 10.77.0.1 and an echo peer there (UDP 7000, TCP 7001). Each failed check
// names itself; the guest ends with ExitProcess(failures).
#include <winsock2.h>

#include "checks.h"

// _beginthreadex calls its thread function as __stdcall with one argument and takes the return
// value as the exit code, so own_state and blocked_recv must keep this exact signature.
typedef unsigned(__stdcall* ThreadFn)(void*);
unsigned __cdecl _beginthreadex(void* security, unsigned stack, ThreadFn fn, void* arg, unsigned flags,
                                unsigned* tid);

#define PEER "10.77.0.1"
// The unbound-import page: mapped, never readable.
#define UNREADABLE ((void*)0x00090000)

// The argument is evaluated before the body runs, so the last error read here is the one the
// tested call left. It is read only after a SOCKET_ERROR result, so a stale code cannot make a
// successful call pass.
static int fails_with(int result, int error) { return result == SOCKET_ERROR && WSAGetLastError() == error; }

// Takes the port in host order. inet_addr already answers in network order, so the address is
// stored unswapped. Port 0 leaves the choice of port to bind.
static struct sockaddr_in address(const char* ip, unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

static SOCKET udp(void) { return socket(AF_INET, SOCK_DGRAM, 0); }

static HANDLE begin(ThreadFn fn, void* arg) { return (HANDLE)_beginthreadex(0, 0, fn, arg, 0, 0); }

// Multiplies in double before dividing, which keeps fractions of a millisecond: 25000 ticks at
// 10000000 per second give 2.5.
static double now_ms(void) {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart * 1000.0 / (double)f.QuadPart;
}

// --- start-up and socket values ---------------------------------------------
static SOCKET g_many[1023];

// Must run first: it starts Winsock and expects exact socket values, which hold only while no
// other socket is open.
static void startup_and_values(void) {
  WSADATA data;
  // The fill makes the zero checks below mean something: a field WSAStartup left alone would still
  // read 0x5A bytes.
  memset(&data, 0x5A, sizeof data);
  CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  CHECK(data.wVersion == 0x0202 && data.wHighVersion == 0x0202);
  CHECK(same_text(data.szDescription, "WinSock 2.0 over host sockets"));
  CHECK(same_text(data.szSystemStatus, "Running"));
  CHECK(data.iMaxSockets == 0 && data.iMaxUdpDg == 0 && data.lpVendorInfo == 0);

  // Socket values count up from 1 and the lowest free one is given out again, so closing 1 makes
  // the next socket 1.
  SOCKET first = udp();
  CHECK(first == 1);
  CHECK(closesocket(first) == 0);
  CHECK(udp() == 1);
  CHECK(closesocket(1) == 0);
  unsigned n = 0;
  while (n < 1023 && (g_many[n] = udp()) != INVALID_SOCKET) ++n;
  // Values 1 to 1023 are all in use here, with index 1022 holding 1023, so one more socket must
  // fail with WSAEMFILE.
  CHECK(n == 1023 && g_many[1022] == 1023);
  CHECK(udp() == INVALID_SOCKET && WSAGetLastError() == WSAEMFILE);
  // Gives every value back; the later tests need free sockets, and per_thread_state relies on 1023
  // being closed.
  for (unsigned i = 0; i < n; ++i) CHECK(closesocket(g_many[i]) == 0);
  CHECK(socket(AF_INET, SOCK_RAW, 0) == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL);
  CHECK(socket(23, SOCK_DGRAM, 0) == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT);
}

// --- binding to the LAN address, options, ioctls ----------------------------
static void bind_options_ioctls(void) {
  SOCKET s = udp();
  struct sockaddr_in lan = address(PEER, 6500), got;
  CHECK(bind(s, (struct sockaddr*)&lan, sizeof lan) == 0);
  // Goes in as the room in got and comes back as the size written, 16 for an IPv4 address.
  int len = sizeof got;
  CHECK(getsockname(s, (struct sockaddr*)&got, &len) == 0 && len == 16);
  CHECK(got.sin_family == AF_INET && got.sin_addr.s_addr == lan.sin_addr.s_addr && ntohs(got.sin_port) == 6500);
  // The host socket is on the wildcard address: loopback reaches it too.
  SOCKET from = udp();
  struct sockaddr_in loop = address("127.0.0.1", 6500);
  CHECK(sendto(from, "wild", 4, 0, (struct sockaddr*)&loop, sizeof loop) == 4);
  char buf[700];
  CHECK(recv(s, buf, sizeof buf, 0) == 4 && buf[0] == 'w');

  // 600 bytes into a 100-byte buffer: the first 100 and WSAEMSGSIZE.
  for (int i = 0; i < 600; ++i) buf[i] = (char)(i * 3);
  CHECK(sendto(from, buf, 600, 0, (struct sockaddr*)&lan, sizeof lan) == 600);
  char small[100];
  struct sockaddr_in sender;
  int slen = sizeof sender;
  // The cut datagram is used up whole and its other 500 bytes are dropped. The WSAEWOULDBLOCK
  // check further down depends on that empty queue.
  CHECK(fails_with(recvfrom(s, small, sizeof small, 0, (struct sockaddr*)&sender, &slen), WSAEMSGSIZE));
  int same = 1;
  // Steps of 3 do not repeat within 256 bytes, so a shifted copy would show as well; byte 99 is
  // 297 cut to 41.
  for (int i = 0; i < 100; ++i) same &= small[i] == (char)(i * 3);
  CHECK(same);

  BOOL on = TRUE;
  struct linger lg = {1, 1};
  char eight[8] = {1};
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_LINGER, (char*)&lg, sizeof lg), WSAENOPROTOOPT));
  CHECK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, (char*)&on, 4) == 0);
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_BROADCAST, (char*)&on, 0), WSAEFAULT));
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_BROADCAST, eight, 8), WSAEFAULT));

  u_long arg = 1;
  CHECK(ioctlsocket(s, FIONBIO, &arg) == 0);
  CHECK(fails_with(recv(s, buf, sizeof buf, 0), WSAEWOULDBLOCK));
  CHECK(fails_with(ioctlsocket(s, 0x8004667D, &arg), WSAEINVAL));
  CHECK(sendto(from, "abc", 3, 0, (struct sockaddr*)&lan, sizeof lan) == 3);
  // FIONREAD does not wait, so the datagram gets a moment to arrive. Clearing arg then proves that
  // the 3 came from the call.
  Sleep(10);
  arg = 0;
  CHECK(ioctlsocket(s, FIONREAD, &arg) == 0 && arg == 3);
  CHECK(closesocket(s) == 0 && closesocket(from) == 0);
}

// --- select -----------------------------------------------------------------
static void selects(void) {
  SOCKET s = udp();
  struct sockaddr_in any = address("127.0.0.1", 0);
  CHECK(bind(s, (struct sockaddr*)&any, sizeof any) == 0);
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  struct timeval zero = {0, 0};
  // A zero timeout polls once. select rewrites the set to the sockets that are ready, so with
  // nothing sent it comes back empty.
  CHECK(select(0, &rd, 0, 0, &zero) == 0 && rd.fd_count == 0 && !FD_ISSET(s, &rd));
  // Laid out like fd_set but with room for one socket more than the default FD_SETSIZE of 64,
  // since FD_SET would stop adding at 64.
  struct {
    u_int count;
    SOCKET sockets[65];
  } big;
  big.count = 65;
  for (int i = 0; i < 65; ++i) big.sockets[i] = s;
  CHECK(fails_with(select(0, (fd_set*)&big, 0, 0, &zero), WSAEINVAL));
  // No socket to wait for and no time limit: refused, not a wait forever.
  CHECK(fails_with(select(0, 0, 0, 0, 0), WSAEINVAL));
  fd_set none;
  FD_ZERO(&none);
  CHECK(fails_with(select(0, &none, 0, &none, 0), WSAEINVAL));
  fd_set wr;
  FD_ZERO(&wr);
  FD_SET(s, &wr);
  // The call above emptied rd, so it has to be filled again before each select.
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  struct timeval second = {1, 0};
  // An idle UDP socket can be written at once but has nothing to read, so the count over both sets
  // is 1 and rd is emptied.
  CHECK(select(0, &rd, &wr, 0, &second) == 1 && rd.fd_count == 0 && FD_ISSET(s, &wr));
  CHECK(closesocket(s) == 0);
}

// --- the echo peer: UDP, TCP, non-blocking and refused connects --------------
static void echo_peer(void) {
  // Never bound by hand: the first sendto gives it a port, and the echo comes back to that port.
  SOCKET u = udp();
  struct sockaddr_in peer = address(PEER, 7000), from;
  int flen = sizeof from;
  char buf[16];
  CHECK(sendto(u, "ping", 4, 0, (struct sockaddr*)&peer, sizeof peer) == 4);
  CHECK(recvfrom(u, buf, sizeof buf, 0, (struct sockaddr*)&from, &flen) == 4 && buf[0] == 'p' && flen == 16);
  CHECK(from.sin_addr.s_addr == peer.sin_addr.s_addr && from.sin_port == peer.sin_port);
  CHECK(closesocket(u) == 0);

  SOCKET t = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in tcp = address(PEER, 7001);
  CHECK(connect(t, (struct sockaddr*)&tcp, sizeof tcp) == 0);
  CHECK(send(t, "hello", 5, 0) == 5);
  // TCP may deliver the five bytes in pieces, say 2 and then 3, so the loop adds them up. A close
  // or an error ends it early and the count check fails.
  int got = 0, r;
  while (got < 5 && (r = recv(t, buf + got, 5 - got, 0)) > 0) got += r;
  CHECK(got == 5 && buf[4] == 'o');
  CHECK(shutdown(t, SD_SEND) == 0);
  CHECK(closesocket(t) == 0);

  u_long on = 1;
  struct timeval second = {1, 0};
  fd_set wr, ex;
  t = socket(AF_INET, SOCK_STREAM, 0);
  CHECK(ioctlsocket(t, FIONBIO, &on) == 0);
  // A non-blocking connect reports WSAEWOULDBLOCK while it is under way; its success then shows as
  // the socket becoming writable.
  CHECK(fails_with(connect(t, (struct sockaddr*)&tcp, sizeof tcp), WSAEWOULDBLOCK));
  FD_ZERO(&wr);
  FD_SET(t, &wr);
  CHECK(select(0, 0, &wr, 0, &second) == 1 && FD_ISSET(t, &wr));
  CHECK(closesocket(t) == 0);

  struct sockaddr_in closed = address(PEER, 7999);
  t = socket(AF_INET, SOCK_STREAM, 0);
  CHECK(ioctlsocket(t, FIONBIO, &on) == 0);
  CHECK(fails_with(connect(t, (struct sockaddr*)&closed, sizeof closed), WSAEWOULDBLOCK));
  FD_ZERO(&ex);
  FD_SET(t, &ex);
  // Winsock reports a failed non-blocking connect in the except set, so waiting on the write set
  // would miss the refusal.
  CHECK(select(0, 0, 0, &ex, &second) == 1 && FD_ISSET(t, &ex));
  CHECK(closesocket(t) == 0);
}

// --- bad pointers and bad sockets ---------------------------------------------
static void bad_arguments(void) {
  SOCKET s = udp();
  struct sockaddr_in a = address("127.0.0.1", 0);
  // One byte short of the 16 that sockaddr_in takes.
  int len = 15, *unreadable_len = (int*)UNREADABLE;
  char buf[8];
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  CHECK(fails_with(bind(s, 0, 16), WSAEFAULT));
  CHECK(fails_with(bind(s, (struct sockaddr*)&a, 15), WSAEFAULT));
  CHECK(fails_with(bind(s, (struct sockaddr*)UNREADABLE, 16), WSAEFAULT));
  CHECK(fails_with(connect(s, 0, 16), WSAEFAULT));
  CHECK(fails_with(getsockname(s, (struct sockaddr*)&a, 0), WSAEFAULT));
  CHECK(fails_with(getsockname(s, (struct sockaddr*)&a, &len), WSAEFAULT));
  CHECK(fails_with(getsockname(s, (struct sockaddr*)&a, unreadable_len), WSAEFAULT));
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_BROADCAST, 0, 4), WSAEFAULT));
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_BROADCAST, (char*)UNREADABLE, 4), WSAEFAULT));
  CHECK(fails_with(ioctlsocket(s, FIONBIO, 0), WSAEFAULT));
  CHECK(fails_with(ioctlsocket(s, FIONBIO, (u_long*)UNREADABLE), WSAEFAULT));
  CHECK(fails_with(select(0, &rd, 0, 0, (struct timeval*)UNREADABLE), WSAEFAULT));
  // A default fd_set takes 260 bytes, a count and 64 sockets of 4 bytes each, so one starting here
  // would run 4 bytes past the end of the 32-bit address space.
  CHECK(fails_with(select(0, (fd_set*)0xFFFFFF00u, 0, 0, 0), WSAEFAULT));
  CHECK(fails_with(recv(s, 0, 8, 0), WSAEFAULT));
  CHECK(fails_with(sendto(s, buf, 8, 0, 0, 16), WSAEFAULT));
  CHECK(fails_with(sendto(s, buf, 8, 0, (struct sockaddr*)&a, 15), WSAEFAULT));
  CHECK(fails_with(recvfrom(s, buf, 8, 0, (struct sockaddr*)&a, unreadable_len), WSAEFAULT));
  CHECK(gethostbyname(0) == 0 && WSAGetLastError() == WSAEFAULT);
  CHECK(gethostbyname((char*)UNREADABLE) == 0 && WSAGetLastError() == WSAEFAULT);
  // One byte holds just the terminator, so no host name fits.
  CHECK(gethostname(buf, 1) == SOCKET_ERROR && WSAGetLastError() == WSAEFAULT);
  CHECK(closesocket(s) == 0);
  // 0 and 1024 lie just outside the valid values 1 to 1023. From here on s is closed and is used
  // on purpose as a stale value.
  CHECK(fails_with(send(0, buf, 1, 0), WSAENOTSOCK));
  CHECK(fails_with(recv(1024, buf, 1, 0), WSAENOTSOCK));
  CHECK(fails_with(closesocket(s), WSAENOTSOCK));
  // len was set too short and SO_LINGER is refused on an open UDP socket, yet both calls must
  // answer WSAENOTSOCK: the socket is checked before the other arguments.
  CHECK(fails_with(getsockname(s, (struct sockaddr*)&a, &len), WSAENOTSOCK));
  CHECK(fails_with(setsockopt(s, SOL_SOCKET, SO_LINGER, buf, 4), WSAENOTSOCK));
}

// --- names ---------------------------------------------------------------------
static void names(void) {
  // The answer block is reused by the thread's next lookup, so h is checked in full before
  // gethostbyname is called again.
  struct hostent* h = gethostbyname("localhost");
  CHECK(h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_aliases && h->h_aliases[0] == 0);
  CHECK(h && h->h_addr_list[0] && *(u_long*)h->h_addr_list[0] == inet_addr("127.0.0.1") && h->h_addr_list[1] == 0);
  char own[256];
  CHECK(gethostname(own, sizeof own) == 0);
  h = gethostbyname(own);
  CHECK(h && same_text(h->h_name, own));
  // The machine's own name must give the LAN address alone, because bound_socket in lan_stand_in.h
  // binds to the first entry of this list.
  CHECK(h && h->h_addr_list[0] && *(u_long*)h->h_addr_list[0] == inet_addr(PEER) && h->h_addr_list[1] == 0);
  CHECK(gethostbyname("no-such-host.invalid") == 0 && WSAGetLastError() == WSAHOST_NOT_FOUND);
  struct in_addr in;
  in.s_addr = inet_addr("10.77.0.1");
  CHECK(same_text(inet_ntoa(in), "10.77.0.1"));
  // Parts may be hex or octal: 0xC0 is 192 and 0250 is 168. A single number is the whole address:
  // 192 * 16777216 + 168 * 65536 + 256 + 10 = 3232235786.
  CHECK(inet_addr("0xC0.0250.1.10") == inet_addr("192.168.1.10") && inet_addr("3232235786") == inet_addr("192.168.1.10"));
  CHECK(inet_addr("1.2.3.256") == INADDR_NONE && inet_addr("1.2.3.4x") == INADDR_NONE);
  CHECK(htonl(0x11223344) == 0x44332211 && ntohs(0x1122) == 0x2211);
}

// --- two threads: their own last errors and answer blocks ------------------------
static HANDLE g_ready, g_go;
static volatile int g_thread_error;
static char* volatile g_thread_text;
static volatile int g_thread_text_kept;

// Leaves WSAENOTSOCK and a formatted address behind, then waits while the main thread makes its
// own error and text. What it reads afterwards shows whether either was overwritten.
static unsigned __stdcall own_state(void* arg) {
  (void)arg;
  closesocket(0);
  struct in_addr in;
  in.s_addr = inet_addr("1.1.1.1");
  char* text = inet_ntoa(in);
  SetEvent(g_ready);
  WaitForSingleObject(g_go, INFINITE);
  g_thread_error = WSAGetLastError();
  g_thread_text = text;
  // Compared here, while the thread that owns the buffer still runs; the main thread later uses
  // just the pointer's value.
  g_thread_text_kept = same_text(text, "1.1.1.1");
  return 0;
}

static void per_thread_state(void) {
  g_ready = CreateEventA(0, FALSE, FALSE, 0);
  g_go = CreateEventA(0, FALSE, FALSE, 0);
  HANDLE t = begin(own_state, 0);
  // The thread's error and text must be in place before the calls below, or they could not disturb
  // them.
  CHECK(WaitForSingleObject(g_ready, 5000) == WAIT_OBJECT_0);
  CHECK(fails_with(bind(1023, 0, 0), WSAENOTSOCK));
  SOCKET x = udp();
  // Leaves WSAEFAULT as this thread's last error, different from the other thread's WSAENOTSOCK.
  // The successful closesocket after it must not clear it.
  CHECK(fails_with(getsockname(x, 0, 0), WSAEFAULT));
  CHECK(closesocket(x) == 0);
  struct in_addr in;
  in.s_addr = inet_addr("2.2.2.2");
  char* mine = inet_ntoa(in);
  SetEvent(g_go);
  CHECK(WaitForSingleObject(t, 5000) == WAIT_OBJECT_0);
  CHECK(g_thread_error == WSAENOTSOCK);
  CHECK(WSAGetLastError() == WSAEFAULT);
  CHECK(g_thread_text_kept && g_thread_text != mine && same_text(mine, "2.2.2.2"));
  CloseHandle(t);
}

// --- closesocket wakes a thread blocked in recv -----------------------------------
static SOCKET g_blocked;
// recv into 16 bytes gives -1 to 16, so 99 means it has not returned yet.
static volatile int g_blocked_result = 99;

static unsigned __stdcall blocked_recv(void* arg) {
  (void)arg;
  char buf[16];
  g_blocked_result = recv(g_blocked, buf, sizeof buf, 0);
  return 0;
}

static void close_wakes_receiver(void) {
  g_blocked = udp();
  struct sockaddr_in a = address("127.0.0.1", 0);
  // recv on an unbound UDP socket fails at once, so without this bind the thread would never
  // block.
  CHECK(bind(g_blocked, (struct sockaddr*)&a, sizeof a) == 0);
  HANDLE t = begin(blocked_recv, 0);
  Sleep(100);
  CHECK(g_blocked_result == 99);
  double t0 = now_ms();
  CHECK(closesocket(g_blocked) == 0);
  // The wait allows 2 s although the limit is 100 ms, so a slow wake-up is still measured and
  // reported as such.
  CHECK(WaitForSingleObject(t, 2000) == WAIT_OBJECT_0);
  double waited = now_ms() - t0;
  CHECK(waited < 100.0);
  // The woken recv answers 0, as for a closed connection, and not SOCKET_ERROR.
  CHECK(g_blocked_result == 0);
  CloseHandle(t);
}

void start(void) {
  startup_and_values();
  bind_options_ioctls();
  selects();
  echo_peer();
  bad_arguments();
  names();
  per_thread_state();
  close_wakes_receiver();
  CHECK(WSACleanup() == 0);
  OutputDebugStringA("ws2 battery checked");
  finish();
}
