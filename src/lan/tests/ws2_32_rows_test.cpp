// The WS2_32 rows called as the dispatcher calls them, in the guest world:
// WSADATA, the answer block, byte swaps, the fd_set test, and the rows'
// refusals with their last errors and lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guest_threads.hpp"
#include "tarn/lan/winsock.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/threads.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::host;

// Calls the row of that ordinal with the arguments (first first); checks
// the pop and returns EAX.
std::uint32_t ws2(std::uint32_t ordinal, const std::vector<std::uint32_t>& args) {
  const tarn::native::HostImport* row = tarn::native::host_import_find("WS2_32.dll", nullptr, ordinal, nullptr);
  if (!row) {
    ADD_FAILURE() << "WS2_32 has no row #" << ordinal;
    return 0;
  }
  VexmCpu cpu = fresh_cpu();
  // Pushed last to first, so that the first argument lies at the lowest address, right above the
  // return address pushed next.
  for (auto w = args.rbegin(); w != args.rend(); ++w) push(cpu, *w);
  push(cpu, kScratch);
  std::uint32_t esp = cpu.gpr[VEXM_ESP];
  row->fn(&cpu);
  // The row itself must remove the return address and its arguments: with three arguments the
  // stack pointer ends 4 + 12 = 16 higher. A wrong pop would shift the stack of every guest
  // caller.
  EXPECT_EQ(cpu.gpr[VEXM_ESP], esp + 4 + 4 * static_cast<std::uint32_t>(args.size())) << "#" << ordinal;
  return cpu.gpr[VEXM_EAX];
}

// Copies the terminating zero too, hence the size plus one.
std::uint32_t guest_text(const std::string& s) {
  std::uint32_t at = scratch_alloc(static_cast<std::uint32_t>(s.size()) + 1);
  guest_write_bytes(at, s.c_str(), static_cast<std::uint32_t>(s.size()) + 1);
  return at;
}

// For calls that take a pointer to a 32-bit value, such as an address length or an ioctl argument.
std::uint32_t guest_word(std::uint32_t v) {
  std::uint32_t at = scratch_alloc(4);
  guest_write32(at, v);
  return at;
}

// Points into guest memory and copies nothing, so a later row that writes to the same place
// changes the text seen here.
const char* host_text(std::uint32_t addr) { return static_cast<const char*>(guest_host_ptr(addr)); }

class Ws2Rows : public ::testing::Test {
 protected:
  // The rows rely on a guest thread record and per-thread answer blocks, so threads are brought up
  // before each test body.
  void SetUp() override { bring_up_threads(); }
};

TEST_F(Ws2Rows, TableHoldsTheTwentyFiveOrdinalsAndNoNames) {
  const std::uint32_t ordinals[] = {2,  3,  4,  6,  8,  9,  10, 11, 12, 14,  15,  16, 17,
                                    18, 19, 20, 21, 22, 23, 52, 57, 111, 115, 116, 151};
  for (std::uint32_t o : ordinals) {
    const tarn::native::HostImport* row = tarn::native::host_import_find("WS2_32.dll", nullptr, o, nullptr);
    ASSERT_NE(row, nullptr) << o;
    // The name is only a label made from the ordinal. The next check looks that label up as an
    // import name and must find nothing.
    EXPECT_EQ(std::string(row->name), "#" + std::to_string(o));
    EXPECT_EQ(tarn::native::host_import_find("WS2_32.dll", row->name, 0, nullptr), nullptr) << o;
  }
  EXPECT_EQ(tarn::native::host_import_find("WS2_32.dll", nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(tarn::native::host_import_find("WS2_32.dll", "socket", 0, nullptr), nullptr);
}

TEST_F(Ws2Rows, StartupFillsWsaDataAndLogsTheFirstCallOnce) {
  std::uint32_t data = scratch_alloc(400);
  // A pattern other than zero, so the comparison of all 400 bytes also proves that the unused ones
  // are cleared.
  guest_fill_bytes(data, 0xCC, 400);
  ziz::testing::CaptureLog log;
  EXPECT_EQ(ws2(115, {0x0202, data}), 0u);
  // A null data pointer is accepted, and the call still counts as a startup, as the total of 2
  // below shows.
  EXPECT_EQ(ws2(115, {0x0101, 0}), 0u);
  // The version bytes come first, then the description at 4 and the status at 261; everything else
  // is zero from the initializer.
  std::uint8_t want[400] = {0x02, 0x02, 0x02, 0x02};
  std::strcpy(reinterpret_cast<char*>(want + 4), "WinSock 2.0 over host sockets");
  std::strcpy(reinterpret_cast<char*>(want + 261), "Running");
  EXPECT_EQ(std::memcmp(guest_host_ptr(data), want, sizeof want), 0);
  std::size_t lines = 0;
  // Adds 1 for each line that contains the text, so the check also fails if the first call is
  // logged twice.
  for (const std::string& l : log.lines()) lines += l.find("[net] WSAStartup(2.2) -> 0") != std::string::npos;
  EXPECT_EQ(lines, 1u) << log.all();
  EXPECT_EQ(log.all().find("WSAStartup(1.1)"), std::string::npos);
  EXPECT_EQ(ws2(116, {}), 0u);
  EXPECT_EQ(tarn::native::winsock_counts().startups, 2u);
  EXPECT_EQ(tarn::native::winsock_counts().cleanups, 1u);
}

TEST_F(Ws2Rows, ByteSwapsAndAddressText) {
  // Ordinals 8 and 14 reverse all four bytes. Ordinals 9 and 15 swap the low two and clear the
  // upper half, so 0xAABB1122 gives 0x2211 and 0x00FF gives 0xFF00.
  struct Case {
    std::uint32_t ordinal, in, out;
  } cases[] = {{8, 0x11223344, 0x44332211}, {14, 0x11223344, 0x44332211}, {9, 0xAABB1122, 0x2211},
               {15, 0xAABB1122, 0x2211},    {9, 0x00FF, 0xFF00}};
  for (const Case& c : cases) EXPECT_EQ(ws2(c.ordinal, {c.in}), c.out) << c.ordinal;
  EXPECT_EQ(ws2(11, {guest_text("10.77.0.1")}), inet_addr("10.77.0.1"));
  EXPECT_EQ(ws2(11, {guest_text("0xC0.0250.1.10")}), inet_addr("192.168.1.10"));
  // Bad text and a null pointer both answer 0xFFFFFFFF.
  EXPECT_EQ(ws2(11, {guest_text("1.2.3.4x")}), 0xFFFFFFFFu);
  EXPECT_EQ(ws2(11, {0}), 0xFFFFFFFFu);
  std::uint32_t text = ws2(12, {inet_addr("10.77.0.1")});
  ASSERT_NE(text, 0u);
  EXPECT_STREQ(host_text(text), "10.77.0.1");
  // The same address comes back with new text: each call on a thread overwrites the last answer,
  // so a caller who wants to keep it must copy it.
  EXPECT_EQ(ws2(12, {inet_addr("255.0.1.2")}), text);
  EXPECT_STREQ(host_text(text), "255.0.1.2");
}

TEST_F(Ws2Rows, GethostbynameFillsTheAnswerBlockOfItsThread) {
  std::uint32_t block = ws2(52, {guest_text("localhost")});
  ASSERT_NE(block, 0u);
  auto word = [](std::uint32_t a) { return guest_read32(a); };
  // The block starts with four words in 16 bytes, then the name up to 272, an empty alias list of
  // one zero word, the address pointers from 276 and the addresses from 312. The 36 bytes between
  // the last two offsets fit eight pointers and a closing zero.
  EXPECT_EQ(word(block), block + 16);
  EXPECT_EQ(word(block + 4), block + 272);
  EXPECT_EQ(word(block + 8), 0x00040002u);  // AF_INET, 4 bytes
  EXPECT_EQ(word(block + 12), block + 276);
  EXPECT_EQ(word(block + 272), 0u);
  EXPECT_EQ(word(block + 276), block + 312);
  EXPECT_EQ(word(block + 280), 0u);
  EXPECT_EQ(word(block + 312), htonl(INADDR_LOOPBACK));
  char own[256];
  ASSERT_TRUE(tarn::native::winsock_host_name(own, sizeof own));
  EXPECT_STREQ(host_text(block + 16), own);
  // The address text shares the block, at 344, right after 32 bytes of addresses, so both calls
  // depend on the same allocation.
  EXPECT_EQ(ws2(12, {0}), block + 344);

  // Another host thread gets a block of its own.
  std::uint32_t other = 0;
  std::thread([&] { other = ws2(12, {0}); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, block + 344);

  struct Refused {
    const char* name;
    std::uint32_t arg;
    std::uint32_t error;
  } refused[] = {{"null", 0, 10014}, {"256 bytes", guest_text(std::string(256, 'a')), 11001},
                 {"300 bytes", guest_text(std::string(300, 'a')), 11001}};
  for (const Refused& r : refused) {
    // Cleared before each call so that an error left by the previous row cannot pass for this
    // one's.
    tarn::native::winsock_set_last_error(0);
    EXPECT_EQ(ws2(52, {r.arg}), 0u) << r.name;
    EXPECT_EQ(ws2(111, {}), r.error) << r.name;
  }
}

TEST_F(Ws2Rows, WithoutGuestMemoryTheAnswerBlockCallsAnswerNullWithNoBuffers) {
  std::vector<std::uint32_t> taken;
  // Each size is taken until it fails and then halved, from 16 MiB down to 8 bytes, so that the
  // smaller gaps are used up as well.
  for (std::uint32_t size = 1u << 24; size >= 8; size /= 2) {
    while (std::uint32_t p = tarn::native::guest_malloc(size)) taken.push_back(p);
  }
  // This process's thread has no block yet.
  std::uint32_t answers[2], errors[2];
  answers[0] = ws2(12, {inet_addr("1.2.3.4")});
  errors[0] = ws2(111, {});
  answers[1] = ws2(52, {guest_text("localhost")});
  errors[1] = ws2(111, {});
  // The heap is given back before the answers are checked, so the results are kept in arrays until
  // then.
  for (std::uint32_t p : taken) tarn::native::guest_free(p);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i], 0u) << i;
    EXPECT_EQ(errors[i], 10055u) << i;
  }
}

TEST_F(Ws2Rows, FdIsSetLooksAtTheFirstCountEntriesUpTo64) {
  std::uint32_t set = scratch_alloc(260);
  // A count followed by the sockets; 16 bytes copy the count of 3 and its three entries.
  std::uint32_t words[65] = {3, 5, 6, 7};
  guest_write_bytes(set, words, 16);
  EXPECT_EQ(ws2(151, {6, set}), 1u);
  EXPECT_EQ(ws2(151, {8, set}), 0u);
  // The 7 is still in memory as the third entry, but a count of 2 puts it out of reach.
  guest_write32(set, 2);
  EXPECT_EQ(ws2(151, {7, set}), 0u);
  guest_write32(set, 1000);
  // The last of the 64 entries, at offset 256 of the 260 bytes. It is found although the count
  // claims 1000, and the search must end there, since the set has no memory after it.
  guest_write32(set + 4 + 4 * 63, 9);
  EXPECT_EQ(ws2(151, {9, set}), 1u);
  EXPECT_EQ(ws2(151, {9, 0}), 0u);
}

TEST_F(Ws2Rows, RefusalsSetTheLastErrorAndNameWhatIsNotTranslated) {
  std::uint32_t s = ws2(23, {2, 2, 0});
  ASSERT_NE(s, 0xFFFFFFFFu);
  std::uint32_t one = guest_word(1), buf = scratch_alloc(64), len15 = guest_word(15);
  std::uint32_t addr = scratch_alloc(16);
  struct Case {
    const char* name;
    std::uint32_t ordinal;
    std::vector<std::uint32_t> args;
    std::uint32_t error;
    // The log line a refusal must write; null means that the row makes no check of the log.
    const char* line;
  } cases[] = {
      {"linger", 21, {s, 0xFFFF, 0x0080, one, 4}, 10042,
       "[tarn:error] ws2_32: setsockopt level 0xffff option 0x80 is not translated"},
      {"optlen 0", 21, {s, 0xFFFF, 0x0020, one, 0}, 10014, nullptr},
      {"optlen 8", 21, {s, 0xFFFF, 0x0020, one, 8}, 10014, nullptr},
      {"optval null", 21, {s, 0xFFFF, 0x0020, 0, 4}, 10014, nullptr},
      {"unknown ioctl", 10, {s, 0x8004667D, one}, 10022,
       "[tarn:error] ws2_32: ioctlsocket command 0x8004667d is not translated"},
      {"ioctl argp null", 10, {s, 0x8004667E, 0}, 10014, nullptr},
      {"recv into null", 16, {s, 0, 10, 0}, 10014, nullptr},
      {"getsockname length 15", 6, {s, addr, len15}, 10014, nullptr},
      {"getsockname null length", 6, {s, addr, 0}, 10014, nullptr},
      {"sendto without a destination", 20, {s, buf, 4, 0, 0, 16}, 10014, nullptr},
      {"bind length 15", 2, {s, addr, 15}, 10014, nullptr},
      {"recv on socket 0", 16, {0, buf, 4, 0}, 10038, nullptr},
      {"send on 1024", 19, {1024, buf, 4, 0}, 10038, nullptr},
      {"select with a short set", 18, {0, 0xFFFFFF00u, 0, 0, 0}, 10014, nullptr},
      {"gethostname too short", 57, {buf, 1}, 10014, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ziz::testing::CaptureLog log;
    tarn::native::winsock_set_last_error(0);
    // Every one of these calls reports failure with the same value, so the last error is what
    // tells them apart.
    EXPECT_EQ(ws2(c.ordinal, c.args), 0xFFFFFFFFu);
    EXPECT_EQ(ws2(111, {}), c.error);
    if (c.line) {
      ASSERT_EQ(log.lines().size(), 1u) << log.all();
      EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.all();
    }
  }
  // Only the two rows with a log line, the unknown option and the unknown ioctl, count as refused;
  // bad pointers, lengths and sockets do not.
  EXPECT_EQ(tarn::native::winsock_counts().refused, 2u);
  // The same arguments as the optlen rows with the length at 4 succeed, so those refusals came
  // from the length alone.
  EXPECT_EQ(ws2(21, {s, 0xFFFF, 0x0020, one, 4}), 0u);
  EXPECT_EQ(ws2(57, {buf, 64}), 0u);
  char own[256];
  ASSERT_TRUE(tarn::native::winsock_host_name(own, sizeof own));
  EXPECT_STREQ(host_text(buf), own);
  // A select with a zero timeout and nothing ready empties the set.
  std::uint32_t set = scratch_alloc(260), tv = scratch_alloc(8);
  std::uint32_t words[2] = {1, s};
  guest_write_bytes(set, words, 8);
  EXPECT_EQ(ws2(18, {0, set, 0, 0, tv}), 0u);
  EXPECT_EQ(guest_read32(set), 0u);
  EXPECT_EQ(ws2(3, {s}), 0u);
  // The first close ends the number's life: a second one fails with 10038, as for a socket that
  // was never open.
  EXPECT_EQ(ws2(3, {s}), 0xFFFFFFFFu);
  EXPECT_EQ(ws2(111, {}), 10038u);
}

// A call that releases the guest lock passes through the blocking state,
// which stamps the thread's state time; one that keeps it leaves the stamp.
TEST_F(Ws2Rows, OnlyCallsOnBlockingSocketsReleaseTheGuestLock) {
  std::uint32_t s = ws2(23, {2, 2, 0});
  std::uint32_t addr = scratch_alloc(16), namelen = guest_word(16), buf = scratch_alloc(16);
  std::uint8_t loop[16] = {2, 0, 0, 0, 127, 0, 0, 1};
  guest_write_bytes(addr, loop, 16);
  ASSERT_EQ(ws2(2, {s, addr, 16}), 0u);
  // Overwrites addr with the port the host chose. The sends below use it as their destination, so
  // the socket talks to itself.
  ASSERT_EQ(ws2(6, {s, addr, namelen}), 0u);
  tarn::native::GuestThread* self = tarn::native::guest_thread_self_record();
  ASSERT_NE(self, nullptr);
  // Runs the call and tells whether the state time of this thread's own record moved.
  auto released = [&](const std::function<void()>& call) {
    double before = self->state_since;
    call();
    return self->state_since != before;
  };
  ASSERT_EQ(ws2(10, {s, 0x8004667E, guest_word(1)}), 0u);
  // Has to come before the first send: with nothing queued, the non-blocking receive fails at once
  // with 10035.
  EXPECT_FALSE(released([&] { EXPECT_EQ(ws2(16, {s, buf, 16, 0}), 0xFFFFFFFFu); }));
  EXPECT_EQ(ws2(111, {}), 10035u);
  EXPECT_FALSE(released([&] { EXPECT_EQ(ws2(20, {s, buf, 4, 0, addr, 16}), 4u); }));
  std::uint32_t zero = scratch_alloc(8), set = scratch_alloc(260);
  std::uint32_t words[2] = {1, s};
  guest_write_bytes(set, words, 8);
  // The datagram just sent makes the socket ready, and the zero timeout means the call cannot
  // wait, so the lock is kept.
  EXPECT_FALSE(released([&] { EXPECT_EQ(ws2(18, {0, set, 0, 0, zero}), 1u); }));

  ASSERT_EQ(ws2(10, {s, 0x8004667E, guest_word(0)}), 0u);
  // The four bytes sent above are already queued, so nothing waits here, yet the lock is released:
  // the socket's mode decides, not whether data is there.
  EXPECT_TRUE(released([&] { EXPECT_EQ(ws2(16, {s, buf, 16, 0}), 4u); }));
  // Leaves another datagram queued so that the select below finds the socket ready instead of
  // using up its timeout.
  EXPECT_TRUE(released([&] { EXPECT_EQ(ws2(20, {s, buf, 4, 0, addr, 16}), 4u); }));
  std::uint32_t second = scratch_alloc(8);
  guest_write32(second, 1);
  // The same set as before, which still holds the socket; only the timeout differs, and a non-zero
  // one is enough to release the lock.
  EXPECT_TRUE(released([&] { EXPECT_EQ(ws2(18, {0, set, 0, 0, second}), 1u); }));
  // Name resolution has no socket whose mode could be asked, and it releases the lock even for
  // localhost.
  EXPECT_TRUE(released([&] { EXPECT_NE(ws2(52, {guest_text("localhost")}), 0u); }));
  EXPECT_EQ(ws2(3, {s}), 0u);
}

}  // namespace
