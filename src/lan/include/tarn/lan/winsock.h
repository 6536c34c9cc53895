// The host socket layer under the guest's WS2_32: a fixed table of socket
// slots named by the guest's SOCKET values, Windows error codes from errno,
// address conversion, select on poll, host-name resolution and this
// machine's LAN addresses. Every call that names a slot fails with 10038
// when the value is outside 1 to 1023 or the slot is not open; a failure
// stores its Windows code in *error.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tarn::native {

inline constexpr std::uint32_t kWinsockSlots = 1024;
inline constexpr std::uint32_t kWinsockSetMax = 64;
inline constexpr std::uint32_t kWinsockHostAddresses = 8;
inline constexpr std::uint32_t kWinsockAddressSize = 16;

// Windows error codes the layer and the bodies answer with.
#define TARN_WSA_ERRORS(X)                                                                                       \
  X(kWsaEintr, 10004) X(kWsaEbadf, 10009) X(kWsaEacces, 10013) X(kWsaEfault, 10014) X(kWsaEinval, 10022)         \
  X(kWsaEmfile, 10024) X(kWsaEwouldblock, 10035) X(kWsaEalready, 10037) X(kWsaEnotsock, 10038)                   \
  X(kWsaEdestaddrreq, 10039) X(kWsaEmsgsize, 10040) X(kWsaEprototype, 10041) X(kWsaEnoprotoopt, 10042)           \
  X(kWsaEprotonosupport, 10043) X(kWsaEopnotsupp, 10045) X(kWsaEafnosupport, 10047) X(kWsaEaddrinuse, 10048)     \
  X(kWsaEaddrnotavail, 10049) X(kWsaEnetdown, 10050) X(kWsaEnetunreach, 10051) X(kWsaEconnaborted, 10053)        \
  X(kWsaEconnreset, 10054) X(kWsaEnobufs, 10055) X(kWsaEisconn, 10056) X(kWsaEnotconn, 10057)                   \
  X(kWsaEtimedout, 10060) X(kWsaEconnrefused, 10061) X(kWsaEhostunreach, 10065) X(kWsaSysnotready, 10091)       \
  X(kWsaHostNotFound, 11001)
#define TARN_WSA_ERROR_VALUE(name, code) inline constexpr std::uint32_t name = code;
TARN_WSA_ERRORS(TARN_WSA_ERROR_VALUE)
#undef TARN_WSA_ERROR_VALUE

// The guest's fd_set: a count, then up to 64 socket values.
struct WinsockFdSet {
  std::uint32_t count;
  std::uint32_t sockets[kWinsockSetMax];
};
static_assert(sizeof(WinsockFdSet) == 260);

struct WinsockHost {
  char name[256];
  std::uint32_t addresses[kWinsockHostAddresses];  // network order
  std::uint32_t count;
};

struct WinsockCounts {
  std::uint64_t startups, cleanups, sends, receives, refused;
};

bool winsock_host_ready();
void winsock_set_last_error(std::uint32_t code);
std::uint32_t winsock_last_error();
std::uint32_t winsock_error_from_errno(int err);

std::int32_t winsock_socket_open(std::int32_t af, std::int32_t type, std::int32_t protocol, std::uint32_t* error);
bool winsock_is_socket(std::uint32_t s);
bool winsock_blocking(std::uint32_t s);
bool winsock_set_blocking(std::uint32_t s, bool blocking, std::uint32_t* error);
// Frees the slot first. A descriptor other calls are still blocked on is
// shut down, which wakes them, and closed by the last of them.
bool winsock_close(std::uint32_t s, std::uint32_t* error);
bool winsock_bind(std::uint32_t s, const sockaddr_in* address, std::uint32_t* error);
bool winsock_getsockname(std::uint32_t s, sockaddr_in* address, std::uint32_t* error);
bool winsock_connect(std::uint32_t s, const sockaddr_in* address, std::uint32_t* error);
bool winsock_shutdown(std::uint32_t s, std::int32_t how, std::uint32_t* error);
bool winsock_pending(std::uint32_t s, std::uint32_t* count, std::uint32_t* error);
bool winsock_set_option(std::uint32_t s, std::int32_t level, std::int32_t option, std::int32_t value,
                        std::uint32_t* error);
std::int32_t winsock_send(std::uint32_t s, const void* data, std::int32_t len, std::int32_t flags, std::uint32_t* error);
std::int32_t winsock_sendto(std::uint32_t s, const void* data, std::int32_t len, std::int32_t flags,
                            const sockaddr_in* to, std::uint32_t* error);
// A datagram longer than len fills the buffer and fails with 10040.
std::int32_t winsock_recv(std::uint32_t s, void* data, std::int32_t len, std::int32_t flags, std::uint32_t* error);
std::int32_t winsock_recvfrom(std::uint32_t s, void* data, std::int32_t len, std::int32_t flags, sockaddr_in* from,
                              std::uint32_t* error);
// Null sets are not asked about; a negative timeout waits without limit.
std::int32_t winsock_select(WinsockFdSet* read, WinsockFdSet* write, WinsockFdSet* except, std::int64_t timeout_us,
                            std::uint32_t* error);
std::uint32_t winsock_open_count();

bool winsock_sockaddr_to_host(const std::uint8_t* guest, std::int32_t length, sockaddr_in* out, std::uint32_t* error);
void winsock_sockaddr_from_host(const sockaddr_in* address, std::uint8_t* guest);
// Dotted IPv4 text of one to four decimal, octal or hex parts; network order.
bool winsock_parse_ipv4(const char* text, std::uint32_t* address);
std::uint32_t winsock_local_addresses(std::uint32_t* out, std::uint32_t max);
bool winsock_host_name(char* out, std::size_t size);
bool winsock_resolve(const char* name, WinsockHost* host, std::uint32_t* error);

// The host option for a guest level and option; false when untranslated.
bool winsock_option_to_host(std::int32_t level, std::int32_t option, std::int32_t* host_level,
                            std::int32_t* host_option);

void winsock_count(std::uint64_t WinsockCounts::*counter);
WinsockCounts winsock_counts();
void ws2_report();

void host_imports_register_ws2_32();

}  // namespace tarn::native
