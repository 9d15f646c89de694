# The Windows pieces built beside the server with Debian's mingw-w64 cross
# compilers: both builds of the ISO attach tool (into winpe/ of the build
# tree, from where the server serves and installs them) and the test program
# of the Windows-only units, which runs under wine64. Without the compilers
# or wine the tests that need them fail and say what is missing.
include(ExternalProject)

find_program(MINGW_X64_CC x86_64-w64-mingw32-gcc-posix)
find_program(MINGW_X64_CXX x86_64-w64-mingw32-g++-posix)
find_program(MINGW_X86_CC i686-w64-mingw32-gcc-posix)
find_program(MINGW_X64_OBJDUMP x86_64-w64-mingw32-objdump)
find_program(MINGW_X86_OBJDUMP i686-w64-mingw32-objdump)
# Debian's wine64 package keeps its loader off the search path.
find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINE64 wine64)
find_program(WINESERVER64 NAMES wineserver64 wineserver PATHS /usr/lib/wine)

set(WINPE_DIR ${CMAKE_BINARY_DIR}/winpe)
set(CROSS_DIR ${CMAKE_BINARY_DIR}/cross)
set(DISCPIN_TARGETS)

function(add_missing_test name what)
  add_test(NAME ${name} COMMAND sh -c "echo '${what} mangler: kør scripts/install-deps' >&2; exit 1")
endfunction()

# name, toolchain file, build name
foreach(build "x64;x86_64" "x86;i686")
  list(GET build 0 arch)
  list(GET build 1 triplet)
  if(arch STREQUAL "x64")
    set(cc ${MINGW_X64_CC})
  else()
    set(cc ${MINGW_X86_CC})
  endif()
  if(NOT cc)
    add_missing_test(discpin_${arch}_build "${triplet}-gcc-posix (mingw-w64)")
    continue()
  endif()
  ExternalProject_Add(discpin_${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/discpin
    PREFIX ${CROSS_DIR}/discpin-${arch}
    BINARY_DIR ${CROSS_DIR}/discpin-${arch}/build
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-${triplet}.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DDISCPIN_ARCH=${arch}
      -DCMAKE_INSTALL_PREFIX=${WINPE_DIR}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${WINPE_DIR}/discpin-${arch}.exe)
  list(APPEND DISCPIN_TARGETS discpin_${arch})
endforeach()

# Both builds are console programs of their kind that load the Virtual Disk
# API at run time, read their wide command line and print the system's
# texts, and need nothing but the system's own DLLs: wine64 runs only the
# 64-bit one, so this is what is checked of the 32-bit build.
foreach(check "x64;pei-x86-64;MINGW_X64_OBJDUMP" "x86;pei-i386;MINGW_X86_OBJDUMP")
  list(GET check 0 arch)
  list(GET check 1 format)
  list(GET check 2 objdump_var)
  if(NOT ${objdump_var} OR NOT TARGET discpin_${arch})
    add_missing_test(discpin_${arch}_format "objdump eller oversætteren til ${arch} (mingw-w64)")
    continue()
  endif()
  add_test(NAME discpin_${arch}_format
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win/check_pe.sh ${${objdump_var}} ${WINPE_DIR}/discpin-${arch}.exe ${format}
            LoadLibraryW GetProcAddress FormatMessageA CommandLineToArgvW)
endforeach()

# The test program of the Windows-only units, run under wine64 in a prefix
# of its own that the fixture creates anew for each test run.
if(NOT MINGW_X64_CXX)
  add_missing_test(win_units "x86_64-w64-mingw32-g++-posix (mingw-w64)")
  return()
endif()
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, compiled for Windows")
ExternalProject_Add(win_test
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/win
  PREFIX ${CROSS_DIR}/win_test
  BINARY_DIR ${CROSS_DIR}/win_test/build
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Debug
    -DVARDEEN_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DGTEST_SOURCE_DIR=${GTEST_SOURCE_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CROSS_DIR}/win_test/build/win_test.exe)

if(NOT WINE64)
  add_missing_test(win_units "wine64")
  return()
endif()
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
add_test(NAME wine_prefix
  COMMAND ${CMAKE_SOURCE_DIR}/tests/win/wine-prefix.sh ${WINE64} ${WINE_PREFIX})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
# Windows sees the build tree through wine's drive Z:, the root directory.
string(REPLACE "/" "\\" discpin_windows_path "Z:${WINPE_DIR}/discpin-x64.exe")
add_test(NAME win_units COMMAND ${WINE64} ${CROSS_DIR}/win_test/build/win_test.exe)
set_tests_properties(win_units PROPERTIES
  FIXTURES_REQUIRED wine
  TIMEOUT 300
  ENVIRONMENT "WINEPREFIX=${WINE_PREFIX};WINEDEBUG=-all;VARDEEN_DISCPIN=${discpin_windows_path}")
if(WINESERVER64)
  # Every wine process of the tests has ended: the prefix's server follows.
  add_test(NAME wine_server_end COMMAND ${WINESERVER64} -w)
  set_tests_properties(wine_server_end PROPERTIES
    FIXTURES_CLEANUP wine TIMEOUT 60 ENVIRONMENT "WINEPREFIX=${WINE_PREFIX}")
endif()
