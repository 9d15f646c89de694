# Cross build for 64-bit Windows with Debian's mingw-w64 compilers. The
# -posix variants carry std::thread and std::mutex (the win32 thread model
# has neither); the C and C++ runtimes are linked statically, so the
# programs need nothing beside the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
