#!/usr/bin/env bash
# check_release.sh <windows-release build dir>: the 32-bit deliverables as a
# technician gets them. Strell.DLL and Taphel.DLL are PE32 DLLs; Strell exports
# GetComManager at ordinal 1 and nothing else, undecorated; Taphel exports the
# four Dll functions; nothing imports anything but system DLLs.
set -u
dir=$1/bin
objdump=i686-w64-mingw32-objdump
failed=0
fail() { echo "FAIL: $*"; failed=1; }

exports() {  # the exported names of a DLL, one a line, sorted
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' |
    sed -E 's/^\s*\[\s*[0-9]+\]\s+//' | sort
}

for dll in Strell.DLL Taphel.DLL; do
  file="$dir/$dll"
  [ -f "$file" ] || { fail "$dll was not built"; continue; }
  "$objdump" -f "$file" | grep -q 'file format pei-i386' || fail "$dll is not a PE32 (i386) image"
  "$objdump" -p "$file" | grep -Eq '^\s+DLL$' || fail "$dll is not a DLL"
  imports=$("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p' | sort -u)
  for import in $imports; do
    case "${import,,}" in
      kernel32.dll|msvcrt.dll|oleaut32.dll|ole32.dll|user32.dll|advapi32.dll|api-ms-win-*) ;;
      *) fail "$dll imports $import, which is not a system DLL" ;;
    esac
  done
  echo "$dll: PE32, imports: $(echo $imports)"
done

[ "$(exports "$dir/Strell.DLL")" = "GetComManager" ] || fail "Strell.DLL exports: $(exports "$dir/Strell.DLL" | tr '\n' ' ')"
"$objdump" -p "$dir/Strell.DLL" | grep -Eq '^\s+\[\s*0\] \+base\[\s*1\]' || fail "GetComManager is not at ordinal 1"
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
[ "$(exports "$dir/Taphel.DLL")" = "$expected" ] || fail "Taphel.DLL exports: $(exports "$dir/Taphel.DLL" | tr '\n' ' ')"

[ $failed -eq 0 ] && echo "release deliverables: fine"
exit $failed
