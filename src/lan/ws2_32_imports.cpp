// WS2_32's host import table: 25 stdcall bodies found by ordinal, each
// reading the guest's stack arguments, calling the socket layer and
// answering in the Windows way (EAX and the thread's last error). Calls that
// can block release the guest lock around the host call.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "pellum/log.h"
#include "tarn/lan/winsock.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/threads.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native {
namespace {

using win32::arg;

constexpr std::uint32_t kSocketError = 0xFFFFFFFF;
constexpr std::uint32_t kInaddrNone = 0xFFFFFFFF;
constexpr std::uint32_t kFionread = 0x4004667F;
constexpr std::uint32_t kFionbio = 0x8004667E;
constexpr std::uint32_t kFlagsPassed = 7;  // MSG_OOB, MSG_PEEK, MSG_DONTROUTE: the same bits on both sides
// The set is copied between guest and host as it stands: a 32-bit count, then the 32-bit handles.
constexpr std::uint32_t kSetSize = sizeof(WinsockFdSet);

// The answer block of gethostbyname and inet_ntoa.
constexpr std::uint32_t kBlockSize = 360, kBlockName = 16, kBlockAliases = 272, kBlockList = 276,
                        kBlockAddresses = 312, kBlockText = 344;

// WSADATA as a 32-bit guest lays it out.
constexpr std::uint32_t kWsaDataSize = 400, kWsaDescription = 4, kWsaStatus = 261;

// For calls that answer with a number. Those that answer with a pointer set the last error
// themselves and return 0.
std::uint32_t failed(std::uint32_t code) {
  winsock_set_last_error(code);
  return kSocketError;
}

// Copies guest bytes only when every page is readable.
bool readable(std::uint32_t addr, void* dst, std::uint64_t len) { return guest_memory_try_read(addr, dst, len) == 1; }

bool readable32(std::uint32_t addr, std::uint32_t* value) { return addr != 0 && readable(addr, value, 4); }

// Runs a host call with the guest lock released when it can block.
template <typename F>
auto maybe_blocking(bool blocks, F call) {
  // While the lock is free, other guest threads run and may close this very socket. The lock is
  // back before the result is used, so answers are written to the guest only after this returns.
  if (blocks) guest_blocking_begin();
  auto result = call();
  if (blocks) guest_blocking_end();
  return result;
}

// The guest's address argument as a host address, read without trusting the pointer.
bool guest_address(std::uint32_t name, std::uint32_t length, sockaddr_in* out, std::uint32_t* error) {
  std::uint8_t bytes[kWinsockAddressSize];
  // A pointer that cannot be read is passed on as null, which the socket layer answers with
  // kWsaEfault.
  bool read = name != 0 && guest_memory_span(name, sizeof bytes) && readable(name, bytes, sizeof bytes);
  return winsock_sockaddr_to_host(read ? bytes : nullptr, static_cast<std::int32_t>(length), out, error);
}

// Where an address goes back to the guest: a 16-byte span and a readable
// length of at least 16.
bool address_out(std::uint32_t name, std::uint32_t namelen) {
  // The length is compared as a signed number, so 0xFFFFFFFF counts as -1 and is refused.
  std::uint32_t len = 0;
  return readable32(namelen, &len) && static_cast<std::int32_t>(len) >= static_cast<std::int32_t>(kWinsockAddressSize) &&
         guest_memory_span(name, kWinsockAddressSize) != nullptr;
}

void write_address(const sockaddr_in* address, std::uint32_t name, std::uint32_t namelen) {
  std::uint8_t bytes[kWinsockAddressSize];
  winsock_sockaddr_from_host(address, bytes);
  guest_write_bytes(name, bytes, sizeof bytes);
  // The guest's length becomes the size written, even if its buffer was larger.
  guest_write32(namelen, kWinsockAddressSize);
}

// One block per host thread: gethostbyname releases the lock, so a shared
// block could change under another thread's pointer. 0 when the heap is out.
std::uint32_t answer_block() {
  // Made at the first use and then kept, so a later answer on the same thread overwrites the
  // earlier one, as Windows programs expect.
  static thread_local std::uint32_t block = 0;
  if (!block) block = guest_malloc(kBlockSize);
  return block;
}

std::uint32_t swap32(std::uint32_t x) { return __builtin_bswap32(x); }
// The cast drops the upper half first: 0x12345678 gives 0x7856.
std::uint32_t swap16(std::uint32_t x) { return __builtin_bswap16(static_cast<std::uint16_t>(x)); }

// The handle is checked before the address, so a call with both wrong reports kWsaEnotsock.
std::uint32_t bind_or_connect(VexmCpu* cpu, bool connect) {
  std::uint32_t s = arg(cpu, 0);
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  sockaddr_in address;
  std::uint32_t error = 0;
  if (!guest_address(arg(cpu, 1), arg(cpu, 2), &address, &error)) return failed(error);
  bool ok;
  if (connect) {
    // A non-blocking connect returns at once, so it keeps the guest lock.
    ok = maybe_blocking(winsock_blocking(s), [&] { return winsock_connect(s, &address, &error); });
  } else {
    ok = winsock_bind(s, &address, &error);
    // The battery test searches the log for the end of this line, so a change of wording must be
    // made there too.
    tarn_log_info("ws2_32: bind(%u, port %u) -> %s\n", s, ntohs(address.sin_port), ok ? "bound" : "refused");
  }
  return ok ? 0 : failed(error);
}

std::uint32_t imp_WS2_32__2(VexmCpu* cpu) { return bind_or_connect(cpu, false); }
std::uint32_t imp_WS2_32__4(VexmCpu* cpu) { return bind_or_connect(cpu, true); }

// Needs no handle check of its own, since winsock_close does it under the table mutex.
std::uint32_t imp_WS2_32__3(VexmCpu* cpu) {
  std::uint32_t error = 0;
  return winsock_close(arg(cpu, 0), &error) ? 0 : failed(error);
}

std::uint32_t imp_WS2_32__6(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0), name = arg(cpu, 1), namelen = arg(cpu, 2);
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  if (!address_out(name, namelen)) return failed(kWsaEfault);
  sockaddr_in address;
  std::uint32_t error = 0;
  if (!winsock_getsockname(s, &address, &error)) return failed(error);
  write_address(&address, name, namelen);
  return 0;
}

// Both directions are the same byte swap, so htonl and ntohl share swap32, and htons and ntohs
// share swap16.
std::uint32_t imp_WS2_32__8(VexmCpu* cpu) { return swap32(arg(cpu, 0)); }
std::uint32_t imp_WS2_32__9(VexmCpu* cpu) { return swap16(arg(cpu, 0)); }
std::uint32_t imp_WS2_32__14(VexmCpu* cpu) { return swap32(arg(cpu, 0)); }
std::uint32_t imp_WS2_32__15(VexmCpu* cpu) { return swap16(arg(cpu, 0)); }

std::uint32_t imp_WS2_32__10(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0), cmd = arg(cpu, 1), argp = arg(cpu, 2);
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  std::uint32_t value = 0, error = 0;
  // The argument is read before the command is looked at, so a bad pointer gives kWsaEfault even
  // for an unknown command.
  if (!readable32(argp, &value)) return failed(kWsaEfault);
  if (cmd == kFionread) {
    if (!winsock_pending(s, &value, &error)) return failed(error);
    guest_write32(argp, value);
    return 0;
  }
  // A nonzero value asks for non-blocking, the opposite of what winsock_set_blocking takes.
  if (cmd == kFionbio) return winsock_set_blocking(s, value == 0, &error) ? 0 : failed(error);
  tarn_log_error("ws2_32: ioctlsocket command 0x%08x is not translated\n", cmd);
  winsock_count(&WinsockCounts::refused);
  return failed(kWsaEinval);
}

std::uint32_t imp_WS2_32__11(VexmCpu* cpu) {
  std::uint32_t cp = arg(cpu, 0);
  if (!cp) return kInaddrNone;
  char text[64] = {};
  // Goes byte by byte, so a string that ends just before an unreadable page still works. At most
  // 63 bytes are taken, which leaves the last one zero.
  for (std::uint32_t i = 0; i < sizeof text - 1; ++i) {
    if (!readable(cp + i, &text[i], 1)) return kInaddrNone;
    if (!text[i]) break;
  }
  std::uint32_t address = 0;
  return winsock_parse_ipv4(text, &address) ? address : kInaddrNone;
}

std::uint32_t imp_WS2_32__12(VexmCpu* cpu) {
  std::uint32_t block = answer_block();
  if (!block) {
    winsock_set_last_error(kWsaEnobufs);
    return 0;
  }
  std::uint32_t in = arg(cpu, 0);
  char text[16];
  // The address is in network order in memory, so its first byte is the lowest here: 0x0100007F
  // gives 127.0.0.1. The longest text is 15 characters and a zero, which just fits.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", in & 0xFF, (in >> 8) & 0xFF, (in >> 16) & 0xFF, in >> 24);
  // The text has its own part of the block, so it does not disturb a gethostbyname answer that the
  // guest still reads.
  guest_write_bytes(block + kBlockText, text, sizeof text);
  return block + kBlockText;
}

std::uint32_t receive_body(VexmCpu* cpu, bool with_from) {
  std::uint32_t s = arg(cpu, 0), buf = arg(cpu, 1), len = arg(cpu, 2), flags = arg(cpu, 3) & kFlagsPassed;
  std::uint32_t from = with_from ? arg(cpu, 4) : 0, fromlen = with_from ? arg(cpu, 5) : 0;
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  void* data = nullptr;
  // A length of zero or less skips the pointer check; data stays null and the socket layer takes
  // the length as 0.
  if (static_cast<std::int32_t>(len) > 0 && !(data = guest_memory_span(buf, len))) return failed(kWsaEfault);
  // Checked before the receive, or a datagram would be taken from the queue and then lost to a bad
  // pointer.
  if (from && !address_out(from, fromlen)) return failed(kWsaEfault);
  sockaddr_in sender{};
  std::uint32_t error = 0;
  std::int32_t n = maybe_blocking(winsock_blocking(s), [&] {
    return winsock_recvfrom(s, data, static_cast<std::int32_t>(len), static_cast<std::int32_t>(flags),
                            from ? &sender : nullptr, &error);
  });
  if (n < 0) return failed(error);
  if (from) write_address(&sender, from, fromlen);
  // A 0 from recv is normally the end of a stream and is not counted, while a 0 from recvfrom
  // counts as an empty datagram.
  if (n > 0 || with_from) winsock_count(&WinsockCounts::receives);
  return static_cast<std::uint32_t>(n);
}

std::uint32_t imp_WS2_32__16(VexmCpu* cpu) { return receive_body(cpu, false); }
std::uint32_t imp_WS2_32__17(VexmCpu* cpu) { return receive_body(cpu, true); }

// Argument 0, the socket count, is ignored as on Windows. The sets are copied to the host first,
// so other guest threads cannot change them during the wait.
std::uint32_t imp_WS2_32__18(VexmCpu* cpu) {
  WinsockFdSet sets[3];
  WinsockFdSet* given[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t addr = arg(cpu, 1 + i);
    if (!addr) continue;
    if (!guest_memory_span(addr, kSetSize) || !readable(addr, &sets[i], kSetSize))
      return failed(kWsaEfault);
    given[i] = &sets[i];
  }
  // No timeout pointer means waiting without limit. Otherwise seconds and microseconds are added
  // up: 1 and 500000 give 1500000.
  std::int64_t timeout_us = -1;
  if (std::uint32_t timeout = arg(cpu, 4)) {
    std::uint32_t tv[2];
    if (!readable(timeout, tv, sizeof tv)) return failed(kWsaEfault);
    timeout_us = static_cast<std::int64_t>(tv[0]) * 1000000 + tv[1];
  }
  std::uint32_t error = 0;
  // A timeout of zero only looks and returns, so the lock is kept.
  std::int32_t n = maybe_blocking(timeout_us != 0, [&] {
    return winsock_select(given[0], given[1], given[2], timeout_us, &error);
  });
  if (n < 0) return failed(error);
  for (int i = 0; i < 3; ++i) {
    // Writes the count and the handles that remain: two ready sockets make 4 + 4 * 2 = 12 bytes.
    // What follows in the guest's set stays as it was.
    if (given[i]) guest_write_bytes(arg(cpu, 1 + i), &sets[i], 4 + 4 * sets[i].count);
  }
  return static_cast<std::uint32_t>(n);
}

// Handle, buffer and address are all checked while the guest lock is held; only the send itself
// may run without it.
std::uint32_t send_body(VexmCpu* cpu, bool with_to) {
  std::uint32_t s = arg(cpu, 0), buf = arg(cpu, 1), len = arg(cpu, 2), flags = arg(cpu, 3) & kFlagsPassed;
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  const void* data = nullptr;
  if (static_cast<std::int32_t>(len) > 0 && !(data = guest_memory_span(buf, len))) return failed(kWsaEfault);
  sockaddr_in to;
  std::uint32_t error = 0;
  if (with_to && !guest_address(arg(cpu, 4), arg(cpu, 5), &to, &error)) return failed(error);
  std::int32_t n = maybe_blocking(winsock_blocking(s), [&] {
    return winsock_sendto(s, data, static_cast<std::int32_t>(len), static_cast<std::int32_t>(flags),
                          with_to ? &to : nullptr, &error);
  });
  if (n < 0) return failed(error);
  // A datagram sent with sendto counts even when it is empty; a plain send counts only when bytes
  // went out.
  if (n > 0 || with_to) winsock_count(&WinsockCounts::sends);
  return static_cast<std::uint32_t>(n);
}

std::uint32_t imp_WS2_32__19(VexmCpu* cpu) { return send_body(cpu, false); }
std::uint32_t imp_WS2_32__20(VexmCpu* cpu) { return send_body(cpu, true); }

std::uint32_t imp_WS2_32__21(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0), level = arg(cpu, 1), option = arg(cpu, 2), optval = arg(cpu, 3),
                optlen = arg(cpu, 4);
  if (!winsock_is_socket(s)) return failed(kWsaEnotsock);
  std::int32_t host_level = 0, host_option = 0;
  // The option is looked up before its value is read, so an unknown one gives kWsaEnoprotoopt
  // whatever the pointer is.
  if (!winsock_option_to_host(static_cast<std::int32_t>(level), static_cast<std::int32_t>(option), &host_level,
                              &host_option)) {
    tarn_log_error("ws2_32: setsockopt level 0x%x option 0x%x is not translated\n", level, option);
    winsock_count(&WinsockCounts::refused);
    return failed(kWsaEnoprotoopt);
  }
  std::int32_t value = 0;
  // A value of 1 to 4 bytes is read into a zeroed int. In little-endian order a single byte of 1
  // is therefore still 1.
  if (optlen < 1 || optlen > 4 || !optval || !readable(optval, &value, optlen))
    return failed(kWsaEfault);
  std::uint32_t error = 0;
  return winsock_set_option(s, host_level, host_option, value, &error) ? 0 : failed(error);
}

std::uint32_t imp_WS2_32__22(VexmCpu* cpu) {
  std::uint32_t error = 0;
  return winsock_shutdown(arg(cpu, 0), static_cast<std::int32_t>(arg(cpu, 1)), &error) ? 0 : failed(error);
}

std::uint32_t imp_WS2_32__23(VexmCpu* cpu) {
  std::uint32_t error = 0;
  std::int32_t s = winsock_socket_open(static_cast<std::int32_t>(arg(cpu, 0)), static_cast<std::int32_t>(arg(cpu, 1)),
                                       static_cast<std::int32_t>(arg(cpu, 2)), &error);
  // The failure value is also INVALID_SOCKET, so failed serves for socket too.
  return s < 0 ? failed(error) : static_cast<std::uint32_t>(s);
}

std::uint32_t imp_WS2_32__52(VexmCpu* cpu) {
  std::uint32_t name = arg(cpu, 0);
  // One byte more than a name may have, so a longer one is refused, not cut.
  char text[sizeof(WinsockHost::name) + 1] = {};
  bool ended = false;
  // If no zero turns up within the bytes a name may have, text is left one character too long, and
  // winsock_resolve answers kWsaHostNotFound.
  for (std::uint32_t i = 0; i < sizeof text - 1 && !ended; ++i) {
    if (!name || !readable(name + i, &text[i], 1)) {
      winsock_set_last_error(kWsaEfault);
      return 0;
    }
    ended = text[i] == 0;
  }
  WinsockHost host;
  std::uint32_t error = 0;
  // The resolver can wait on the network whatever the socket modes are. text and host are on this
  // thread's stack, so nothing shared is used while the lock is free.
  bool found = maybe_blocking(true, [&] { return winsock_resolve(text, &host, &error); });
  if (!found) {
    winsock_set_last_error(error);
    return 0;
  }
  std::uint32_t block = answer_block();
  if (!block) {
    winsock_set_last_error(kWsaEnobufs);
    return 0;
  }
  // The answer is built here and written in one go. The pointers inside are guest addresses, so
  // each is the block's address plus an offset.
  std::uint8_t image[kBlockText] = {};
  auto put32 = [&image](std::uint32_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); };
  put32(0, block + kBlockName);
  put32(4, block + kBlockAliases);
  image[8] = 2;  // AF_INET
  // The length of one address in bytes.
  image[10] = 4;
  put32(12, block + kBlockList);
  std::memcpy(image + kBlockName, host.name, sizeof host.name);
  // With two addresses the pointers go to 276 and 280 and the addresses to 312 and 316. The word
  // at 284 stays zero and ends the list, as the one at 272 ends the empty alias list.
  for (std::uint32_t i = 0; i < host.count; ++i) {
    put32(kBlockList + 4 * i, block + kBlockAddresses + 4 * i);
    put32(kBlockAddresses + 4 * i, host.addresses[i]);
  }
  guest_write_bytes(block, image, sizeof image);
  return block;
}

std::uint32_t imp_WS2_32__57(VexmCpu* cpu) {
  std::uint32_t name = arg(cpu, 0), namelen = arg(cpu, 1);
  char host[256];
  if (!winsock_host_name(host, sizeof host)) return failed(kWsaEnetdown);
  std::uint32_t need = static_cast<std::uint32_t>(std::strlen(host)) + 1;
  // need includes the final zero, so "zizlan" takes 7 bytes and a buffer of 6 is refused, not
  // filled with a cut name.
  if (static_cast<std::int32_t>(namelen) < static_cast<std::int32_t>(need) || !guest_memory_span(name, namelen))
    return failed(kWsaEfault);
  guest_write_bytes(name, host, need);
  return 0;
}

std::uint32_t imp_WS2_32__111(VexmCpu*) { return winsock_last_error(); }

std::uint32_t imp_WS2_32__115(VexmCpu* cpu) {
  static bool logged = false;
  std::uint32_t version = arg(cpu, 0), data = arg(cpu, 1);
  // WSAStartup hands its error back directly and leaves the thread's last error alone.
  std::uint32_t result = winsock_host_ready() ? 0 : kWsaSysnotready;
  winsock_count(&WinsockCounts::startups);
  // Logged once for the whole process, however often the guest starts up; the battery test expects
  // exactly one such line.
  if (!logged) {
    logged = true;
    // The major version is in the low byte, so 0x0202 prints as 2.2.
    pellum_log_info("net", "WSAStartup(%u.%u) -> %u", version & 0xFF, (version >> 8) & 0xFF, result);
  }
  // A null or bad pointer only skips the details; the result stays the same.
  if (data && guest_memory_span(data, kWsaDataSize)) {
    std::uint8_t wsa[kWsaDataSize] = {};
    // The first field repeats the version the guest asked for, and the second gives 2.2 as the
    // highest.
    std::uint16_t versions[2] = {static_cast<std::uint16_t>(version), 0x0202};
    std::memcpy(wsa, versions, sizeof versions);
    std::strcpy(reinterpret_cast<char*>(wsa + kWsaDescription), "WinSock 2.0 over host sockets");
    std::strcpy(reinterpret_cast<char*>(wsa + kWsaStatus), "Running");
    guest_write_bytes(data, wsa, sizeof wsa);
  }
  return result;
}

std::uint32_t imp_WS2_32__116(VexmCpu*) {
  winsock_count(&WinsockCounts::cleanups);
  return 0;
}

std::uint32_t imp_WS2_32__151(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  WinsockFdSet set;
  std::uint32_t addr = arg(cpu, 1);
  if (!guest_memory_span(addr, kSetSize) || !readable(addr, &set, kSetSize)) return 0;
  // The count comes from the guest, so it is capped to keep the loop inside the array.
  std::uint32_t n = set.count < kWinsockSetMax ? set.count : kWinsockSetMax;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (set.sockets[i] == s) return 1;
  }
  return 0;
}

// X(ordinal, stdcall argument count): bind, closesocket, connect, getsockname,
// htonl, htons, ioctlsocket, inet_addr, inet_ntoa, ntohl, ntohs, recv,
// recvfrom, select, send, sendto, setsockopt, shutdown, socket,
// gethostbyname, gethostname, WSAGetLastError, WSAStartup, WSACleanup,
// __WSAFDIsSet.
#define TARN_WS2_32_ROWS(X)                                                                                    \
  X(2, 3) X(3, 1) X(4, 3) X(6, 3) X(8, 1) X(9, 1) X(10, 3) X(11, 1) X(12, 1) X(14, 1) X(15, 1) X(16, 4) X(17, 6) \
  X(18, 5) X(19, 4) X(20, 6) X(21, 5) X(22, 2) X(23, 3) X(52, 1) X(57, 2) X(111, 0) X(115, 2) X(116, 0)        \
  X(151, 2)
// X(2, 3) becomes the name "#2", ordinal 2 and a row for imp_WS2_32__2 with three arguments. In
// stdcall the callee removes its arguments, so a wrong count would leave the guest's stack off by
// 4 bytes for each one.
#define TARN_WS2_32_ROW(ordinal, args) {"#" #ordinal, ordinal, win32::stdcall_row<imp_WS2_32__##ordinal, args>},
constexpr HostImport kRows[] = {TARN_WS2_32_ROWS(TARN_WS2_32_ROW)};
#undef TARN_WS2_32_ROW

}  // namespace

void host_imports_register_ws2_32() {
  // kRows has static storage, so the pointer stays valid after this returns.
  host_imports_register("WS2_32.dll", kRows, sizeof kRows / sizeof kRows[0]);
}

}  // namespace tarn::native
