/*
 * Checks the executable-memory layer under both of its mechanisms: a single mapping that is
 * writable or executable in turn, and two views of one memfd. The mechanism is process-wide state,
 * so the parameterised suite pins it before each test and goes back to the default choice
 * afterwards. A region is created with its write window open, filled through the write view,
 * published, called through the exec view and destroyed. Checks that lower resource limits or end
 * in a signal run in a child process, which keeps the test process intact.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "code_test_support.h"
#include "vexmill_internal/code.h"
#include "ziz_testing/child.hpp"

namespace {

using code_test::call;
using code_test::emit_return;
using code_test::fd_count;
using code_test::protection_of;

const std::string kMprotect = "mprotect";
const std::string kDual = "dual-mapped memfd";

// An unmapped address counts as neither, because protection_of answers "" for it; the length test
// also keeps p[1] and p[2] in range.
bool writable_and_executable(const void* addr) {
  std::string p = protection_of(addr);
  return p.size() >= 3 && p[1] == 'w' && p[2] == 'x';
}

class CodeRegionTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a mechanism
    // other than the one it is named after.
    ASSERT_EQ(jc_code_select_mechanism(GetParam().c_str()), 1);
    ASSERT_EQ(jc_code_mechanism(), GetParam());
  }
  void TearDown() override { jc_code_select_mechanism(nullptr); }
};

TEST_P(CodeRegionTest, EmittedFunctionRunsAndIsRewrittenThroughTheWriteWindow) {
  JcCodeRegion r;
  char err[256] = "";
  ASSERT_EQ(jc_code_region_create(1, &r, err, sizeof err), JC_CODE_OK) << err;
  // One byte is rounded up to a whole page, 4096 bytes on a host with 4 KiB pages.
  EXPECT_EQ(r.length, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(r.write_open, 1u);
  // The same address serves both uses under mprotect; the memfd has to give two different ones.
  EXPECT_EQ(r.write == r.exec, GetParam() == kMprotect);

  size_t n = emit_return(r.write, r.length, 42);
  ASSERT_GT(n, 0u);
  // Publishing must come before the call: under mprotect the page cannot be executed while its
  // window is open, as the death test below shows.
  ASSERT_EQ(jc_code_publish(&r, n), JC_CODE_OK);
  EXPECT_EQ(r.write_open, 0u);
  EXPECT_EQ(call(r.exec), 42);
  EXPECT_NE(protection_of(r.exec).find('x'), std::string::npos);

  ASSERT_EQ(jc_code_begin_write(&r), JC_CODE_OK);
  EXPECT_EQ(protection_of(r.write)[1], 'w');
  // Offsets mean the same in both views, so what is written at write + 64 is called at exec + 64.
  n = emit_return(r.write + 64, r.length - 64, 7);
  ASSERT_EQ(jc_code_publish_range(&r, 64, n), JC_CODE_OK);
  EXPECT_EQ(call(r.exec + 64), 7);
  EXPECT_FALSE(writable_and_executable(r.write));
  EXPECT_FALSE(writable_and_executable(r.exec));

  // Kept aside because destroy clears the record, and the old address is needed to see that the
  // mapping is gone.
  uint8_t* exec = r.exec;
  jc_code_region_destroy(&r);
  EXPECT_EQ(r.write, nullptr);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(protection_of(exec), "");
}

TEST_P(CodeRegionTest, PublishingPastTheEndIsRefusedAndLeavesTheWindowOpen) {
  JcCodeRegion r;
  ASSERT_EQ(jc_code_region_create(100, &r, nullptr, 0), JC_CODE_OK);
  std::string before = protection_of(r.write);
  // With a 4096-byte region these cover one byte starting at 4096, an empty range starting at
  // 4097, and 4096 bytes starting at 1, which would end at 4097.
  EXPECT_EQ(jc_code_publish_range(&r, r.length, 1), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_publish_range(&r, r.length + 1, 0), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_publish_range(&r, 1, r.length), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_publish(&r, r.length + 1), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(r.write_open, 1u);
  EXPECT_EQ(protection_of(r.write), before);
  // An open window answers at once.
  EXPECT_EQ(jc_code_begin_write(&r), JC_CODE_OK);
  // The length itself is the last legal offset, and only an empty range fits there.
  EXPECT_EQ(jc_code_publish_range(&r, r.length, 0), JC_CODE_OK);
  jc_code_region_destroy(&r);
}

TEST_P(CodeRegionTest, NoDescriptorOutlivesARegionOrTheProbe) {
  int before = fd_count();
  JcCodeRegion r;
  ASSERT_EQ(jc_code_region_create(1 << 20, &r, nullptr, 0), JC_CODE_OK);
  // A mapping keeps the memfd's memory alive after its descriptor is closed, so the count is back
  // to its old value while the region still exists.
  EXPECT_EQ(fd_count(), before);
  jc_code_region_destroy(&r);
  // Pinning, resetting and querying again must leave the count unchanged too, so a trial made on
  // the way has to close what it opened.
  EXPECT_EQ(jc_code_select_mechanism(GetParam().c_str()), 1);
  jc_code_select_mechanism(nullptr);
  jc_code_mechanism();
  EXPECT_EQ(fd_count(), before);
}

// The suffixes are spelled out because gtest allows only letters, digits and underscores in them,
// and "dual-mapped memfd" has a space and a hyphen.
INSTANTIATE_TEST_SUITE_P(Mechanisms, CodeRegionTest, ::testing::Values(kMprotect, kDual),
                         [](const auto& p) { return p.param == kMprotect ? "mprotect" : "memfd"; });

TEST(CodeMemory, MechanismChoice) {
  jc_code_select_mechanism(nullptr);
  EXPECT_EQ(jc_code_mechanism(), kDual);  // preferred wherever it works
  ASSERT_EQ(jc_code_select_mechanism("mprotect"), 1);
  // A refused name must leave the earlier pin in place; the mprotect check after the loop proves
  // it.
  for (const char* name : {"MAP_JIT", "VirtualProtect", "none (no executable memory on this host)", ""})
    EXPECT_EQ(jc_code_select_mechanism(name), 0) << name;
  EXPECT_EQ(jc_code_mechanism(), kMprotect);
  EXPECT_EQ(jc_code_select_mechanism(nullptr), 1);
  EXPECT_EQ(jc_code_mechanism(), kDual);
}

TEST(CodeMemory, StatusNames) {
  const char* names[] = {"ok", "bad-argument", "no-memory", "no-execute-permission", "not-writable", "unknown"};
  // The index doubles as the status value, so the order of names has to follow the codes; 5 is the
  // first value past the named ones.
  for (unsigned i = 0; i < 6; i++) EXPECT_STREQ(jc_code_status_name(i), names[i]);
  EXPECT_STREQ(jc_code_status_name(~0u), "unknown");
}

TEST(CodeMemory, BadRequestsAreRefusedWithAReason) {
  char err[128];
  JcCodeRegion r;
  EXPECT_EQ(jc_code_region_create(16, nullptr, err, sizeof err), JC_CODE_BAD_ARGUMENT);
  EXPECT_STREQ(err, "a code region needs a destination and a non-zero size");
  EXPECT_EQ(jc_code_region_create(0, &r, err, sizeof err), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_region_create(SIZE_MAX, &r, err, sizeof err), JC_CODE_BAD_ARGUMENT);
  // The number is 2^64 - 1; rounding it up to a page boundary would wrap around to 0.
  EXPECT_STREQ(err, "size 18446744073709551615 overflows when rounded to pages");
  // A sentinel: with a length of 0 not even the terminating NUL may be stored.
  err[0] = 'x';
  EXPECT_EQ(jc_code_region_create(0, &r, err, 0), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(err[0], 'x');

  JcCodeRegion empty{};
  EXPECT_EQ(jc_code_begin_write(&empty), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_begin_write(nullptr), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_publish(&empty, 0), JC_CODE_BAD_ARGUMENT);
  EXPECT_EQ(jc_code_publish_range(nullptr, 0, 0), JC_CODE_BAD_ARGUMENT);
  // Destroy takes both a zeroed record and null, so cleanup may run for a region that was never
  // created.
  jc_code_region_destroy(&empty);
  jc_code_region_destroy(nullptr);
}

// The statement runs in a child. Exit code 3 would mean the region could not be made and 0 that
// the unpublished code ran; both fail the test, since only death by SIGSEGV matches.
TEST(CodeMemoryDeathTest, UnpublishedCodeCannotRunUnderMprotect) {
  EXPECT_EXIT(
      {
        jc_code_select_mechanism("mprotect");
        JcCodeRegion r;
        if (jc_code_region_create(1, &r, nullptr, 0) != JC_CODE_OK) std::_Exit(3);
        emit_return(r.write, r.length, 42);
        call(r.exec);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// Every failure of the memfd path closes its descriptor.
struct FailureCase {
  size_t size;
  int status;
  // Compared as a prefix; the text after the bracket is left open.
  const char* reason_start;
};

TEST(CodeMemory, MemfdFailuresLeakNoDescriptor) {
  ASSERT_EQ(jc_code_select_mechanism("dual-mapped memfd"), 1);
  // 2^63 does not fit a signed 64-bit file length, so sizing the memfd fails. 2^62 fits as a
  // length but exceeds the address space, so the failure moves on to the first mapping.
  const FailureCase cases[] = {
      {size_t{1} << 63, JC_CODE_NO_MEMORY, "memfd_create/ftruncate for 9223372036854775808 bytes failed ("},
      {size_t{1} << 62, JC_CODE_NO_MEMORY, "writable mapping of the code memfd failed ("},
  };
  for (const FailureCase& c : cases) {
    int before = fd_count();
    JcCodeRegion r;
    char err[256] = "";
    EXPECT_EQ(jc_code_region_create(c.size, &r, err, sizeof err), c.status) << err;
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(std::string(err).rfind(c.reason_start, 0), 0u) << err;
    EXPECT_EQ(r.write, nullptr);
    EXPECT_EQ(fd_count(), before) << c.reason_start;
  }
  jc_code_select_mechanism(nullptr);
}

// The first field of statm is the total size of the address space in pages, the same quantity
// RLIMIT_AS restricts. Answers 0 when it cannot be read.
long mapped_bytes() {
  long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

// Runs one region creation under a lowered limit in a child; 0 when it
// failed with `status` and left no descriptor and no mapping behind.
int create_under_limit(int resource, rlim_t limit, size_t size, int status, const char* reason_start) {
  if (jc_code_select_mechanism("dual-mapped memfd") != 1) return 10;
  // Both baselines follow the mechanism choice, so whatever that sets up is not counted as a leak.
  int before = fd_count();
  long mapped = mapped_bytes();
  rlimit old;
  getrlimit(resource, &old);
  rlimit lowered = old;
  // Only the soft limit drops; the hard limit stays, which lets the process raise it again without
  // privilege.
  lowered.rlim_cur = limit;
  if (setrlimit(resource, &lowered) != 0) return 11;
  JcCodeRegion r;
  char err[256] = "";
  int got = jc_code_region_create(size, &r, err, sizeof err);
  // Restored before measuring, because mapped_bytes and fd_count each need to open a descriptor
  // themselves.
  setrlimit(resource, &old);
  long mapped_after = mapped_bytes();
  std::fprintf(stderr, "status %d: %s (mapped %ld -> %ld)\n", got, err, mapped, mapped_after);
  // Each check has its own code, so the child's exit code tells which one failed.
  if (got != status) return 12;
  if (std::string(err).rfind(reason_start, 0) != 0) return 13;
  if (fd_count() != before) return 14;
  if (mapped_after != mapped) return 15;
  return 0;
}

// A descriptor limit at the lowest free number leaves no room for another.
rlim_t lowest_free_descriptor() {
  // dup picks the lowest free number. With 0, 1 and 2 open that is 3, and a limit of 3 permits
  // only numbers below it, all of which are taken.
  int fd = dup(0);
  close(fd);
  return static_cast<rlim_t>(fd);
}

TEST(CodeMemory, MemfdFailuresUnderLimitsLeakNothing) {
  auto no_descriptor = ziz::testing::run_child([] {
    return create_under_limit(RLIMIT_NOFILE, lowest_free_descriptor(), 4096, JC_CODE_NO_MEMORY,
                              "memfd_create/ftruncate for 4096 bytes failed (");
  });
  EXPECT_EQ(no_descriptor.exit_code, 0) << no_descriptor.err;

  // Room for the writable view but not for the executable one.
  constexpr size_t kSize = 64 << 20;
  auto no_exec_view = ziz::testing::run_child([] {
    // The limit allows 96 MiB on top of what is mapped: the first 64 MiB view fits, and the 32 MiB
    // left cannot hold the second.
    return create_under_limit(RLIMIT_AS, static_cast<rlim_t>(mapped_bytes()) + kSize + kSize / 2, kSize,
                              JC_CODE_NO_EXECUTE, "executable mapping of the code memfd failed (");
  });
  EXPECT_EQ(no_exec_view.exit_code, 0) << no_exec_view.err;
}

TEST(CodeMemory, MprotectMappingFailureIsReported) {
  ASSERT_EQ(jc_code_select_mechanism("mprotect"), 1);
  JcCodeRegion r;
  char err[256] = "";
  EXPECT_EQ(jc_code_region_create(size_t{1} << 62, &r, err, sizeof err), JC_CODE_NO_MEMORY);
  // The number is 2^62, already a multiple of the page size, so rounding leaves it as requested.
  EXPECT_EQ(std::string(err).rfind("mmap of 4611686018427387904 bytes failed (", 0), 0u) << err;
  jc_code_select_mechanism(nullptr);
}

}  // namespace
