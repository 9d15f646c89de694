# Libraries of the Windows cross build (cmake/mingw-w64-x86_64.cmake).
#
# zlib is Debian's libz-mingw-w64-dev; zstd, liblzma and libarchive are
# cross-built from Debian's source packages by scripts/cross-deps into this
# build directory, once. The header-only libraries are the host's, seen
# through an include directory of their own: the cross compiler must not
# search /usr/include as a whole (its glibc headers would shadow the
# Windows ones).
set(WIN_DEPS ${CMAKE_BINARY_DIR}/win-deps)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/cross-deps ${WIN_DEPS} ${CMAKE_TOOLCHAIN_FILE}
  RESULT_VARIABLE cross_deps_status)
if(NOT cross_deps_status EQUAL 0)
  message(FATAL_ERROR "scripts/cross-deps failed (see ${WIN_DEPS}/cross-deps.log)")
endif()
set(WIN_PREFIX ${WIN_DEPS}/prefix)

set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir boost CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/deps)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

function(vardeen_static_library target library include)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${library}
    INTERFACE_INCLUDE_DIRECTORIES ${include})
endfunction()

vardeen_static_library(ZLIB::ZLIB /usr/x86_64-w64-mingw32/lib/libz.a /usr/x86_64-w64-mingw32/include)
vardeen_static_library(LibLZMA::LibLZMA ${WIN_PREFIX}/lib/liblzma.a ${WIN_PREFIX}/include)
set_property(TARGET LibLZMA::LibLZMA PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
vardeen_static_library(vardeen_zstd ${WIN_PREFIX}/lib/libzstd.a ${WIN_PREFIX}/include)
vardeen_static_library(LibArchive::LibArchive ${WIN_PREFIX}/lib/libarchive_static.a ${WIN_PREFIX}/include)
set_property(TARGET LibArchive::LibArchive PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
# libarchive's own uses of the system: its crypto and user look-ups.
set_property(TARGET LibArchive::LibArchive PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt)

foreach(target Boost::headers CLI11::CLI11 nlohmann_json::nlohmann_json)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  # SYSTEM: their warnings are theirs.
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${HOST_HEADERS}
    INTERFACE_INCLUDE_DIRECTORIES ${HOST_HEADERS})
endforeach()
# Asio wants to know the Windows version it builds for: Windows 10.
set_property(TARGET Boost::headers PROPERTY INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00)

# The HTTPS client of the platform layer is the system's WinHTTP.
add_library(vardeen_https INTERFACE)
target_link_libraries(vardeen_https INTERFACE winhttp)

# Winsock and its extensions, adapter addresses, the system's random
# source, the shell (default browser) and the service and security calls.
set(PLATFORM_LIBRARIES ws2_32 mswsock iphlpapi bcrypt shell32 advapi32 crypt32 ole32)
# The wide-character Win32 calls (the program's texts are UTF-8 and are
# converted at each call), Windows 10 as the oldest system, and the
# C library's localtime_r and gmtime_r.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  _POSIX_THREAD_SAFE_FUNCTIONS)
# GCC 12 reports string concatenations of its own library as overlapping
# copies at -O2 (GCC bug 105329), a false alarm.
add_compile_options(-Wno-restrict)
