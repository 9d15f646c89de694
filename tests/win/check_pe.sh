#!/bin/sh
# Checks a Windows program built here: its file format as objdump names it,
# that it is a console program, that it imports each of the named functions,
# and that it imports nothing but the system's own DLLs (no runtime DLL of
# the compiler that a WinPE would lack).
# Usage: check_pe.sh OBJDUMP FILE FORMAT [FUNCTION...]
set -eu
objdump=$1 file=$2 format=$3
shift 3
headers=$("$objdump" -p "$file")
echo "$headers" | grep -q "file format $format\$" || {
  echo "$file: ikke $format:" >&2
  echo "$headers" | grep "file format" >&2
  exit 1
}
echo "$headers" | grep -q "^Subsystem[[:space:]]*00000003[[:space:]]*(Windows CUI)\$" || {
  echo "$file: ikke et konsolprogram:" >&2
  echo "$headers" | grep "^Subsystem" >&2
  exit 1
}
for function in "$@"; do
  echo "$headers" | grep -q "^[[:space:]]*[0-9a-f]*[[:space:]]*[0-9]*[[:space:]]*$function\$" || {
    echo "$file: importerer ikke $function" >&2
    exit 1
  }
done
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || { echo "$file: ingen importerede DLL'er fundet" >&2; exit 1; }
status=0
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | ntdll.dll) ;;
    *) echo "$file: importerer $dll, som ikke er en del af Windows" >&2; status=1 ;;
  esac
done
echo "$file: $format, importerer $(echo $dlls)"
exit $status
