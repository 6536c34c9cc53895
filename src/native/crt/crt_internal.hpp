// The guest C runtime inside the host: the one list of its rows and the
// helpers the row files share.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vexmill/cpu.h"

// X(export name, kind, body, also in MSVCRT.dll). kind cdecl: the body
// returns EAX and its row pops the return address; kind raw: the body sets
// its own results and pops itself.
#define TARN_CRT_ROWS(X)                                     \
  X("_CIacos", raw, x87_crt_ciacos, 1)                         \
  X("_CIasin", raw, x87_crt_ciasin, 1)                         \
  X("_CIfmod", raw, x87_crt_cifmod, 1)                         \
  X("_CIpow", raw, x87_crt_cipow, 1)                           \
  X("??2@YAPAXI@Z", cdecl, crt_operator_new, 1)                \
  X("??3@YAXPAX@Z", cdecl, crt_free, 1)                        \
  X("??_V@YAXPAX@Z", cdecl, crt_free, 1)                       \
  X("__dllonexit", cdecl, crt_dllonexit, 1)                    \
  X("_beginthreadex", cdecl, crt_beginthreadex, 1)             \
  X("_endthreadex", cdecl, crt_endthreadex, 1)                 \
  X("_errno", cdecl, crt_errno, 1)                             \
  X("_exit", cdecl, crt__exit, 1)                              \
  X("_finite", raw, x87_crt_finite, 1)                         \
  X("_ftol", raw, x87_crt_ftol, 1)                             \
  X("_initterm", cdecl, crt_initterm, 1)                       \
  X("_itoa", cdecl, crt_itoa, 1)                               \
  X("_onexit", cdecl, crt_onexit, 1)                           \
  X("_purecall", cdecl, crt_purecall, 1)                       \
  X("_snprintf", cdecl, crt_snprintf, 1)                       \
  X("_strdup", cdecl, crt_strdup, 1)                           \
  X("_stricmp", cdecl, crt_stricmp, 1)                         \
  X("_strlwr", cdecl, crt_strlwr, 1)                           \
  X("_strnicmp", cdecl, crt_strnicmp, 1)                       \
  X("_strupr", cdecl, crt_strupr, 1)                           \
  X("_vsnprintf", cdecl, crt_vsnprintf, 1)                     \
  X("abort", cdecl, crt_abort, 1)                              \
  X("atan2", raw, crt_atan2, 1)                                \
  X("atof", raw, crt_atof, 1)                                  \
  X("atoi", cdecl, crt_atoi, 1)                                \
  X("calloc", cdecl, crt_calloc, 1)                            \
  X("ceil", raw, x87_crt_ceil, 1)                              \
  X("exit", cdecl, crt_exit, 1)                                \
  X("exp", raw, crt_exp, 1)                                    \
  X("fabs", raw, crt_fabs, 1)                                  \
  X("fclose", cdecl, crt_fclose, 1)                            \
  X("fflush", cdecl, crt_fflush, 1)                            \
  X("fgetc", cdecl, crt_fgetc, 1)                              \
  X("fgets", cdecl, crt_fgets, 1)                              \
  X("floor", raw, x87_crt_floor, 1)                            \
  X("fopen", cdecl, crt_fopen, 1)                              \
  X("fprintf", cdecl, crt_fprintf, 1)                          \
  X("fputc", cdecl, crt_fputc, 1)                              \
  X("fputs", cdecl, crt_fputs, 1)                              \
  X("fread", cdecl, crt_fread, 1)                              \
  X("free", cdecl, crt_free, 1)                                \
  X("fscanf", cdecl, crt_fscanf, 1)                            \
  X("fseek", cdecl, crt_fseek, 1)                              \
  X("ftell", cdecl, crt_ftell, 1)                              \
  X("fwrite", cdecl, crt_fwrite, 1)                            \
  X("getenv", cdecl, crt_getenv, 1)                            \
  X("isalnum", cdecl, crt_isalnum, 1)                          \
  X("isalpha", cdecl, crt_isalpha, 1)                          \
  X("isdigit", cdecl, crt_isdigit, 1)                          \
  X("isspace", cdecl, crt_isspace, 1)                          \
  X("log", raw, crt_log, 1)                                    \
  X("malloc", cdecl, crt_malloc, 1)                            \
  X("memcpy", cdecl, crt_memcpy, 1)                            \
  X("memmove", cdecl, crt_memmove, 1)                          \
  X("memset", cdecl, crt_memset, 1)                            \
  X("pow", raw, crt_pow, 1)                                    \
  X("printf", cdecl, crt_printf, 1)                            \
  X("qsort", cdecl, crt_qsort, 1)                              \
  X("rand", cdecl, crt_rand, 1)                                \
  X("realloc", cdecl, crt_realloc, 1)                          \
  X("setlocale", cdecl, crt_setlocale, 1)                      \
  X("sprintf", cdecl, crt_sprintf, 1)                          \
  X("sqrt", raw, crt_sqrt, 1)                                  \
  X("srand", cdecl, crt_srand, 1)                              \
  X("sscanf", cdecl, crt_sscanf, 1)                            \
  X("strcat", cdecl, crt_strcat, 1)                            \
  X("strchr", cdecl, crt_strchr, 1)                            \
  X("strcmp", cdecl, crt_strcmp, 1)                            \
  X("strcpy", cdecl, crt_strcpy, 1)                            \
  X("strlen", cdecl, crt_strlen, 1)                            \
  X("strncat", cdecl, crt_strncat, 1)                          \
  X("strncmp", cdecl, crt_strncmp, 1)                          \
  X("strncpy", cdecl, crt_strncpy, 1)                          \
  X("strrchr", cdecl, crt_strrchr, 1)                          \
  X("strstr", cdecl, crt_strstr, 1)                            \
  X("strtod", raw, crt_strtod, 1)                              \
  X("strtok", cdecl, crt_strtok, 1)                            \
  X("tolower", cdecl, crt_tolower, 1)                          \
  X("ungetc", cdecl, crt_ungetc, 1)                            \
  X("vfprintf", cdecl, crt_vfprintf, 1)                        \
  X("vprintf", cdecl, crt_vprintf, 1)                          \
  X("vsprintf", cdecl, crt_vsprintf, 1)                        \
  X("__RTDynamicCast", cdecl, crt_rtdynamiccast, 0)            \
  X("__getmainargs", cdecl, crt_getmainargs, 0)                \
  X("__p__commode", cdecl, crt_p_commode, 0)                   \
  X("__p__fmode", cdecl, crt_p_fmode, 0)                       \
  X("__security_error_handler", cdecl, crt_security_error, 0)  \
  X("__set_app_type", cdecl, crt_nothing, 0)                   \
  X("__setusermatherr", cdecl, crt_nothing, 0)                 \
  X("_amsg_exit", cdecl, crt_amsg_exit, 0)                     \
  X("_c_exit", cdecl, crt_nothing, 0)                          \
  X("_callnewh", cdecl, crt_nothing, 0)                        \
  X("_cexit", cdecl, crt_nothing, 0)                           \
  X("_controlfp", cdecl, crt_controlfp, 0)                     \
  X("_ismbblead", cdecl, crt_nothing, 0)                       \
  X("_mkdir", cdecl, crt_mkdir, 0)                             \
  X("_setjmp3", cdecl, imp_MSVCR71__setjmp3, 0)                \
  X("_strcmpi", cdecl, crt_stricmp, 0)                         \
  X("_strnset", cdecl, crt_strnset, 0)                         \
  X("clock", cdecl, crt_clock, 0)                              \
  X("islower", cdecl, crt_islower, 0)                          \
  X("ispunct", cdecl, crt_ispunct, 0)                          \
  X("longjmp", cdecl, imp_MSVCR71_longjmp, 0)                  \
  X("strcspn", cdecl, crt_strcspn, 0)                          \
  X("time", cdecl, crt_time, 0)                                \
  X("toupper", cdecl, crt_toupper, 0)

// A cdecl body must not move the guest's ESP: the import table wraps it in win32::cdecl_row, which
// pops the return address, and a second pop would unbalance the guest's stack. The row's kind is
// pasted into this macro's name, so a kind other than cdecl or raw fails to compile.
#define TARN_CRT_DECL_cdecl(body) std::uint32_t body(VexmCpu* cpu);
// A raw body goes into the import table as it stands, with no wrapper to finish the call. The
// return type is void because its results go into the CPU record, such as a floating value in ST0,
// which EAX could not carry.
#define TARN_CRT_DECL_raw(body) void body(VexmCpu* cpu);
// Takes all four columns because the row list passes them, but uses only the kind and the body.
// The row for atof, which is raw, becomes "void crt_atof(VexmCpu* cpu);", while the one for atoi
// becomes a function returning std::uint32_t.
#define TARN_CRT_DECL(name, kind, body, msvcrt) TARN_CRT_DECL_##kind(body)
// Expands outside any namespace, because the import tables name each body as ::body and the row
// files define them at global scope; inside tarn::native::crt these would declare different
// functions. Some bodies serve several rows, such as crt_free with three, and are declared again
// each time, which C++ allows. A new row also needs a definition of its body and new totals in the
// static_asserts of crt_imports.cpp: the MSVCR71 total in each case, and the MSVCRT total as well
// when its last column is 1.
TARN_CRT_ROWS(TARN_CRT_DECL)
#undef TARN_CRT_DECL

namespace tarn::native::crt {

// Being inline, this constant and the next have one definition shared by all files that include
// the header.
inline constexpr int kFileSlots = 64;
inline constexpr std::uint32_t kConsoleLine = 1024;

// Logs the refusal of a C-runtime feature and stops the run.
[[noreturn]] void crt_unimpl(const char* row, const char* why);

// The host stream a guest FILE* names; stops the run for anything else.
std::FILE* crt_file(std::uint32_t f);
// stdout and stderr collect into the console line instead.
bool crt_console_is(std::FILE* stream);
// Takes an explicit length because formatted text can hold a NUL, for example from "%c" with 0,
// and a terminator would end it early. Check the stream with crt_console_is first, as file_printf
// does; other streams are written with fwrite.
std::uint32_t crt_console_write(const char* text, std::uint32_t n);
void crt_console_flush();

// The guest watch: a hit inside [dst, dst + n) is logged once; then the
// write-watch test after a bulk store.
void crt_guest_watch(const char* row, std::uint32_t dst, std::uint32_t n);
// Sets the address that crt_guest_watch looks for. crt_guest_watch_from_config passes the number
// in the guest_watch setting, or 0 when the setting has no text.
void crt_guest_watch_arm(std::uint32_t addr);
// Call it after the bytes are in place, with the count really stored and not the size of the
// buffer. The printf rows count the terminator, so "abc" gives 4. The qsort moves show the full
// order: crt_guest_watch, then the copy, then this.
void crt_write_watch_dst(std::uint32_t dst, std::uint32_t n);

// Pushes a floating result as ST0.
void x87_crt_push(VexmCpu* cpu, long double value);
// The double argument at ESP + 4 + 4 * word.
double crt_double_arg(const VexmCpu* cpu, int word);

// The formatted text of fmt over the arguments at va, whole, into out; its
// length, or 0xFFFFFFFF when the host formatter failed.
std::uint32_t crt_format_whole(const char* fmt, std::uint32_t va, std::string* out);

}  // namespace tarn::native::crt
