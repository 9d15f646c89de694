# Tests under wine and the packages of the Windows build.
