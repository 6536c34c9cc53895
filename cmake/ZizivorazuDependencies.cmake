# Every external library the project uses, found once for all subsystems.
find_package(Threads REQUIRED)
find_package(SDL3 CONFIG REQUIRED COMPONENTS SDL3)
find_package(SDL3_image CONFIG REQUIRED)
find_package(zydis 4.0 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Freetype REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libswscale libswresample libavutil)
# Tests only: asking a private X server whether a window manager runs.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(MINGW32_CC i686-w64-mingw32-gcc)
find_program(MINGW32_OBJDUMP i686-w64-mingw32-objdump)
find_program(MINGW32_DLLTOOL i686-w64-mingw32-dlltool)
find_program(MINGW32_OBJCOPY i686-w64-mingw32-objcopy)
find_program(XVFB_PROGRAM Xvfb)
