# Tests under wine and the packages of the Windows build.

# The Linux build the Windows answers are compared with.
set(VARDEEN_LINUX_BUILD ${CMAKE_SOURCE_DIR}/build/debug CACHE PATH
  "Linux build directory (vardeen, vardeen-inspect) the wine test compares with")

# The whole server under wine64 with a fresh prefix in this build directory.
# Runs alone: the first start of a wine prefix is heavy.
add_test(NAME wine_test
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/wine_test.py ${CMAKE_BINARY_DIR} ${VARDEEN_LINUX_BUILD})
set_tests_properties(wine_test PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
