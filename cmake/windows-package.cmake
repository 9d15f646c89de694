# Tests under wine and the packages of the Windows build.

# The Linux build the Windows answers are compared with.
set(VARDEEN_LINUX_BUILD ${CMAKE_SOURCE_DIR}/build/debug CACHE PATH
  "Linux build directory (vardeen, vardeen-inspect) the wine test compares with")

# The whole server under wine64 with a fresh prefix in this build directory.
# Runs alone: the first start of a wine prefix is heavy.
add_test(NAME wine_test
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/wine_test.py ${CMAKE_BINARY_DIR} ${VARDEEN_LINUX_BUILD})
set_tests_properties(wine_test PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)

# Both builds of the attach tool, each with its own toolchain, into winpe/
# beside the programs, from where the server hands them out and the
# packages take them.
include(ExternalProject)
set(DISCPIN_TARGETS)
foreach(build "x64;x86_64" "x86;i686")
  list(GET build 0 arch)
  list(GET build 1 triplet)
  ExternalProject_Add(discpin_${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/discpin
    PREFIX ${CMAKE_BINARY_DIR}/cross/discpin-${arch}
    BINARY_DIR ${CMAKE_BINARY_DIR}/cross/discpin-${arch}/build
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-${triplet}.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DDISCPIN_ARCH=${arch}
      -DCMAKE_INSTALL_PREFIX=${CMAKE_BINARY_DIR}/winpe
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/winpe/discpin-${arch}.exe)
  list(APPEND DISCPIN_TARGETS discpin_${arch})
endforeach()

# The portable zip and the MSI, built with the programs.
# Relative to the build directory, where wixl runs.
set(WIN_BIN package/Vardeen)
configure_file(packaging/vardeen.wxs.in ${CMAKE_BINARY_DIR}/vardeen.wxs @ONLY)
set(WIN_ZIP ${CMAKE_BINARY_DIR}/vardeen-${PROJECT_VERSION}-windows-x64.zip)
set(WIN_MSI ${CMAKE_BINARY_DIR}/vardeen-${PROJECT_VERSION}-x64.msi)
file(GLOB_RECURSE WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/vardeen/web/*)
add_custom_command(OUTPUT ${WIN_ZIP} ${WIN_MSI}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/windows-packages ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION}
  DEPENDS vardeen vardeen-inspect ${DISCPIN_TARGETS} ${CMAKE_BINARY_DIR}/winpe/discpin-x64.exe
    ${CMAKE_BINARY_DIR}/winpe/discpin-x86.exe ${CMAKE_BINARY_DIR}/vardeen.wxs ${WEB_FILES}
    ${CMAKE_SOURCE_DIR}/packaging/windows-packages
  COMMENT "Windows packages: portable zip and MSI")
add_custom_target(windows_packages ALL DEPENDS ${WIN_ZIP} ${WIN_MSI})

# The zip's layout and its program under wine; the MSI's tables.
add_test(NAME windows_packages_test
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/windows_packages_test.py ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
    ${PROJECT_VERSION})
set_tests_properties(windows_packages_test PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
