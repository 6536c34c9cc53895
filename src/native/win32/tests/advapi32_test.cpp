// The registry rows and registry.txt: keys as prefixes of value paths,
// sizes, case rules, refusals, the file's lines and a failed save. Each case
// runs in a child so that the save directory and the loaded list start
// afresh.
#include "tarn/native/advapi32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "guest_world.hpp"
#include "host_rows.hpp"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/save_dir.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/log_capture.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

using namespace ziz::host;
using namespace tarn::native;
namespace zt = ziz::testing;
namespace fs = std::filesystem;

constexpr std::uint32_t kCurrentUser = 0x80000001, kLocalMachine = 0x80000002;
constexpr std::uint32_t kMoreData = 234, kNoMoreItems = 259;

// Next free guest address for put(). It only moves forward, so earlier strings and cells stay
// valid for the rest of the case.
std::uint32_t g_next = kScratch + 0x30000;

// Copies host bytes into guest memory and returns their guest address. The cursor advances in
// multiples of 16: 5 bytes take 16, 17 take 32. No NUL is added; str() includes one by passing
// size + 1.
std::uint32_t put(const void* bytes, std::uint32_t n) {
  std::uint32_t at = g_next;
  std::memcpy(guest_host_ptr(at), bytes, n);
  g_next += (n + 15) & ~15u;
  return at;
}
std::uint32_t str(const std::string& s) { return put(s.c_str(), static_cast<std::uint32_t>(s.size() + 1)); }
// A four-byte guest variable for the rows' out and in/out parameters. A non-zero start value lets
// a case tell whether the row wrote to it.
std::uint32_t cell(std::uint32_t value = 0) { return put(&value, 4); }

std::uint32_t reg(const char* row, std::initializer_list<std::uint32_t> args) {
  return call_row("ADVAPI32.dll", row, args);
}

// Type 4 is REG_DWORD, which is four bytes long. The result is the row's error code, 0 on success.
std::uint32_t set_dword(std::uint32_t key, const char* name, std::uint32_t value) {
  return reg("RegSetValueExA", {key, str(name), 0, 4, cell(value), 4});
}

using ziz::testing::read_file;

// Runs body in a child whose save directory is dir; its gtest failures come
// back through the exit code and its output. The child starts the test
// again, so the body finds the directory through save_dir().
zt::ChildResult in_child(const std::string& dir, void (*body)()) {
  // body is a plain function pointer, so the lambdas passed here cannot capture anything. Memory
  // must be up before body runs, because str() and cell() write to it at once.
  zt::ChildResult r = zt::run_child(
      [&] {
        bring_up_memory();
        host_imports_register_advapi32();
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      {"TARN_SAVE_DIR=" + dir});
  // Child failures do not reach this process's gtest by themselves; the exit code carries them,
  // and the child's output is shown to tell which check failed.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r;
}

// A key has no record of its own: it exists when a stored value's path equals it or continues it
// after a backslash. Creating an empty key therefore has to store a marker value.
TEST(Registry, KeysExistAsPrefixesOfStoredValues) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  in_child(dir, [] {
    const std::string save = save_dir();
    // 0xDEAD makes the zeroing of the handle on a failed open visible below.
    std::uint32_t hkey = cell(0xDEAD), disposition = cell();
    std::uint32_t path = str("Software\\X");
    EXPECT_EQ(reg("RegOpenKeyExA", {kLocalMachine, path, 0, 0, hkey}), 2u) << "empty store";
    EXPECT_EQ(guest_read32(hkey), 0u);
    EXPECT_EQ(reg("RegCreateKeyExA", {kLocalMachine, path, 0, 0, 0, 0, 0, hkey, disposition}), 0u);
    EXPECT_EQ(guest_read32(disposition), 1u) << "created";
    // The first handle is the base itself, so the failed open before it used up no slot.
    EXPECT_EQ(guest_read32(hkey), kRegKeyHandleBase);
    std::string file = read_file(save + "/registry.txt");
    // The marker's line: value name byte 0x01, type 3 (binary), no data. The leading newline in
    // the pattern proves that the entry starts its own line.
    EXPECT_NE(file.find("\nHKEY_LOCAL_MACHINE\\Software\\X|\x01|3|\n"), std::string::npos) << file;
    // Slash direction, leading and trailing separators and case are all normalised before the
    // lookup, so this spelling reaches the same key.
    EXPECT_EQ(reg("RegCreateKeyExA", {kLocalMachine, str("/software\\x\\"), 0, 0, 0, 0, 0, hkey, disposition}), 0u);
    EXPECT_EQ(guest_read32(disposition), 2u) << "opened existing, spelled in other case";
    EXPECT_EQ(read_file(save + "/registry.txt"), file) << "nothing new written";
    EXPECT_EQ(reg("RegOpenKeyA", {kLocalMachine, str("SOFTWARE\\X"), hkey}), 0u);
    EXPECT_EQ(reg("RegOpenKeyA", {kLocalMachine, str("Software\\Xy"), hkey}), 2u) << "a prefix must end at '\\'";

    struct Handle {
      const char* name;
      std::uint32_t handle, result;
    } handles[] = {
        {"predefined 0x80000004 names no key", 0x80000004, 5},
        {"an open-key handle never handed out", kRegKeyHandleBase + 40, 5},
        {"a plain number", 7, 5},
    };
    // Both rows must refuse a bad handle with 5, access denied, before they look at the path or
    // value name.
    for (const Handle& h : handles) {
      EXPECT_EQ(reg("RegOpenKeyA", {h.handle, str("Software"), hkey}), h.result) << h.name;
      EXPECT_EQ(reg("RegQueryValueExA", {h.handle, 0, 0, 0, 0, 0}), h.result) << h.name;
    }

    // "A" and "a" are one key, so the three paths give Software two subkeys. Enumeration below
    // reports the spelling stored first.
    for (const char* p : {"Software\\A\\x", "Software\\B\\y", "Software\\a\\z"}) {
      ASSERT_EQ(reg("RegCreateKeyA", {kCurrentUser, str(p), hkey}), 0u) << p;
      EXPECT_EQ(set_dword(guest_read32(hkey), "v", 1), 0u);
    }
    ASSERT_EQ(reg("RegOpenKeyA", {kCurrentUser, str("Software"), hkey}), 0u);
    std::uint32_t software = guest_read32(hkey);
    // Eight dots without a NUL: the string comparison succeeds only if the row writes its own
    // terminator.
    std::uint32_t name = put("........", 8), length = cell();
    const char* expected[] = {"A", "B"};
    for (std::uint32_t i = 0; i < 2; ++i) {
      // The length is in/out: buffer size going in, characters without the NUL coming back. It
      // must be reset before each call, or the 1 left by "A" would be too small for "B".
      guest_write32(length, 8);
      EXPECT_EQ(reg("RegEnumKeyExA", {software, i, name, length, 0, 0, 0, 0}), 0u) << i;
      EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(name)), expected[i]);
      EXPECT_EQ(guest_read32(length), 1u);
    }
    EXPECT_EQ(reg("RegEnumKeyExA", {software, 2, name, length, 0, 0, 0, 0}), kNoMoreItems);
    guest_write32(length, 1);
    EXPECT_EQ(reg("RegEnumKeyExA", {software, 0, name, length, 0, 0, 0, 0}), kMoreData) << "no room for the NUL";
    EXPECT_EQ(reg("RegCloseKey", {software}), 0u);
    EXPECT_EQ(reg("RegEnumKeyExA", {software, 0, name, length, 0, 0, 0, 0}), 5u) << "closed";
  });
}

// Covers the 512-byte data limit, the size protocol of queries and enumeration, and the characters
// that names may not contain. Value names are case-sensitive, although key paths are not.
TEST(Registry, ValuesKeepTheirSizeNameCaseAndStorableBytes) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  in_child(dir, [] {
    std::uint32_t hkey = cell();
    ASSERT_EQ(reg("RegCreateKeyA", {kCurrentUser, str("Software\\T"), hkey}), 0u);
    std::uint32_t key = guest_read32(hkey);
    std::string big(513, 'b');
    // str() places 513 letters plus a NUL, but the first write passes 512 as its size, exactly the
    // limit. One byte more is refused whole, not cut.
    std::uint32_t blob = str(big);
    EXPECT_EQ(reg("RegSetValueExA", {key, str("blob"), 0, 3, blob, 512}), 0u);
    EXPECT_EQ(reg("RegSetValueExA", {key, str("blob"), 0, 3, str(std::string(513, 'c')), 513}), 5u);
    const RegValue* v = advapi32_store_find("HKEY_CURRENT_USER\\Software\\T", "blob");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->len, 512u);
    EXPECT_EQ(v->data[511], 'b') << "the refused write left the old value";

    ASSERT_EQ(set_dword(key, "width", 1280), 0u);
    // Two bytes of room for a four-byte value. The failed query leaves the needed size, 4, in
    // length, so the second call can succeed with the same arguments.
    std::uint32_t type = cell(), data = cell(0xAAAAAAAA), length = cell(2);
    EXPECT_EQ(reg("RegQueryValueExA", {key, str("width"), 0, type, data, length}), kMoreData);
    EXPECT_EQ(guest_read32(length), 4u);
    EXPECT_EQ(guest_read32(data), 0xAAAAAAAAu) << "nothing copied";
    EXPECT_EQ(reg("RegQueryValueExA", {key, str("width"), 0, type, data, length}), 0u);
    EXPECT_EQ(guest_read32(data), 1280u);
    EXPECT_EQ(guest_read32(type), 4u);
    EXPECT_EQ(reg("RegQueryValueExA", {key, str("Width"), 0, type, data, length}), 2u) << "names are case-sensitive";

    // An empty key field selects the value-name check; otherwise the key path is checked. The text
    // file escapes nothing, so a bar or line break stored in either would change how the line
    // splits on reading.
    struct Refused {
      const char* name;
      std::string key, value;
    } refused[] = {
        {"line feed in a value name", "", "a\nb"},
        {"carriage return in a value name", "", "a\rb"},
        {"bar in a value name", "", "a|b"},
        {"control byte in a value name", "", "a\x02"},
        {"bar in a key path", "Bad|Key", "v"},
        {"tab in a key path", "Bad\tKey", "v"},
    };
    for (const Refused& r : refused) {
      if (r.key.empty()) {
        EXPECT_EQ(reg("RegSetValueExA", {key, str(r.value), 0, 4, cell(1), 4}), 5u) << r.name;
        // The host-side setter must apply the same rule as the guest row; it signals refusal with
        // 0 rather than an error code.
        EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\Software\\T", r.value.c_str(), "x"), 0) << r.name;
      } else {
        EXPECT_EQ(reg("RegCreateKeyA", {kCurrentUser, str(r.key), hkey}), 5u) << r.name;
        EXPECT_EQ(advapi32_host_set_string(("HKEY_CURRENT_USER\\" + r.key).c_str(), "v", "x"), 0) << r.name;
      }
    }

    // The default value through RegQueryValueA, and enumeration without the marker.
    ASSERT_EQ(reg("RegSetValueExA", {key, 0, 0, 1, str("dflt"), 5}), 0u);
    // "dflt" and its NUL need 5 of these 16 bytes. The lookup of a missing key further down sets
    // the length to 0.
    guest_write32(length, 16);
    std::uint32_t text = put("................", 16);
    EXPECT_EQ(reg("RegQueryValueA", {kCurrentUser, str("Software\\T"), text, length}), 0u);
    EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(text)), "dflt");
    EXPECT_EQ(reg("RegQueryValueA", {kCurrentUser, str("Software\\None"), text, length}), 2u);
    EXPECT_EQ(guest_read32(length), 0u);
    // Values come back in the order they were first stored, and the unnamed default value has an
    // empty name. The key's marker takes no index, so index 3 is already past the end.
    const char* names[] = {"blob", "width", ""};
    std::uint32_t name = put("................", 16), name_length = cell();
    for (std::uint32_t i = 0; i < 3; ++i) {
      guest_write32(name_length, 16);
      // The data pointer is null in this loop, so only names and sizes are asked for; 600 leaves
      // room for the 512-byte blob.
      guest_write32(length, 600);
      EXPECT_EQ(reg("RegEnumValueA", {key, i, name, name_length, 0, type, 0, length}), 0u) << i;
      EXPECT_STREQ(static_cast<const char*>(guest_host_ptr(name)), names[i]);
    }
    EXPECT_EQ(reg("RegEnumValueA", {key, 3, name, name_length, 0, type, 0, length}), kNoMoreItems);
    guest_write32(name_length, 16);
    // Three bytes are too few for the DWORD "width". Unlike RegQueryValueExA, enumeration does not
    // report the needed size here, so a caller cannot simply retry with the returned length.
    guest_write32(length, 3);
    EXPECT_EQ(reg("RegEnumValueA", {key, 1, name, name_length, 0, type, data, length}), kMoreData);
    EXPECT_EQ(guest_read32(length), 3u) << "dataLength unchanged";
    EXPECT_EQ(guest_read32(type), 4u) << "type already written";
  });
}

// The file is in place before the child starts, so the child loads it as an earlier run's
// registry. Once the child has exited, the rewritten file is checked too.
TEST(Registry, FileLinesReadBackAndMalformedOnesAreSkipped) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  {
    // Binary mode keeps the CR LF of the first value line as written, which tests that the reader
    // strips both.
    std::ofstream f(dir + "/registry.txt", std::ios::binary);
    f << "# a comment\n\n"
         "HKEY_CURRENT_USER\\S|odd|3|0102a\r\n"
         "HKEY_CURRENT_USER\\S|two bars only|4\n"
         "HKEY_CURRENT_USER\\S|nothex|3|zz4g\n"
         "HKEY_CURRENT_USER\\S|first|1|6f6e65\n"
         "hkey_current_user\\s|first|1|74776f\n";
  }
  in_child(dir, [] {
    char buffer[16];
    // 6f6e65 is "one" and 74776f is "two". The paths of the two lines differ only in case, so they
    // name the same value.
    EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\S", "first", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "one") << "the first of two equal lines wins";
    // "one" needs four bytes with its NUL, one more than the three offered.
    EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\S", "first", buffer, 3), 0) << "too long for the buffer";
    EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\S", "odd", buffer, sizeof buffer), 0) << "not a string";
    const RegValue* odd = advapi32_store_find("HKEY_CURRENT_USER\\S", "odd");
    ASSERT_NE(odd, nullptr);
    ASSERT_EQ(odd->len, 2u) << "the last lone digit is dropped";
    EXPECT_EQ(odd->data[1], 0x02);
    EXPECT_EQ(advapi32_store_find("HKEY_CURRENT_USER\\S", "two bars only"), nullptr);
    const RegValue* nothex = advapi32_store_find("HKEY_CURRENT_USER\\S", "nothex");
    ASSERT_NE(nothex, nullptr);
    // "zz4g" splits into "zz", which reads as 0, and "4g", which reads as 4.
    EXPECT_EQ(nothex->data[0], 0u);
    EXPECT_EQ(nothex->data[1], 4u) << "a pair reads as its leading hexadecimal digit";

    // A string must leave room for a NUL within the 512 bytes: 511 characters pass and 512 do not.
    EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\S", "big", std::string(512, 'x').c_str()), 0);
    EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\S", "ok", std::string(511, 'x').c_str()), 1);
    EXPECT_EQ(advapi32_host_get_string(nullptr, "ok", buffer, sizeof buffer), 0);
    std::uint32_t hkey = cell();
    ASSERT_EQ(reg("RegCreateKeyA", {kCurrentUser, str("Software\\Display"), hkey}), 0u);
    EXPECT_EQ(set_dword(guest_read32(hkey), "Width", 1280), 0u);
  });
  std::string file = read_file(dir + "/registry.txt");
  // rfind with position 0 can match only at the start, so this is a prefix test. The odd value
  // comes back as 0102, without its stray digit.
  EXPECT_EQ(file.rfind("# tarnnative registry. One value per line:\n"
                       "#   <path>|<value name>|<type>|<hex bytes>\n"
                       "# Delete this file to reset the game's stored settings.\n"
                       "HKEY_CURRENT_USER\\S|odd|3|0102\n",
                       0),
            0u)
      << file;
  // 1280 is 0x500, stored little-endian as 00 05 00 00. The marker made by RegCreateKeyA stays in
  // the file beside the real value.
  EXPECT_NE(file.find("\nHKEY_CURRENT_USER\\Software\\Display|Width|4|00050000\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nHKEY_CURRENT_USER\\Software\\Display|\x01|3|\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("two bars only"), std::string::npos) << file;
  EXPECT_FALSE(fs::exists(dir + "/registry.txt.tmp"));
}

// A setter reports whether the value was accepted, not whether it reached the disk. The value
// stays pending in memory, and a later save can still write it.
TEST(Registry, AFailedSaveKeepsValuesInMemoryAndSaysSo) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  // A directory where the temporary file goes makes every save fail, even as root.
  fs::create_directory(dir + "/registry.txt.tmp");
  zt::ChildResult r = in_child(dir, [] {
    const std::string save = save_dir();
    EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\K", "a", "kept"), 1);
    char buffer[8];
    EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\K", "a", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(advapi32_store_save(), 0) << "still dirty";
    EXPECT_FALSE(fs::exists(save + "/registry.txt"));
    // Removes the obstacle, so the save that advapi32_report() makes can succeed.
    fs::remove(save + "/registry.txt.tmp");
    zt::CaptureLog log;
    advapi32_report();
    // The host-side set counts as a write, but the host-side get above does not count as a read.
    EXPECT_NE(log.all().find("  advapi32: 0 read(s) (0 found nothing), 1 write(s); 1 value(s) now stored in " + save +
                             "/registry.txt"),
              std::string::npos)
        << log.all();
  });
  EXPECT_NE(r.err.find("advapi32: cannot write \"" + dir +
                       "/registry.txt\" -- everything the game put in the registry this run is LOST at exit.\n"),
            std::string::npos)
      << r.err;
  // 6b657074 is "kept": a string set from the host is stored without its NUL.
  EXPECT_NE(read_file(dir + "/registry.txt").find("HKEY_CURRENT_USER\\K|a|1|6b657074\n"), std::string::npos)
      << "the report's save wrote what the failed one could not";
}

// The inner scope ends the first log capture before the second begins. The untouched message has
// to be checked first, because the calls after it count as use.
TEST(Registry, ReportCountsReadsWritesAndLeakedHandles) {
  const ziz::testing::TempDir scratch;
  const std::string dir = scratch.string();
  in_child(dir, [] {
    {
      zt::CaptureLog log;
      advapi32_report();
      EXPECT_NE(log.all().find("  advapi32: the registry was never touched.\n"), std::string::npos) << log.all();
    }
    std::uint32_t hkey = cell();
    // Each create returns a new handle, even for the same key, so 33 calls end at base + 32. None
    // is closed, which gives the leak count below.
    for (int i = 0; i < 33; ++i) ASSERT_EQ(reg("RegCreateKeyA", {kCurrentUser, str("Software\\L"), hkey}), 0u);
    EXPECT_EQ(guest_read32(hkey), kRegKeyHandleBase + 32) << "the table doubled";
    reg("RegQueryValueExA", {guest_read32(hkey), str("none"), 0, 0, 0, 0});
    zt::CaptureLog log;
    advapi32_report();
    // The key's marker counts neither as a write nor as a stored value, so both stay at 0 although
    // the key exists.
    EXPECT_NE(log.all().find("  advapi32: 1 read(s) (1 found nothing), 0 write(s); 0 value(s) now stored in"),
              std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("         33 key handle(s) were never closed -- the guest is leaking them.\n"),
              std::string::npos)
        << log.all();
  });
}

}  // namespace
