# Shared build helpers: warnings, libraries, tests, SPIR-V and guest images.

set(ZIZ_WARNINGS -Wall -Wextra -Wshadow=local -Wno-missing-field-initializers)
if(ZIZ_WERROR)
  list(APPEND ZIZ_WARNINGS -Werror)
endif()

# ziz_library(NAME [WHOLE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per subsystem. WHOLE makes it an OBJECT library so that
# files which register themselves from static initialisers are never dropped
# by the linker.
function(ziz_library name)
  cmake_parse_arguments(A "WHOLE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  if(A_WHOLE)
    add_library(${name} OBJECT ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${ZIZ_WARNINGS})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# ziz_test(NAME SOURCES ... [LIBS ...] [ENV ...] [LABELS ...] [GPU] [NO_DISCOVER]
#          [RESOURCE_LOCK ...] [PROCESSORS n])
# A GoogleTest executable. Every test runs with SDL kept off real devices and
# with LAN presence off; ENV adds NAME=VALUE pairs. GPU labels the tests gpu
# and keeps Mesa's shader cache in the build tree. RESOURCE_LOCK and
# PROCESSORS keep tests that load the machine from running into each other.
function(ziz_test name)
  cmake_parse_arguments(A "NO_DISCOVER;GPU" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;ENV;LABELS;RESOURCE_LOCK" ${ARGN})
  if(A_GPU)
    list(APPEND A_LABELS gpu)
    list(APPEND A_ENV MESA_SHADER_CACHE_DIR=${PROJECT_BINARY_DIR}/mesa-shader-cache)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZIZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(env SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy TARN_LAN_PRESENCE=0 ${A_ENV})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # gtest_discover_tests passes its PROPERTIES on as name-value pairs, which
  # would cut a list value down to its first item; the environment and labels
  # are set from a script that runs once the tests are discovered.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  set(more)
  if(A_RESOURCE_LOCK)
    string(APPEND more " RESOURCE_LOCK \"${A_RESOURCE_LOCK}\"")
  endif()
  if(A_PROCESSORS)
    string(APPEND more " PROCESSORS ${A_PROCESSORS}")
  endif()
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${env}\" LABELS \"${A_LABELS}\"${more})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# ziz_spirv(TARGET OUT_VAR NAMESPACE ns SHADERS a.vert b.frag ...)
# Compiles GLSL to SPIR-V with glslangValidator at build time and embeds each
# module as `const unsigned char ns::<file>_spv[]` plus its size, in a
# generated source file added to the calling target. A shader is compiled
# again when a file it includes changes: glslangValidator writes the
# includes it read into a depfile the build tool reads.
function(ziz_spirv target)
  cmake_parse_arguments(A "" "NAMESPACE" "SHADERS" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_spirv)
  file(MAKE_DIRECTORY ${gen_dir})
  foreach(src ${A_SHADERS})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(fname ${src} NAME)
    string(MAKE_C_IDENTIFIER ${fname} ident)
    set(spv ${gen_dir}/${fname}.spv)
    set(cpp ${gen_dir}/${ident}.cpp)
    add_custom_command(OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${spv}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet -o ${spv} --depfile ${spv}.d ${abs}
      # glslangValidator can exit 0 without writing its output.
      COMMAND ${CMAKE_COMMAND} -E cat ${spv} > /dev/null
      DEPENDS ${abs} DEPFILE ${spv}.d VERBATIM)
    ziz_embed_file(${target} ${spv} ${cpp} ${A_NAMESPACE} ${ident}_spv)
  endforeach()
endfunction()

# ziz_embed_file(TARGET IN OUT_CPP NAMESPACE IDENT)
# Compiles the file IN into TARGET as `const unsigned char ns::IDENT[]` and
# `const std::size_t ns::IDENT_size`, through a generated source OUT_CPP that
# is written again whenever IN changes.
function(ziz_embed_file target in out namespace ident)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNS=${namespace} -DIDENT=${ident}
      -P ${PROJECT_SOURCE_DIR}/cmake/EmbedBinary.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/EmbedBinary.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# ziz_guest_image(NAME SOURCES a.c b.S [IMPORTS kernel32 user32 ...]
#                 [IMPORT_DEFS a.def ...] [DLL] [OWN_FRONT_END] [CFLAGS ...]
#                 [LDFLAGS ...])
# Builds a tiny i686 PE image for tests with mingw-w64: no C runtime, no TLS
# callbacks, plain i386 code (no CMOV), entry point _start (DllMain@12 for a
# DLL). IMPORT_DEFS links import libraries made by dlltool from module
# definition files, for DLLs that need not exist when the image is linked;
# rows marked NONAME import by ordinal only.
# The image lands at ${CMAKE_CURRENT_BINARY_DIR}/NAME.exe (or .dll) and
# the custom target guest_NAME builds it; GUEST_IMAGE_NAME (the NAME given)
# holds its path in the calling scope. An image with the network manager
# getter (netmgr.c) also gets the front-end getter (frontend.c), unless
# OWN_FRONT_END says it places the game's front end itself.
function(ziz_guest_image name)
  cmake_parse_arguments(A "DLL;OWN_FRONT_END" "" "SOURCES;IMPORTS;IMPORT_DEFS;CFLAGS;LDFLAGS" ${ARGN})
  if(NOT MINGW32_CC)
    message(FATAL_ERROR "i686-w64-mingw32-gcc is needed to build guest image ${name}")
  endif()
  set(srcs)
  foreach(s ${A_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  if(A_DLL)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.dll)
    set(link -shared -Wl,-e,_DllMain@12)
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.exe)
    set(link -Wl,-e,_start)
  endif()
  # The stand-in executable's fixed places (tests/installation/guests): the
  # reserve brings the network manager getter with it, and that the
  # front-end getter.
  set(guests ${PROJECT_SOURCE_DIR}/tests/installation/guests)
  if("${guests}/exe_reserve.c" IN_LIST srcs AND NOT "${guests}/netmgr.c" IN_LIST srcs)
    list(APPEND srcs ${guests}/netmgr.c)
  endif()
  if("${guests}/exe_reserve.c" IN_LIST srcs)
    list(APPEND A_LDFLAGS -Wl,--section-start=.reserve=0x0060a000)
  endif()
  if("${guests}/netmgr.c" IN_LIST srcs)
    list(APPEND A_LDFLAGS -Wl,--section-start=.netmgr=0x00609000)
    if(NOT A_OWN_FRONT_END)
      list(APPEND srcs ${guests}/frontend.c)
      list(APPEND A_LDFLAGS -Wl,--section-start=.frontend=0x005D8000)
    endif()
  endif()
  # The participation manager getter of the executables that sync seats.
  if("${guests}/participation.c" IN_LIST srcs)
    list(APPEND A_LDFLAGS -Wl,--section-start=.partmgr=0x0048D000)
  endif()
  # The stand-in zevIVUrud.dll's file-search functions at the engine's
  # offsets from 0x10000000; the reserve brings the image past the report
  # box.
  if("${guests}/zev_files.S" IN_LIST srcs AND NOT "${guests}/zev_reserve.c" IN_LIST srcs)
    list(APPEND srcs ${guests}/zev_reserve.c)
  endif()
  if("${guests}/zev_files.S" IN_LIST srcs)
    list(APPEND A_LDFLAGS -Wl,--section-start=.zfs=0x10031000)
  endif()
  if("${guests}/zev_reserve.c" IN_LIST srcs)
    list(APPEND A_LDFLAGS -Wl,--section-start=.zreserve=0x10069000)
  endif()
  set(libs)
  foreach(i ${A_IMPORTS})
    list(APPEND libs -l${i})
  endforeach()
  foreach(def ${A_IMPORT_DEFS})
    if(NOT MINGW32_DLLTOOL)
      message(FATAL_ERROR "i686-w64-mingw32-dlltool is needed for the import definitions of ${name}")
    endif()
    get_filename_component(abs ${def} ABSOLUTE)
    get_filename_component(base ${def} NAME_WE)
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/${name}-${base}.a)
    # -k: stdcall names are imported without their @N.
    add_custom_command(OUTPUT ${lib}
      COMMAND ${MINGW32_DLLTOOL} -k -d ${abs} -l ${lib}
      DEPENDS ${abs} VERBATIM)
    list(APPEND srcs ${lib})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${MINGW32_CC} -O1 -march=i386 -nostdlib -ffreestanding
      -fno-asynchronous-unwind-tables -fno-stack-protector -I${PROJECT_SOURCE_DIR}/tests/common/guests ${A_CFLAGS}
      -o ${out} ${srcs} ${link} ${A_LDFLAGS} ${libs}
    DEPENDS ${srcs} VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${out})
  set(GUEST_IMAGE_${name} ${out} PARENT_SCOPE)
endfunction()

# ziz_test_installation(NAME [EXE image] [FILES file=image ...] [CONTENT]
#                       [OMIT file ...] [EDIT file=op ...] [DEPENDS target ...])
# Assembles ${PROJECT_BINARY_DIR}/tests/installation/NAME/ at build time: the
# twenty files of a game installation under their exact names, from the
# stand-in images of tests/installation (stub DLLs, zevIVUrud.dll with its
# export and file-search functions, libOZGfx.dll and libCriMovie.dll reaching
# the addresses the host overrides, Brum2.exe calling zevIVUrud.dll). EXE
# replaces Brum2.exe and FILES any file ("*.dll=image" every DLL without its
# own image); CONTENT adds the game's content files the installation check
# asks for; OMIT leaves a file (or a content path) out and EDIT damages one
# (truncate:N, magic:V, raw-past-end:I, image-size:V). DEPENDS names the
# targets that build the given images. The target installation_NAME builds
# the directory; ZIZ_INSTALLATION_NAME holds its path in the calling scope.
# Works from any directory, before or after tests/installation.
function(ziz_test_installation name)
  cmake_parse_arguments(A "CONTENT" "EXE" "FILES;OMIT;EDIT;DEPENDS" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/tests/installation)
  set(dir ${root}/${name})
  set(stamp ${root}/${name}.stamp)
  set(defaults installation_images)
  set(args ${dir} ${stamp} "$<TARGET_PROPERTY:${defaults},ZIZ_INSTALLATION_IMAGES>")
  set(files "$<TARGET_PROPERTY:${defaults},ZIZ_INSTALLATION_FILES>")
  if(A_EXE)
    list(APPEND A_FILES "Brum2.exe=${A_EXE}")
  endif()
  foreach(f ${A_FILES})
    string(FIND "${f}" "=" eq)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${f}" ${from} -1 image)
    get_filename_component(image ${image} ABSOLUTE)
    string(SUBSTRING "${f}" 0 ${eq} file)
    list(APPEND args "${file}=${image}")
    list(APPEND files ${image})
  endforeach()
  if(A_CONTENT)
    list(APPEND args --content)
  endif()
  foreach(f ${A_OMIT})
    list(APPEND args --omit ${f})
  endforeach()
  foreach(e ${A_EDIT})
    list(APPEND args --edit ${e})
  endforeach()
  add_custom_command(OUTPUT ${stamp}
    COMMAND $<TARGET_FILE:ziz_installation_assemble> ${args}
    DEPENDS ziz_installation_assemble ${files}
    COMMENT "Assembling test installation ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(installation_${name} ALL DEPENDS ${stamp})
  add_dependencies(installation_${name} ${defaults} ${A_DEPENDS})
  set(ZIZ_INSTALLATION_${name} ${dir} PARENT_SCOPE)
endfunction()
