// The host socket layer on loopback: error codes, IPv4 text, addresses, the
// option table, slots, select, datagram truncation, close waking a blocked
// receive, name resolution and the exit report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "tarn/lan/winsock.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace tarn::native;

// Gives the address in network byte order, as sin_addr holds it. It goes through inet_pton, which
// takes plain four-part decimal text only, so expected values do not depend on the parser under
// test.
std::uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The mapping is many to one: EPERM and EACCES both give 10013, EAGAIN and EINPROGRESS both 10035.
// The last three rows share 10022, so even an errno of 0 comes out as an error code and not as
// success.
TEST(Winsock, ErrnoMapsToWindowsCodes) {
  struct Case {
    int err;
    std::uint32_t code;
  } cases[] = {
      {EPERM, 10013},        {EACCES, 10013},         {EINTR, 10004},         {EBADF, 10009},
      {EAGAIN, 10035},       {EINPROGRESS, 10035},    {ENOMEM, 10055},        {ENOBUFS, 10055},
      {EFAULT, 10014},       {ENFILE, 10024},         {EMFILE, 10024},        {EPIPE, 10054},
      {ECONNRESET, 10054},   {ENOTSOCK, 10038},       {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},    {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045},
      {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},     {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
      {ENETUNREACH, 10051},  {ECONNABORTED, 10053},   {EISCONN, 10056},       {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},   {EHOSTUNREACH, 10065},  {EALREADY, 10037},
      {ENOENT, 10022},       {0, 10022},              {ELOOP, 10022},
  };
  for (const Case& c : cases) EXPECT_EQ(winsock_error_from_errno(c.err), c.code) << std::strerror(c.err);
}

TEST(Winsock, ParsesDottedIpv4Text) {
  // Parts may be decimal, octal after a leading 0, or hexadecimal after 0x, and the last part
  // fills all bytes that remain. In 192.168.266 the 266 is 1 * 256 + 10, so it ends in 1.10; in
  // 192.11010314 the second part is 168 * 65536 + 266. White space ends the text and what follows
  // is ignored, but leading space is refused, as is 08, since 8 is no octal digit.
  struct Case {
    const char* text;
    bool ok;
    const char* address;
  } cases[] = {
      {"192.168.1.10", true, "192.168.1.10"},
      {"0xC0.0250.1.10", true, "192.168.1.10"},
      {"3232235786", true, "192.168.1.10"},
      {"0XC0A8010A", true, "192.168.1.10"},
      {"192.168.266", true, "192.168.1.10"},
      {"192.11010314", true, "192.168.1.10"},
      {"192.168.1.10 ", true, "192.168.1.10"},
      {"192.168.1.10\t", true, "192.168.1.10"},
      {"192.168.1.10\nrest", true, "192.168.1.10"},
      {"0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"1.2.3.256", false, nullptr},
      {"1.2.3.4x", false, nullptr},
      {"", false, nullptr},
      {"0x", false, nullptr},
      {"0x1.2.3.4", true, "1.2.3.4"},
      {"4294967296", false, nullptr},
      {"0x100000000", false, nullptr},
      {"256.1.1.1", false, nullptr},
      {"1.2.65536", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"1..2", false, nullptr},
      {"1.2.3.", false, nullptr},
      {"08", false, nullptr},
      {" 1.2.3.4", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A start value that none of the rows expects, so a parser that reports success without
    // storing an address is caught.
    std::uint32_t a = 0xDEADBEEF;
    ASSERT_EQ(winsock_parse_ipv4(c.text, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, ip(c.address));
    }
  }
}

TEST(Winsock, ConvertsSocketAddresses) {
  // The family is 2 with its low byte first, while the port is high byte first: 0x19, 0x64 is
  // 0x1964, or 6500. The trailing nines are padding that must not reach the host address.
  const std::uint8_t good[16] = {2, 0, 0x19, 0x64, 10, 77, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  std::uint8_t other_family[16];
  std::memcpy(other_family, good, 16);
  other_family[0] = 23;
  struct Case {
    const char* name;
    const std::uint8_t* bytes;
    // The length the caller claims. Below 16 it is refused; 32 is accepted although the array
    // holds 16 bytes, so the conversion must not read as far as the claim.
    std::int32_t length;
    std::uint32_t error;
  } cases[] = {
      {"null", nullptr, 16, 10014},
      {"length 15", good, 15, 10014},
      {"family 23", other_family, 16, 10047},
      {"good", good, 16, 0},
      {"longer than needed", good, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in host;
    // Filled with a pattern so that a field left unwritten shows up, the zeroed padding included.
    std::memset(&host, 0xAA, sizeof host);
    std::uint32_t error = 0;
    // The result is true exactly when no error is reported, and on success the error must still be
    // the 0 set above.
    ASSERT_EQ(winsock_sockaddr_to_host(c.bytes, c.length, &host, &error), c.error == 0);
    EXPECT_EQ(error, c.error);
    if (c.error) continue;
    EXPECT_EQ(host.sin_family, AF_INET);
    EXPECT_EQ(ntohs(host.sin_port), 6500);
    EXPECT_EQ(host.sin_addr.s_addr, ip("10.77.0.1"));
    EXPECT_EQ(std::memcmp(host.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);
    std::uint8_t back[16];
    // The pattern makes the last eight zeros of want, which its short initializer leaves at 0,
    // something the conversion has to write itself.
    std::memset(back, 0x55, sizeof back);
    winsock_sockaddr_from_host(&host, back);
    const std::uint8_t want[16] = {2, 0, 0x19, 0x64, 10, 77, 0, 1};
    EXPECT_EQ(std::memcmp(back, want, 16), 0);
  }
}

TEST(Winsock, OptionTableTranslatesOnlyItsRows) {
  // Level and option must match together. The refused rows include 0x0020 at level 0, an option
  // number that is valid only at level 0xFFFF, and the pair 1, 2, which are Linux's own numbers
  // for SO_REUSEADDR and must not pass through.
  struct Case {
    std::int32_t level, option;
    bool ok;
    std::int32_t host_level, host_option;
  } cases[] = {
      {0xFFFF, 0x0004, true, SOL_SOCKET, SO_REUSEADDR}, {0xFFFF, 0x0008, true, SOL_SOCKET, SO_KEEPALIVE},
      {0xFFFF, 0x0020, true, SOL_SOCKET, SO_BROADCAST}, {0xFFFF, 0x1001, true, SOL_SOCKET, SO_SNDBUF},
      {0xFFFF, 0x1002, true, SOL_SOCKET, SO_RCVBUF},    {6, 1, true, IPPROTO_TCP, 1},
      {0, 4, true, IPPROTO_IP, IP_TTL},                 {0, 10, true, IPPROTO_IP, IP_MULTICAST_TTL},
      {0, 11, true, IPPROTO_IP, IP_MULTICAST_LOOP},     {0xFFFF, 0x0080, false, 0, 0},
      {1, 2, false, 0, 0},                              {0, 0x0020, false, 0, 0},
      {6, 4, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.level << " " << c.option);
    // Values that no row expects, so an output left unset on success is noticed.
    std::int32_t hl = -7, ho = -7;
    ASSERT_EQ(winsock_option_to_host(c.level, c.option, &hl, &ho), c.ok);
    if (c.ok) {
      EXPECT_EQ(hl, c.host_level);
      EXPECT_EQ(ho, c.host_option);
    }
  }
  // Fixes two host numbers that differ from the guest's: option 0x0020 becomes 6 and option 10
  // becomes 33. A table that handed numbers through unchanged would fail on these rows.
  EXPECT_EQ(SO_BROADCAST, 6);
  EXPECT_EQ(IP_MULTICAST_TTL, 33);
}

// A datagram socket on 127.0.0.1 at a port the host picks.
std::uint32_t udp_on_loopback(sockaddr_in* where) {
  // The caller owns the socket returned and has to close it. The checks are EXPECT because ASSERT
  // returns without a value, which a function with a result does not allow.
  std::uint32_t error = 0;
  std::int32_t s = winsock_socket_open(2, 2, 0, &error);
  EXPECT_GT(s, 0) << error;
  sockaddr_in a{};
  // The port stays 0 from the initializer, which lets the host choose one; the getsockname call
  // below then reports the choice through where, so other sockets can send to it.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(winsock_bind(static_cast<std::uint32_t>(s), &a, &error)) << error;
  EXPECT_TRUE(winsock_getsockname(static_cast<std::uint32_t>(s), where, &error)) << error;
  return static_cast<std::uint32_t>(s);
}

TEST(Winsock, SlotsAreTheLowestFreeAndRefuseOtherFamiliesAndTypes) {
  std::uint32_t error = 0;
  // The exact slot numbers hold only if nothing is open when the test begins, which is why the
  // tests in this group close what they open.
  EXPECT_EQ(winsock_socket_open(2, 2, 0, &error), 1);
  EXPECT_EQ(winsock_socket_open(2, 1, 0, &error), 2);
  EXPECT_TRUE(winsock_close(1, &error));
  // Slot 1 is taken again while 2 is still open, so the next number is the lowest gap and not one
  // past the highest.
  EXPECT_EQ(winsock_socket_open(2, 2, 0, &error), 1);
  EXPECT_EQ(winsock_open_count(), 2u);
  struct Case {
    const char* name;
    std::int32_t af, type;
    std::uint32_t error;
  } refused[] = {{"IPv6", 23, 2, 10047}, {"raw", 2, 3, 10022}, {"type 0", 2, 0, 10022}};
  for (const Case& c : refused) {
    error = 0;
    EXPECT_EQ(winsock_socket_open(c.af, c.type, 0, &error), -1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Only slots 1 and 2 are open here, so none of these names a socket. 0xFFFFFFFF is the -1 of a
  // failed open when read as a slot.
  for (std::uint32_t s : {0u, 3u, 1023u, 1024u, 0xFFFFFFFFu}) {
    error = 0;
    EXPECT_FALSE(winsock_close(s, &error));
    EXPECT_EQ(error, 10038u) << s;
    EXPECT_FALSE(winsock_is_socket(s));
  }
  EXPECT_TRUE(winsock_close(1, &error));
  EXPECT_TRUE(winsock_close(2, &error));
  EXPECT_EQ(winsock_open_count(), 0u);
}

TEST(Winsock, SelectKeepsOrderAndAnswersEverySetASocketIsIn) {
  sockaddr_in at[3];
  std::uint32_t s[3];
  for (int i = 0; i < 3; ++i) s[i] = udp_on_loopback(&at[i]);
  std::uint32_t error = 0;
  // The middle socket sends one byte to each of the others, so s[2] and s[0] become readable while
  // s[1] does not.
  for (int target : {2, 0}) ASSERT_EQ(winsock_sendto(s[1], "x", 1, 0, &at[target], &error), 1);
  // Listed from last to first, so that keeping the caller's order cannot be mistaken for sorting
  // by slot.
  WinsockFdSet read{3, {s[2], s[1], s[0]}};
  WinsockFdSet write{2, {s[1], s[0]}};
  WinsockFdSet except{3, {s[0], s[1], s[2]}};
  // The answer counts entries, not distinct sockets: 2 readable plus 2 writable make 4, with s[0]
  // counted twice.
  EXPECT_EQ(winsock_select(&read, &write, &except, 1000000, &error), 4);
  EXPECT_EQ(read.count, 2u);
  EXPECT_EQ(read.sockets[0], s[2]);
  // The entry for s[1] is dropped from the middle and s[0] moves up, so the survivors fill the
  // front of the set without gaps.
  EXPECT_EQ(read.sockets[1], s[0]);
  EXPECT_EQ(write.count, 2u);
  EXPECT_EQ(write.sockets[0], s[1]);
  EXPECT_EQ(write.sockets[1], s[0]);
  EXPECT_EQ(except.count, 0u);

  // Nothing left to read: a zero timeout empties the set.
  char buf[4];
  for (int i : {0, 2}) EXPECT_EQ(winsock_recv(s[i], buf, sizeof buf, 0, &error), 1);
  read = {3, {s[0], s[1], s[2]}};
  EXPECT_EQ(winsock_select(&read, nullptr, nullptr, 0, &error), 0);
  EXPECT_EQ(read.count, 0u);

  // One entry more than the set can hold. The entries are zero, and socket 0 would give 10038, so
  // an error of 10022 shows that the count is judged before the entries.
  WinsockFdSet full{65, {}};
  error = 0;
  EXPECT_EQ(winsock_select(&full, nullptr, nullptr, 0, &error), -1);
  EXPECT_EQ(error, 10022u);
  // Sockets take the lowest free slots, so the number after the last one opened has nothing behind
  // it. It sits in the write set to show that sets other than the read set are checked too.
  WinsockFdSet closed{1, {s[2] + 1}};
  error = 0;
  EXPECT_EQ(winsock_select(nullptr, &closed, nullptr, 0, &error), -1);
  EXPECT_EQ(error, 10038u);
  for (std::uint32_t x : s) winsock_close(x, &error);
}

TEST(Winsock, ALongDatagramFillsTheBufferAndFailsWithMessageSize) {
  sockaddr_in at;
  std::uint32_t s = udp_on_loopback(&at);
  char big[600];
  // Multiples of 7 repeat only after 256 bytes, so the first 100 are all different and a copy from
  // a wrong offset would not compare equal.
  for (int i = 0; i < 600; ++i) big[i] = static_cast<char>(i * 7);
  std::uint32_t error = 0;
  // The socket sends to its own address, which is why the sender's port is compared with its own
  // port below.
  ASSERT_EQ(winsock_sendto(s, big, sizeof big, 0, &at, &error), 600);
  char small[100] = {};
  sockaddr_in from{};
  // The call fails, yet the buffer and the sender are filled in: the caller gets the first 100
  // bytes of the 600 along with the error.
  EXPECT_EQ(winsock_recvfrom(s, small, sizeof small, 0, &from, &error), -1);
  EXPECT_EQ(error, 10040u);
  EXPECT_EQ(std::memcmp(small, big, sizeof small), 0);
  EXPECT_EQ(from.sin_port, at.sin_port);
  // No room at all is too small as well.
  ASSERT_EQ(winsock_sendto(s, big, 10, 0, &at, &error), 10);
  error = 0;
  EXPECT_EQ(winsock_recv(s, nullptr, 0, 0, &error), -1);
  EXPECT_EQ(error, 10040u);
  // One that fits is a plain success.
  ASSERT_EQ(winsock_sendto(s, big, 100, 0, &at, &error), 100);
  // A datagram of exactly the buffer's size is not an error. Getting 100 and not 10 also shows
  // that the failed call above used up its datagram.
  EXPECT_EQ(winsock_recv(s, small, sizeof small, 0, &error), 100);
  winsock_close(s, &error);
}

TEST(Winsock, NonBlockingReceiveWouldBlock) {
  sockaddr_in at;
  std::uint32_t s = udp_on_loopback(&at);
  std::uint32_t error = 0;
  // Nothing is ever sent to this socket, so in blocking mode the receive below would not return.
  ASSERT_TRUE(winsock_set_blocking(s, false, &error));
  EXPECT_FALSE(winsock_blocking(s));
  char buf[8];
  EXPECT_EQ(winsock_recv(s, buf, sizeof buf, 0, &error), -1);
  EXPECT_EQ(error, 10035u);
  ASSERT_TRUE(winsock_set_blocking(s, true, &error));
  EXPECT_TRUE(winsock_blocking(s));
  winsock_close(s, &error);
}

// Whether the thread is inside recvfrom, as its kernel entry says.
bool in_recvfrom(pid_t tid) {
  // 0 is what the shared id holds until the thread has stored its own.
  if (tid == 0) return false;
  // The first field is the number of the system call the thread is blocked in. For a running
  // thread the kernel writes a word there, so reading a number fails and the answer is false.
  std::ifstream entry("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return entry >> number && number == SYS_recvfrom;
}

TEST(Winsock, CloseWakesAThreadBlockedInReceive) {
  sockaddr_in at;
  std::uint32_t s = udp_on_loopback(&at);
  // Starts at a value that is neither a byte count for the 8-byte buffer nor -1, so the 0 checked
  // at the end must come from the receive.
  std::int32_t got = 99;
  std::uint32_t got_error = 0;
  std::atomic<pid_t> tid{0};
  std::promise<void> returned;
  std::future<void> woke = returned.get_future();
  std::thread blocked([&] {
    // The kernel's thread id is needed for the path under /proc; the id of std::thread would not
    // serve.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char buf[8];
    got = winsock_recv(s, buf, sizeof buf, 0, &got_error);
    returned.set_value();
  });
  // Closed only once the thread sleeps in the kernel's receive.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!in_recvfrom(tid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(in_recvfrom(tid)) << "the thread never blocked in its receive";
  std::uint32_t error = 0;
  // Closing earlier would prove less: a receive that starts after the close merely finds no
  // socket, and nothing is woken.
  ASSERT_TRUE(winsock_close(s, &error));
  // Any wait here is the scheduler's; a receive the close did not wake
  // sleeps on past the deadline.
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the close left it asleep";
  blocked.join();
  // The woken receive answers 0, as for an orderly end, and not -1.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(winsock_open_count(), 0u);
  // The slot is free at once; the parked descriptor went with the last call.
  std::int32_t again = winsock_socket_open(2, 2, 0, &error);
  // The lowest free slot is taken, so getting the same number back shows that the close released
  // it.
  EXPECT_EQ(again, static_cast<std::int32_t>(s));
  winsock_close(static_cast<std::uint32_t>(again), &error);
}

TEST(Winsock, LastErrorIsPerThread) {
  winsock_set_last_error(10035);
  // Starts at 1 so that the 0 seen must come from the call: a new thread begins with no error, not
  // with its creator's.
  std::uint32_t seen = 1;
  std::thread([&] {
    seen = winsock_last_error();
    winsock_set_last_error(10054);
  }).join();
  EXPECT_EQ(seen, 0u);
  // The other thread stored 10054 and has been joined by now, so an unchanged 10035 shows that its
  // write did not reach this thread.
  EXPECT_EQ(winsock_last_error(), 10035u);
}

TEST(Winsock, ResolvesLocalNamesWithoutAskingAnyServer) {
  char own[256];
  ASSERT_TRUE(winsock_host_name(own, sizeof own));
  WinsockHost host;
  std::uint32_t error = 0;
  // The name matches whatever its case. The answer carries the host's own name, not the text that
  // was asked for, with the loopback address alone.
  ASSERT_TRUE(winsock_resolve("LocalHost", &host, &error));
  EXPECT_STREQ(host.name, own);
  ASSERT_EQ(host.count, 1u);
  EXPECT_EQ(host.addresses[0], htonl(INADDR_LOOPBACK));

  std::uint32_t local[8];
  std::uint32_t n = winsock_local_addresses(local, 8);
  // The casts give both entries one type, which the braced list needs: one is a literal and the
  // other a char array.
  for (const char* name : {static_cast<const char*>(""), static_cast<const char*>(own)}) {
    ASSERT_TRUE(winsock_resolve(name, &host, &error)) << name;
    EXPECT_STREQ(host.name, own);
    // Without any local address the empty name and the own name fall back to loopback; otherwise
    // they give the local list, in the same order.
    if (n == 0) {
      EXPECT_EQ(host.count, 1u);
      EXPECT_EQ(host.addresses[0], htonl(INADDR_LOOPBACK));
    } else {
      ASSERT_EQ(host.count, n);
      EXPECT_EQ(std::memcmp(host.addresses, local, 4 * n), 0);
    }
  }
  // The local list leaves out loopback, whose first byte is 127. The addresses are in network
  // order, hence the ntohl before the shift.
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_NE(ntohl(local[i]) >> 24, 127u);
  std::string too_long(256, 'a');
  EXPECT_FALSE(winsock_resolve(too_long.c_str(), &host, &error));
  EXPECT_EQ(error, 11001u);
}

TEST(Winsock, ReportCountsStartupsTrafficAndRefusals) {
  // The member pointer selects the counter to raise. The report is compared with exact numbers, so
  // the counters must be at zero when the test starts.
  winsock_count(&WinsockCounts::startups);
  winsock_count(&WinsockCounts::startups);
  winsock_count(&WinsockCounts::cleanups);
  winsock_count(&WinsockCounts::sends);
  winsock_count(&WinsockCounts::refused);
  std::uint32_t error = 0;
  std::int32_t s = winsock_socket_open(2, 2, 0, &error);
  // Capturing begins only after the setup, so the single line expected is the report's own.
  ziz::testing::CaptureLog log;
  ws2_report();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[tarn]   ws2_32: 2 WSAStartup call(s), 1 WSACleanup; 1 socket(s) open; 1 send(s), 0 "
                                "receive(s); 1 untranslated request(s) refused"),
            std::string::npos)
      << log.lines()[0];
  winsock_close(static_cast<std::uint32_t>(s), &error);
}

}  // namespace
