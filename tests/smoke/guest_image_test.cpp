// mingw-w64 builds tiny i386 guest images from C and assembly without the C
// runtime: checked with objdump, the way the host will meet them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ziz_testing/child.hpp"

namespace ziz::smoke {
namespace {

const std::string kObjdump = ZIZ_MINGW_OBJDUMP;

class GuestImageSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kObjdump.empty()) GTEST_SKIP() << "i686-w64-mingw32-objdump is not installed (binutils-mingw-w64-i686)";
  }

  // objdump's report on an image; fails the test when objdump does.
  static std::string dump(const char* what, const std::string& image) {
    testing::ChildResult r = testing::run_program({kObjdump, what, image});
    EXPECT_EQ(r.exit_code, 0) << kObjdump << " " << what << " " << image << ": " << r.err;
    return r.out;
  }
};

// The hexadecimal value of a header field of `objdump -p`.
std::uint64_t header_field(const std::string& headers, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(headers, m, std::regex("\n" + name + "\\s+([0-9a-fA-F]+)"))) {
    ADD_FAILURE() << "no " << name << " in the headers";
    return 0;
  }
  return std::stoull(m[1].str(), nullptr, 16);
}

// Address of a symbol's first instruction in `objdump -d`, 0 when absent.
std::uint64_t symbol_address(const std::string& disassembly, const std::string& symbol) {
  std::smatch m;
  if (!std::regex_search(disassembly, m, std::regex("\n([0-9a-f]+) <" + symbol + ">:"))) return 0;
  return std::stoull(m[1].str(), nullptr, 16);
}

// Imported functions by DLL, as `objdump -p` lists them.
std::map<std::string, std::vector<std::string>> imports(const std::string& headers) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(headers);
  std::string line, dll;
  const std::regex dll_line("^\\s*DLL Name: (\\S+)");
  const std::regex member_line("^\\s+[0-9a-f]+\\s+[0-9]+\\s+(\\S+)$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, dll_line)) {
      dll = m[1].str();
      out[dll];
    } else if (line.find_first_not_of(" \t") == std::string::npos) {
      dll.clear();
    } else if (!dll.empty() && std::regex_search(line, m, member_line)) {
      out[dll].push_back(m[1].str());
    }
  }
  return out;
}

// Whether data directory entry `index` (hex digit) is empty.
bool directory_empty(const std::string& headers, char index) {
  std::smatch m;
  std::string pattern = std::string("\nEntry ") + index + " ([0-9a-f]+) ([0-9a-f]+) ";
  if (!std::regex_search(headers, m, std::regex(pattern))) {
    ADD_FAILURE() << "no data directory entry " << index;
    return false;
  }
  return std::stoull(m[1].str(), nullptr, 16) == 0 && std::stoull(m[2].str(), nullptr, 16) == 0;
}

TEST_F(GuestImageSmoke, ExecutableIsPe32ForI386StartingAtStart) {
  std::string headers = dump("-p", ZIZ_GUEST_EXE);
  EXPECT_NE(headers.find("file format pei-i386"), std::string::npos) << headers;
  EXPECT_NE(headers.find("(PE32)"), std::string::npos);
  EXPECT_EQ(headers.find("\tDLL\n"), std::string::npos);
  std::string code = dump("-d", ZIZ_GUEST_EXE);
  std::uint64_t start = symbol_address(code, "_start");
  ASSERT_NE(start, 0u) << "no _start in the image";
  EXPECT_EQ(header_field(headers, "ImageBase") + header_field(headers, "AddressOfEntryPoint"), start);
  // Both halves made it in: the assembly entry calls the C function.
  EXPECT_NE(symbol_address(code, "_exit_with_larger"), 0u);
}

TEST_F(GuestImageSmoke, ExecutableImportsOnlyWhatItWasGiven) {
  auto table = imports(dump("-p", ZIZ_GUEST_EXE));
  std::map<std::string, std::vector<std::string>> want = {{"KERNEL32.dll", {"ExitProcess"}}};
  EXPECT_EQ(table, want);
}

TEST_F(GuestImageSmoke, ImagesHaveNoTlsAndPlainI386Code) {
  for (const char* image : {ZIZ_GUEST_EXE, ZIZ_GUEST_DLL}) {
    std::string headers = dump("-p", image);
    EXPECT_TRUE(directory_empty(headers, '9')) << image << " has a TLS directory";
    EXPECT_EQ(dump("-h", image).find(".tls"), std::string::npos) << image << " has a .tls section";
    std::string code = dump("-d", image);
    EXPECT_FALSE(std::regex_search(code, std::regex("\tcmov"))) << image << " uses CMOV";
  }
}

TEST_F(GuestImageSmoke, DllExportsItsFunctionAndStartsAtDllMain) {
  std::string headers = dump("-p", ZIZ_GUEST_DLL);
  EXPECT_NE(headers.find("file format pei-i386"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\tDLL\n"), std::string::npos) << "not marked as a DLL";
  EXPECT_TRUE(std::regex_search(headers, std::regex("\\]\\s+twice\n"))) << "twice is not exported";
  EXPECT_TRUE(imports(headers).empty());
  std::uint64_t entry = symbol_address(dump("-d", ZIZ_GUEST_DLL), "_DllMain@12");
  ASSERT_NE(entry, 0u) << "no DllMain in the image";
  EXPECT_EQ(header_field(headers, "ImageBase") + header_field(headers, "AddressOfEntryPoint"), entry);
}

}  // namespace
}  // namespace ziz::smoke
