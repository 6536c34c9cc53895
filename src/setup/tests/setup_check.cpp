// The installation check and the ZIP preparation by hand:
//
//   setup_check exe PATH              "accepted", or the reason; exit 0 or 1
//   setup_check zip ZIP DESTINATION   "accepted" and the executable's path
#include <cstdio>
#include <cstring>

#include "tarn/setup/install.h"

int main(int argc, char** argv) {
  char exe[4096] = "", error[1024] = "";
  int ok = 0;
  if (argc == 3 && std::strcmp(argv[1], "exe") == 0) {
    ok = tarn::native::install_validate_executable(argv[2], error, sizeof error);
  } else if (argc == 4 && std::strcmp(argv[1], "zip") == 0) {
    ok = tarn::native::install_archive_prepare_to(argv[2], argv[3], exe, sizeof exe, error, sizeof error);
  } else {
    std::fprintf(stderr, "usage: setup_check exe PATH | setup_check zip ZIP DESTINATION\n");
    return 2;
  }
  if (!ok) {
    std::printf("%s\n", error);
    return 1;
  }
  std::printf(*exe ? "accepted %s\n" : "accepted\n", exe);
  return 0;
}
