// The host socket layer: socket slots, error codes, addresses, select on
// poll, names. Slot changes happen under the table mutex, never across a
// host call that can block.
#include "tarn/lan/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tarn/log.h"

namespace tarn::native {
namespace {

// errno, Windows code
#define TARN_WSA_ERRNO(X)                                                                                      \
  X(EPERM, kWsaEacces) X(EACCES, kWsaEacces) X(EINTR, kWsaEintr) X(EBADF, kWsaEbadf)                           \
  X(EAGAIN, kWsaEwouldblock) X(EINPROGRESS, kWsaEwouldblock) X(ENOMEM, kWsaEnobufs) X(ENOBUFS, kWsaEnobufs)    \
  X(EFAULT, kWsaEfault) X(ENFILE, kWsaEmfile) X(EMFILE, kWsaEmfile) X(EPIPE, kWsaEconnreset)                   \
  X(ECONNRESET, kWsaEconnreset) X(ENOTSOCK, kWsaEnotsock) X(EDESTADDRREQ, kWsaEdestaddrreq)                    \
  X(EMSGSIZE, kWsaEmsgsize) X(EPROTOTYPE, kWsaEprototype) X(ENOPROTOOPT, kWsaEnoprotoopt)                      \
  X(EPROTONOSUPPORT, kWsaEprotonosupport) X(EOPNOTSUPP, kWsaEopnotsupp) X(EAFNOSUPPORT, kWsaEafnosupport)      \
  X(EADDRINUSE, kWsaEaddrinuse) X(EADDRNOTAVAIL, kWsaEaddrnotavail) X(ENETDOWN, kWsaEnetdown)                  \
  X(ENETUNREACH, kWsaEnetunreach) X(ECONNABORTED, kWsaEconnaborted) X(EISCONN, kWsaEisconn)                    \
  X(ENOTCONN, kWsaEnotconn) X(ETIMEDOUT, kWsaEtimedout) X(ECONNREFUSED, kWsaEconnrefused)                      \
  X(EHOSTUNREACH, kWsaEhostunreach) X(EALREADY, kWsaEalready)

// guest level, guest option, host level, host option
#define TARN_WSA_OPTIONS(X)                                                                                \
  X(0xFFFF, 0x0004, SOL_SOCKET, SO_REUSEADDR) X(0xFFFF, 0x0008, SOL_SOCKET, SO_KEEPALIVE)                  \
  X(0xFFFF, 0x0020, SOL_SOCKET, SO_BROADCAST) X(0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF)                     \
  X(0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF) X(6, 1, IPPROTO_TCP, 1) X(0, 4, IPPROTO_IP, IP_TTL)             \
  X(0, 10, IPPROTO_IP, IP_MULTICAST_TTL) X(0, 11, IPPROTO_IP, IP_MULTICAST_LOOP)

// Bits of Slot::flags. kOpen alone decides whether a slot is in use, kNonBlocking mirrors the
// descriptor's O_NONBLOCK, and kDatagram is fixed when the socket is opened.
constexpr std::uint8_t kOpen = 1, kNonBlocking = 2, kDatagram = 4;

// The guest's socket handle is the index of its slot, so handle 5 is g_slots[5].
struct Slot {
  int descriptor = -1;
  std::uint8_t flags = 0;
  // In network byte order. It is 0 unless a datagram bind to one of the host's own addresses was
  // widened to the wildcard.
  std::uint32_t bound_address = 0;
  int calls = 0;  // calls that hold the descriptor outside the table mutex
};

// A closed socket's descriptor that calls still hold; the last one closes it.
struct Parked {
  int descriptor;
  // Taken over from Slot::calls at close; from then on it only falls.
  int calls;
};

// Guards g_slots, g_open and g_parked. It is not recursive, so code that holds it must not create
// or destroy a Use, which locks it too.
std::mutex g_table_mutex;
// Slot 0 is never handed out: the search for a free slot starts at 1 and slot_open refuses 0.
Slot g_slots[kWinsockSlots];
std::uint32_t g_open = 0;
std::vector<Parked> g_parked;
// Changed with atomic operations and not under the table mutex.
WinsockCounts g_counts{};
std::once_flag g_ready_once;
bool g_ready = false;
thread_local std::uint32_t t_last_error = 0;

// The caller must hold g_table_mutex. The range test comes first, so a wild handle from the guest
// never indexes the table.
bool slot_open(std::uint32_t s) { return s >= 1 && s < kWinsockSlots && (g_slots[s].flags & kOpen); }

// The result is always false, so a bool function can return it directly; functions that answer
// with a number add a comma and -1.
bool fail(std::uint32_t* error, std::uint32_t code) {
  if (error) *error = code;
  return false;
}
// Call this right after the failed host call, before another call can change errno.
bool fail_errno(std::uint32_t* error) { return fail(error, winsock_error_from_errno(errno)); }

// The descriptor of an open slot, held until the use ends so that a close
// in between cannot hand its number to a new socket.
class Use {
 public:
  // Copies the slot and raises its call count in one step under the mutex. For a handle that is
  // not open, fd_ stays -1: the object tests false and its destructor has nothing to give back.
  Use(std::uint32_t s, std::uint32_t* error) : slot_(s) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (!slot_open(s)) {
      fail(error, kWsaEnotsock);
      return;
    }
    Slot& slot = g_slots[s];
    fd_ = slot.descriptor;
    flags_ = slot.flags;
    bound_ = slot.bound_address;
    ++slot.calls;
  }
  // Gives the hold back. If the slot still has this descriptor, only its count drops; otherwise
  // the socket was closed meanwhile and the count moved to g_parked. With two calls running at the
  // close, the first destructor takes the parked count from 2 to 1 and the second closes the
  // descriptor. A parked descriptor stays open, so its number cannot belong to a new socket and
  // the comparison is unambiguous.
  ~Use() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> lock(g_table_mutex);
    Slot& slot = g_slots[slot_];
    if ((slot.flags & kOpen) && slot.descriptor == fd_) {
      --slot.calls;
      return;
    }
    for (std::size_t i = 0; i < g_parked.size(); ++i) {
      if (g_parked[i].descriptor != fd_) continue;
      if (--g_parked[i].calls == 0) {
        ::close(fd_);
        g_parked.erase(g_parked.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool datagram() const { return flags_ & kDatagram; }
  std::uint32_t bound_address() const { return bound_; }

 private:
  std::uint32_t slot_;
  int fd_ = -1;
  std::uint8_t flags_ = 0;
  std::uint32_t bound_ = 0;
};

// Reads errno when n is negative, so no other host call may come between the one that gave n and
// this.
std::int32_t io_result(ssize_t n, std::uint32_t* error) {
  if (n < 0) {
    fail_errno(error);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

// A datagram is taken whole; one longer than the buffer leaves its first
// len bytes there and fails as Windows does.
std::int32_t receive(std::uint32_t s, void* data, std::int32_t len, std::int32_t flags, sockaddr_in* from,
                     std::uint32_t* error) {
  Use use(s, error);
  if (!use) return -1;
  // With MSG_TRUNC Linux returns a datagram's full length even when it did not fit, which is how
  // the cut is noticed below. Streams must not get it, since TCP would then discard the data
  // instead of copying it.
  int extra = use.datagram() ? MSG_TRUNC : 0;
  socklen_t from_len = sizeof(sockaddr_in);
  // A negative length becomes 0, or the cast to size_t would make it huge.
  ssize_t room = len < 0 ? 0 : len;
  ssize_t n = ::recvfrom(use.fd(), data, static_cast<std::size_t>(room), flags | extra,
                         from ? reinterpret_cast<sockaddr*>(from) : nullptr, from ? &from_len : nullptr);
  // With room for 100 bytes and a datagram of 300, n is 300: the first 100 bytes are in data, but
  // the caller gets -1 and kWsaEmsgsize.
  if (n > room) {
    fail(error, kWsaEmsgsize);
    return -1;
  }
  return io_result(n, error);
}

// Takes network byte order and covers all of 127.x.x.x, not just 127.0.0.1.
bool loopback_or_zero(std::uint32_t address_be) {
  std::uint32_t a = ntohl(address_be);
  return a == 0 || (a >> 24) == 127;
}

// Parses one part of dotted text; *end is the first byte after it.
bool parse_part(const char* p, const char** end, std::uint64_t* value) {
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  std::uint64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // A digit too large for the base refuses the whole text, so "08" fails instead of ending after
    // the 0.
    if (d >= base) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Tested after each digit, so v fits 32 bits before the next step and the 64-bit product
    // cannot overflow.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Catches an empty part, as in "1..2", and an "0x" with nothing after it.
  if (digits == 0) return false;
  *end = p;
  *value = v;
  return true;
}

bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// strncpy writes no final zero when the name fills the space, so the last byte is set by hand.
void set_name(WinsockHost* host, const char* name) {
  std::strncpy(host->name, name, sizeof host->name - 1);
  host->name[sizeof host->name - 1] = 0;
}

}  // namespace

// call_once lets several threads ask at the same time: the flag is written once, and each caller
// sees the finished value.
bool winsock_host_ready() {
  std::call_once(g_ready_once, [] { g_ready = true; });
  return g_ready;
}

void winsock_set_last_error(std::uint32_t code) { t_last_error = code; }
std::uint32_t winsock_last_error() { return t_last_error; }

// The table expands to a chain of ifs in which the first match wins, and errors outside it become
// kWsaEinval. EINPROGRESS maps to kWsaEwouldblock because that is what a Windows guest expects
// from a non-blocking connect that has only started.
std::uint32_t winsock_error_from_errno(int err) {
#define TARN_WSA_ERRNO_CASE(e, code) \
  if (err == e) return code;
  TARN_WSA_ERRNO(TARN_WSA_ERRNO_CASE)
#undef TARN_WSA_ERRNO_CASE
  return kWsaEinval;
}

// Level and option must both match, because option numbers repeat: 4 is SO_REUSEADDR at level
// 0xFFFF but IP_TTL at level 0. When no row fits, the outputs are left untouched.
bool winsock_option_to_host(std::int32_t level, std::int32_t option, std::int32_t* host_level,
                            std::int32_t* host_option) {
#define TARN_WSA_OPTION_CASE(gl, go, hl, ho) \
  if (level == gl && option == go) {         \
    *host_level = hl;                        \
    *host_option = ho;                       \
    return true;                             \
  }
  TARN_WSA_OPTIONS(TARN_WSA_OPTION_CASE)
#undef TARN_WSA_OPTION_CASE
  return false;
}

std::int32_t winsock_socket_open(std::int32_t af, std::int32_t type, std::int32_t protocol, std::uint32_t* error) {
  if (!winsock_host_ready()) return fail(error, kWsaEnetdown), -1;
  if (af != AF_INET) return fail(error, kWsaEafnosupport), -1;
  // Held from the search to the store, so two threads cannot take the same slot.
  std::lock_guard<std::mutex> lock(g_table_mutex);
  std::uint32_t s = 1;
  while (s < kWinsockSlots && (g_slots[s].flags & kOpen)) ++s;
  // A full table is found before the host socket is made, so there is no descriptor to close on
  // this path.
  if (s == kWinsockSlots) return fail(error, kWsaEmfile), -1;
  // A type other than 1 or 2 becomes -1, which the host's socket call refuses; its errno then
  // gives the guest's error.
  int host_type = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  int fd = ::socket(AF_INET, host_type, protocol);
  if (fd < 0) return fail_errno(error), -1;
  g_slots[s] = Slot{fd, static_cast<std::uint8_t>(kOpen | (type == 2 ? kDatagram : 0)), 0, 0};
  ++g_open;
  return static_cast<std::int32_t>(s);
}

bool winsock_is_socket(std::uint32_t s) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return slot_open(s);
}

// A handle that is not open also gives false, so false alone does not mean non-blocking.
bool winsock_blocking(std::uint32_t s) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return slot_open(s) && !(g_slots[s].flags & kNonBlocking);
}

bool winsock_set_blocking(std::uint32_t s, bool blocking, std::uint32_t* error) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (!slot_open(s)) return fail(error, kWsaEnotsock);
  Slot& slot = g_slots[s];
  // The current flags are read first so that only O_NONBLOCK changes. The slot's own flag follows
  // after the host call succeeds, which keeps the two in step.
  int fl = ::fcntl(slot.descriptor, F_GETFL);
  if (fl < 0 || ::fcntl(slot.descriptor, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK) < 0)
    return fail_errno(error);
  slot.flags = static_cast<std::uint8_t>(blocking ? slot.flags & ~kNonBlocking : slot.flags | kNonBlocking);
  return true;
}

// The handle is free again as soon as this returns, even while calls still use the old descriptor;
// they find it in g_parked when they end.
bool winsock_close(std::uint32_t s, std::uint32_t* error) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (!slot_open(s)) return fail(error, kWsaEnotsock);
  // A copy, because the next line resets the slot and the descriptor and call count are still
  // needed.
  Slot slot = g_slots[s];
  g_slots[s] = Slot{};
  --g_open;
  if (slot.calls > 0) {
    // close alone would leave a blocked receive asleep.
    ::shutdown(slot.descriptor, SHUT_RDWR);
    // The mutex is still held here, so a call woken by the shutdown cannot look for its parked
    // entry before it exists.
    g_parked.push_back({slot.descriptor, slot.calls});
    return true;
  }
  if (::close(slot.descriptor) != 0) return fail_errno(error);
  return true;
}

bool winsock_bind(std::uint32_t s, const sockaddr_in* address, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  sockaddr_in host = *address;
  std::uint32_t kept = 0;
  if (use.datagram() && !loopback_or_zero(address->sin_addr.s_addr)) {
    std::uint32_t local[kWinsockHostAddresses];
    std::uint32_t n = winsock_local_addresses(local, kWinsockHostAddresses);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (local[i] != address->sin_addr.s_addr) continue;
      // The wildcard still hears broadcasts; getsockname keeps the asked address.
      kept = address->sin_addr.s_addr;
      host.sin_addr.s_addr = htonl(INADDR_ANY);
      break;
    }
  }
  if (::bind(use.fd(), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) return fail_errno(error);
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // The mutex was free during the bind, so the socket may have been closed and its slot reused.
  // Comparing descriptors keeps the address off the new socket.
  if (slot_open(s) && g_slots[s].descriptor == use.fd()) g_slots[s].bound_address = kept;
  return true;
}

bool winsock_getsockname(std::uint32_t s, sockaddr_in* address, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  socklen_t len = sizeof *address;
  if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(address), &len) != 0) return fail_errno(error);
  // Only the address is replaced. The port is the host's, so after a bind to port 0 the guest sees
  // the one that was chosen.
  if (use.bound_address()) address->sin_addr.s_addr = use.bound_address();
  return true;
}

bool winsock_connect(std::uint32_t s, const sockaddr_in* address, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  // On a non-blocking socket a connect that has only started also returns false, with
  // kWsaEwouldblock; select tells when it is done.
  if (::connect(use.fd(), reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) return fail_errno(error);
  return true;
}

bool winsock_shutdown(std::uint32_t s, std::int32_t how, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  // how needs no translation: 0, 1 and 2 mean receive, send and both on either side.
  if (::shutdown(use.fd(), how) != 0) return fail_errno(error);
  return true;
}

bool winsock_pending(std::uint32_t s, std::uint32_t* count, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  int n = 0;
  // For a stream this is all unread data; for a datagram socket Linux gives the size of the next
  // datagram only.
  if (::ioctl(use.fd(), FIONREAD, &n) != 0) return fail_errno(error);
  *count = static_cast<std::uint32_t>(n);
  return true;
}

// Level and option are the host's numbers here, so a guest's pair must pass through
// winsock_option_to_host first.
bool winsock_set_option(std::uint32_t s, std::int32_t level, std::int32_t option, std::int32_t value,
                        std::uint32_t* error) {
  Use use(s, error);
  if (!use) return false;
  if (::setsockopt(use.fd(), level, option, &value, sizeof value) != 0) return fail_errno(error);
  return true;
}

std::int32_t winsock_send(std::uint32_t s, const void* data, std::int32_t len, std::int32_t flags,
                          std::uint32_t* error) {
  return winsock_sendto(s, data, len, flags, nullptr, error);
}

std::int32_t winsock_sendto(std::uint32_t s, const void* data, std::int32_t len, std::int32_t flags,
                            const sockaddr_in* to, std::uint32_t* error) {
  Use use(s, error);
  if (!use) return -1;
  // Without MSG_NOSIGNAL a send to a closed stream would raise SIGPIPE. With it the call fails
  // with EPIPE, which the table turns into kWsaEconnreset.
  ssize_t n = ::sendto(use.fd(), data, static_cast<std::size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(to), to ? sizeof *to : 0);
  return io_result(n, error);
}

std::int32_t winsock_recv(std::uint32_t s, void* data, std::int32_t len, std::int32_t flags, std::uint32_t* error) {
  return receive(s, data, len, flags, nullptr, error);
}

std::int32_t winsock_recvfrom(std::uint32_t s, void* data, std::int32_t len, std::int32_t flags, sockaddr_in* from,
                              std::uint32_t* error) {
  return receive(s, data, len, flags, from, error);
}

// The first pass merges the three sets into one poll list; the second cuts each set down, in
// place, to its ready sockets. The result adds up all sets, so a socket ready to read and to write
// counts twice, and 0 means the time ran out. When the call fails, the sets are unchanged.
std::int32_t winsock_select(WinsockFdSet* read, WinsockFdSet* write, WinsockFdSet* except, std::int64_t timeout_us,
                            std::uint32_t* error) {
  struct Asked {
    WinsockFdSet* set;
    short events;
  } asked[] = {{read, POLLIN}, {write, POLLOUT}, {except, POLLPRI}};
  // The counts are checked before a handle is read, since the arrays below have room for three
  // full sets and no more.
  for (const Asked& a : asked) {
    if (a.set && a.set->count > kWinsockSetMax) return fail(error, kWsaEinval), -1;
  }
  // One poll entry per distinct socket, found through its slot.
  std::int16_t entry_of[kWinsockSlots];
  std::fill(std::begin(entry_of), std::end(entry_of), -1);
  // The holds last until the function returns, so another thread's close cannot give a polled
  // descriptor's number to a new socket.
  std::optional<Use> uses[3 * kWinsockSetMax];
  pollfd polled[3 * kWinsockSetMax];
  std::size_t entries = 0;
  for (const Asked& a : asked) {
    if (!a.set) continue;
    for (std::uint32_t i = 0; i < a.set->count; ++i) {
      std::uint32_t s = a.set->sockets[i];
      // Must come before entry_of is indexed. Handles inside the range that are not open are
      // refused by Use.
      if (s >= kWinsockSlots) return fail(error, kWsaEnotsock), -1;
      if (entry_of[s] < 0) {
        Use& use = uses[entries].emplace(s, error);
        if (!use) return -1;
        polled[entries] = {use.fd(), 0, 0};
        entry_of[s] = static_cast<std::int16_t>(entries++);
      }
      // A socket in both the read and write sets has one entry asking for POLLIN | POLLOUT.
      polled[entry_of[s]].events = static_cast<short>(polled[entry_of[s]].events | a.events);
    }
  }
  // Nothing to wait for and no time limit would never return.
  if (entries == 0 && timeout_us < 0) return fail(error, kWsaEinval), -1;
  // Rounds up to whole milliseconds: 1 us becomes 1 ms and 1500 us becomes 2 ms. Rounding down
  // would turn a short wait into none, and a guest's loop into a busy one.
  int ms = timeout_us < 0 ? -1 : static_cast<int>(std::min<std::int64_t>((timeout_us + 999) / 1000, INT_MAX));
  if (::poll(polled, entries, ms) < 0) return fail_errno(error), -1;
  // poll reports POLLERR and POLLHUP without being asked. A hangup counts as readable because a
  // receive then returns at once, and an error reaches the except set, where Windows reports a
  // failed connect.
  struct Kept {
    short revents;
  } kept[] = {{POLLIN | POLLERR | POLLHUP}, {POLLOUT}, {POLLPRI | POLLERR}};
  std::int32_t total = 0;
  for (int which = 0; which < 3; ++which) {
    WinsockFdSet* set = asked[which].set;
    if (!set) continue;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < set->count; ++i) {
      // n never runs ahead of i, so the set can be packed in place without losing a handle that is
      // still to be looked at.
      if (polled[entry_of[set->sockets[i]]].revents & kept[which].revents) set->sockets[n++] = set->sockets[i];
    }
    set->count = n;
    total += static_cast<std::int32_t>(n);
  }
  return total;
}

std::uint32_t winsock_open_count() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_open;
}

// A null guest pointer is how a caller reports memory it could not read. Port and address are in
// network byte order on both sides, so they are copied without a swap.
bool winsock_sockaddr_to_host(const std::uint8_t* guest, std::int32_t length, sockaddr_in* out, std::uint32_t* error) {
  if (!guest || length < static_cast<std::int32_t>(kWinsockAddressSize)) return fail(error, kWsaEfault);
  std::uint16_t family;
  std::memcpy(&family, guest, 2);
  if (family != AF_INET) return fail(error, kWsaEafnosupport);
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  std::memcpy(&out->sin_port, guest + 2, 2);
  std::memcpy(&out->sin_addr.s_addr, guest + 4, 4);
  return true;
}

void winsock_sockaddr_from_host(const sockaddr_in* address, std::uint8_t* guest) {
  // Starts zeroed, so the bytes after the address reach the guest as zeros, not as leftover stack
  // contents.
  std::uint8_t bytes[kWinsockAddressSize] = {AF_INET, 0};
  std::memcpy(bytes + 2, &address->sin_port, 2);
  std::memcpy(bytes + 4, &address->sin_addr.s_addr, 4);
  std::memcpy(guest, bytes, sizeof bytes);
}

bool winsock_parse_ipv4(const char* text, std::uint32_t* address) {
  std::uint64_t parts[4];
  int n = 0;
  const char* p = text;
  for (;;) {
    if (!parse_part(p, &p, &parts[n])) return false;
    ++n;
    // Stops after a fourth part even if a dot follows; "1.2.3.4.5" is then refused below because
    // the next byte is not an end or a blank.
    if (*p != '.' || n == 4) break;
    ++p;
  }
  if (*p != 0 && *p != ' ' && *p != '\t' && *p != '\n') return false;
  std::uint64_t value = parts[n - 1];
  // The last part fills all bytes the earlier ones leave. "10.1" has n = 2, so last_bits is 24 and
  // the result is 10.0.0.1. In "1.2.65536" last_bits is 16 and 65536 >> 16 is 1, so it is refused.
  if (n > 1) {
    std::uint64_t last_bits = 32 - 8 * static_cast<std::uint64_t>(n - 1);
    if (value >> last_bits) return false;
    for (int i = 0; i < n - 1; ++i) {
      if (parts[i] > 255) return false;
      value |= parts[i] << (24 - 8 * i);
    }
  }
  *address = htonl(static_cast<std::uint32_t>(value));
  return true;
}

// Puts the address of the route out first and the other interfaces after it, so a guest that takes
// only the first entry gets the most useful one. Loopback is left out; 0 means that no other
// address was found.
std::uint32_t winsock_local_addresses(std::uint32_t* out, std::uint32_t max) {
  if (!winsock_host_ready() || max == 0) return 0;
  std::uint32_t n = 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    // A connected datagram socket learns its route's source address; nothing is sent.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    probe.sin_addr.s_addr = htonl(0xC0000201);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        !loopback_or_zero(local.sin_addr.s_addr))
      out[n++] = local.sin_addr.s_addr;
    ::close(fd);
  }
  ifaddrs* list = nullptr;
  // Without the interface list, the address found through the route still counts.
  if (::getifaddrs(&list) != 0) return n;
  for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    std::uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (loopback_or_zero(a)) continue;
    // The routed address usually turns up again among the interfaces and must not be listed twice.
    bool listed = false;
    for (std::uint32_t k = 0; k < n; ++k) listed = listed || out[k] == a;
    if (!listed) out[n++] = a;
  }
  ::freeifaddrs(list);
  return n;
}

bool winsock_host_name(char* out, std::size_t size) {
  if (!winsock_host_ready() || size == 0) return false;
  if (::gethostname(out, size) != 0) return false;
  // gethostname need not end a name that it had to cut.
  out[size - 1] = 0;
  return true;
}

// Can wait on the network, so it must not be called with the table mutex held. Names are compared
// without regard to case, and "localhost" and the host's own name never reach the resolver.
bool winsock_resolve(const char* name, WinsockHost* host, std::uint32_t* error) {
  std::memset(host, 0, sizeof *host);
  char own[256];
  bool have_own = winsock_host_name(own, sizeof own);
  if (same_name(name, "localhost")) {
    set_name(host, have_own ? own : "localhost");
    host->addresses[0] = htonl(INADDR_LOOPBACK);
    host->count = 1;
    return true;
  }
  if (name[0] == 0 || (have_own && same_name(name, own))) {
    set_name(host, have_own ? own : "localhost");
    host->count = winsock_local_addresses(host->addresses, kWinsockHostAddresses);
    // With no network up, the host's own name still resolves, to loopback.
    if (host->count == 0) {
      host->addresses[0] = htonl(INADDR_LOOPBACK);
      host->count = 1;
    }
    return true;
  }
  // Refused here because set_name would otherwise cut the name silently.
  if (std::strlen(name) >= sizeof host->name) return fail(error, kWsaHostNotFound);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return fail(error, kWsaHostNotFound);
  for (addrinfo* a = found; a && host->count < kWinsockHostAddresses; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    std::uint32_t v = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // With no socket type in the hints, getaddrinfo can return the same address once for each
    // type.
    bool listed = false;
    for (std::uint32_t k = 0; k < host->count; ++k) listed = listed || host->addresses[k] == v;
    if (!listed) host->addresses[host->count++] = v;
  }
  ::freeaddrinfo(found);
  if (host->count == 0) return fail(error, kWsaHostNotFound);
  set_name(host, name);
  return true;
}

void winsock_count(std::uint64_t WinsockCounts::*counter) {
  // Relaxed order is enough: the counts are only reported and nothing else is synchronized through
  // them.
  __atomic_fetch_add(&(g_counts.*counter), 1, __ATOMIC_RELAXED);
}

WinsockCounts winsock_counts() {
  WinsockCounts c;
  // Each counter is loaded by itself, so calls running meanwhile can show in one count and not yet
  // in another.
  for (auto m : {&WinsockCounts::startups, &WinsockCounts::cleanups, &WinsockCounts::sends, &WinsockCounts::receives,
                 &WinsockCounts::refused})
    c.*m = __atomic_load_n(&(g_counts.*m), __ATOMIC_RELAXED);
  return c;
}

void ws2_report() {
  WinsockCounts c = winsock_counts();
  tarn_log_info("  ws2_32: %lu WSAStartup call(s), %lu WSACleanup; %u socket(s) open; %lu send(s), %lu receive(s); "
                "%lu untranslated request(s) refused\n",
                static_cast<unsigned long>(c.startups), static_cast<unsigned long>(c.cleanups), winsock_open_count(),
                static_cast<unsigned long>(c.sends), static_cast<unsigned long>(c.receives),
                static_cast<unsigned long>(c.refused));
}

}  // namespace tarn::native
