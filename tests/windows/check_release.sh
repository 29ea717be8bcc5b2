#!/usr/bin/env bash
# check_release.sh <windows-release build dir>: the 32-bit deliverables as a
# technician gets them. Strell.DLL and Taphel.DLL are PE32 DLLs; Strell exports
# GetComManager at ordinal 1 and nothing else, undecorated; Taphel exports the
# four Dll functions; Korvel.exe is a PE32 GUI program for Windows 5.01 with
# ASLR, DEP and terminal-server awareness, does not import Strell, and holds
# its resources; nothing imports anything but system DLLs, and Taphel imports
# neither WinUSB nor SetupAPI (it loads them at run time); every binary is
# stripped: no symbol table, no debug sections. Prints the zip's size.
set -u
dir=$1/bin
objdump=i686-w64-mingw32-objdump
failed=0
fail() { echo "FAIL: $*"; failed=1; }

exports() {  # the exported names of a DLL, one a line, sorted
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' |
    sed -E 's/^\s*\[\s*[0-9]+\]\s+//' | sort
}

system_dll() {
  case "${1,,}" in
    kernel32.dll|msvcrt.dll|oleaut32.dll|ole32.dll|user32.dll|advapi32.dll|gdi32.dll|comctl32.dll|setupapi.dll|\
    winusb.dll|shell32.dll|comdlg32.dll|odbc32.dll|api-ms-win-*) return 0 ;;
  esac
  return 1
}

for dll in Strell.DLL Taphel.DLL; do
  file="$dir/$dll"
  [ -f "$file" ] || { fail "$dll was not built"; continue; }
  "$objdump" -f "$file" | grep -q 'file format pei-i386' || fail "$dll is not a PE32 (i386) image"
  "$objdump" -p "$file" | grep -Eq '^\s+DLL$' || fail "$dll is not a DLL"
  imports=$("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p' | sort -u)
  for import in $imports; do
    system_dll "$import" || fail "$dll imports $import, which is not a system DLL"
  done
  echo "$dll: PE32, imports: $(echo $imports)"
done

"$objdump" -p "$dir/Taphel.DLL" | grep -Eiq 'DLL Name: (winusb|setupapi)\.dll' &&
  fail "Taphel.DLL imports WinUSB or SetupAPI at load time"

for file in "$dir"/*.exe "$dir"/*.DLL; do
  "$objdump" -h "$file" | grep -q '\.debug_' && fail "$(basename "$file") holds debug sections"
  "$objdump" -t "$file" | grep -q '^\[' && fail "$(basename "$file") holds a symbol table"
  echo "$(basename "$file"): $(stat -c %s "$file") bytes"
done

[ "$(exports "$dir/Strell.DLL")" = "GetComManager" ] || fail "Strell.DLL exports: $(exports "$dir/Strell.DLL" | tr '\n' ' ')"
"$objdump" -p "$dir/Strell.DLL" | grep -Eq '^\s+\[\s*0\] \+base\[\s*1\]' || fail "GetComManager is not at ordinal 1"
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
[ "$(exports "$dir/Taphel.DLL")" = "$expected" ] || fail "Taphel.DLL exports: $(exports "$dir/Taphel.DLL" | tr '\n' ' ')"

for exe in Korvel.exe korvel-cli.exe korvel-station.exe; do
  file="$dir/$exe"
  [ -f "$file" ] || { fail "$exe was not built"; continue; }
  headers=$("$objdump" -p "$file")
  grep -q 'file format pei-i386' <<< "$headers" || fail "$exe is not a PE32 (i386) image"
  for import in $(sed -n 's/^\s*DLL Name: //p' <<< "$headers" | sort -u); do
    system_dll "$import" || fail "$exe imports $import, which is not a system DLL"
  done
done

for gui in Korvel.exe korvel-station.exe; do
  "$objdump" -p "$dir/$gui" | grep -Eq '^Subsystem\s+00000002' || fail "$gui is not a GUI program"
done
program=$("$objdump" -p "$dir/Korvel.exe")
grep -Eq '^MajorSubsystemVersion\s+5$' <<< "$program" && grep -Eq '^MinorSubsystemVersion\s+1$' <<< "$program" ||
  fail "Korvel.exe does not declare subsystem version 5.01"
for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
  grep -q "$flag" <<< "$program" || fail "Korvel.exe is not $flag"
done

resources=$(wrestool -l "$dir/Korvel.exe")
has() { grep -q -- "$1" <<< "$resources" || fail "Korvel.exe has no $2"; }
has '--type=5 --name=100 ' "dialog 100"
has '--type=5 --name=102 ' "dialog 102"
has '--type=6 --name=7 ' "string block holding string 101"
has '--type=14 --name=128 ' "icon group 128"
has '--type=16 ' "version resource"
has '--type=24 --name=1 ' "manifest"
[ "$(grep -c -- '--type=3 ' <<< "$resources")" -eq 13 ] || fail "icon 128 does not have 13 images"
manifest=$(wrestool -x --raw --type=24 --name=1 "$dir/Korvel.exe")
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<< "$manifest" &&
  grep -q 'processorArchitecture="x86"' <<< "$manifest" && grep -q 'level="asInvoker" uiAccess="false"' <<< "$manifest" &&
  grep -q '<dpiAware[^>]*>true</dpiAware>' <<< "$manifest" || fail "the manifest is not as it should be"
version=$(wrestool -x --raw --type=16 "$dir/Korvel.exe" | strings -el)
for value in "080404B0" "Korvel.exe" "1.0.0.1"; do
  grep -q "$value" <<< "$version" || fail "the version resource lacks $value"
done

# Windows XP SP3, which Korvel.exe declares, runs all five: each declares
# 5.1, and each imports only functions its DLL exports there (the lists in
# xp-sp3-exports/, a line each; an import outside them fails).
xp_lists=$(dirname "$0")/xp-sp3-exports
for name in Korvel.exe korvel-cli.exe korvel-station.exe Strell.DLL Taphel.DLL; do
  headers=$("$objdump" -p "$dir/$name")
  for field in MajorOSystemVersion MajorSubsystemVersion; do
    grep -Eq "^$field\s+5$" <<< "$headers" || fail "$name does not declare Windows 5.1 ($field)"
  done
  for field in MinorOSystemVersion MinorSubsystemVersion; do
    grep -Eq "^$field\s+1$" <<< "$headers" || fail "$name does not declare Windows 5.1 ($field)"
  done
  while read -r library function; do
    list=$xp_lists/$library.txt
    if [ ! -f "$list" ]; then
      fail "$name imports from $library, which has no list of Windows XP SP3 exports"
    elif ! grep -qx -- "$function" "$list"; then
      fail "$name imports $library!$function, which Windows XP SP3 does not export"
    fi
  done < <(awk '/DLL Name:/ {dll = toupper($3)} /^\t[0-9a-f]+\t +[0-9]+ / {print dll, $3}' <<< "$headers")
done

# The technicians' readme in the zip opens right in Notepad: UTF-8 with a
# byte-order mark, CRLF line ends.
for zip in "$1"/Korvel-*.zip; do
  [ -f "$zip" ] || continue
  echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
  readme=$(unzip -p "$zip" '*/readme.txt' | od -An -tx1 -N3 | tr -d ' ')
  [ "$readme" = efbbbf ] || fail "the zip's readme.txt does not start with a UTF-8 byte-order mark"
  unzip -p "$zip" '*/readme.txt' | grep -cv $'\r$' | grep -qx 0 || fail "the zip's readme.txt has lines without CRLF"
  # Chinese first (the window speaks Chinese), then English.
  unzip -p "$zip" '*/readme.txt' | head -n 1 | grep -qF 技术人员说明 || fail "the zip's readme.txt does not begin in Chinese"
  for text in 升级失败 程序文件丢失,请联系设备厂商 JTAG.hex文件读取失败 更新调试模块失败! WinUSB korvel-cli \
    winusbcoinstaller2.dll "readme for technicians"; do
    unzip -p "$zip" '*/readme.txt' | grep -qF "$text" || fail "the zip's readme.txt does not mention $text"
  done
done
[ $failed -eq 0 ] && echo "release deliverables: fine"
exit $failed
