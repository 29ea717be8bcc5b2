# Shared by the scripts: Debian packages, timed stages, the build.
# shellcheck shell=bash

KORVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Every Debian package the build and the tests need.
KORVEL_PACKAGES=(
  cmake ninja-build g++ binutils
  libgtest-dev libgmock-dev
  qt6-base-dev            # the window (Qt 6 Widgets); its offscreen platform runs the window tests
  fonts-wqy-microhei      # Chinese glyphs for the window where no desktop font has them
  librsvg2-bin            # scripts/make-icons: the icon sizes from the one SVG
  pkg-config libusb-1.0-0-dev   # the USB transport
  umockdev libumockdev-dev      # the emulated USB device (korvel-devsim, the USB tests)
  libcli11-dev            # korvel-cli's command line
  nlohmann-json3-dev      # korvel-cli's machine-readable records (--json)
  dpkg-dev file           # CPack's Debian package (dpkg-shlibdeps; CPack calls file)
  lintian                 # the Debian packages' check
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix   # the Windows builds (32-bit release, 64-bit tests)
  wine64 xvfb xauth       # the Windows tests, run under Wine (the window under Xvfb)
  wine32:i386             # the 32-bit deliverables and their tests, under 32-bit Wine (i386 multiarch)
  icoutils                # the release check lists Korvel.exe's resources (wrestool)
  unzip                   # the release check reads the zip's readme
  imagemagick             # scripts/make-icons and the Windows screenshot
  googletest              # GoogleTest's sources, built for Windows
  clang-format            # the tree's formatting, checked by the tests
  clang libclang-rt-14-dev   # the fuzz targets (libFuzzer, ASan, UBSan)
  time                    # scripts/bench: peak memory (/usr/bin/time)
)

stage() {
  # stage <name> <command...>: runs the command and reports how long it took.
  local name=$1; shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  local rc=$?
  echo "==> $name: $((SECONDS - start)) s$([ $rc -ne 0 ] && echo " (failed, exit $rc)")"
  return $rc
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [--update]: installs what is missing; --update refreshes the lists first in any case.
install_packages() {
  local missing=()
  local p
  for p in "${KORVEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # wine32 is an i386 package: the architecture is enabled before the lists are read.
  local added=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386 || return 1
    added=1
  fi
  if [ "${1:-}" = "--update" ] || [ ${#missing[@]} -gt 0 ] || [ $added -eq 1 ]; then
    as_root apt-get update -q &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${KORVEL_PACKAGES[@]}"
  else
    echo "all Debian packages present"
  fi
}

configure() { cmake --preset linux -S "$KORVEL_ROOT"; }
build() { cmake --build "$KORVEL_ROOT/build/linux" --parallel "$(nproc)"; }
run_tests() { (cd "$KORVEL_ROOT" && ctest --preset linux --parallel "$(nproc)"); }

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
build_asan() {
  (cd "$KORVEL_ROOT" && cmake --preset linux-asan > /dev/null && cmake --build --preset linux-asan --parallel "$(nproc)")
}
run_asan_tests() { (cd "$KORVEL_ROOT" && ctest --preset linux-asan --parallel "$(nproc)"); }
# The Debian packages: made from a Release tree, stripped, and checked.
build_release() {
  (cd "$KORVEL_ROOT" && cmake --preset linux-release > /dev/null && cmake --build --preset linux-release --parallel "$(nproc)")
}
check_packages() { bash "$KORVEL_ROOT/tests/packaging/check_deb.sh" "$KORVEL_ROOT/build/linux-release"; }
run_fuzzers() { "$KORVEL_ROOT/scripts/fuzz" "${1:-30}"; }

# Windows: the 32-bit release deliverables, and the test builds for both
# architectures, whose tests run under wine64 and 32-bit Wine in a prefix of
# the project's own (a 64-bit prefix, which runs 32-bit programs too).
export WINEPREFIX="$KORVEL_ROOT/build/wine" WINEDEBUG=-all
build_windows() {
  (cd "$KORVEL_ROOT" && cmake --preset windows-release > /dev/null && cmake --build --preset windows-release &&
   cmake --preset windows-test > /dev/null && cmake --build --preset windows-test &&
   cmake --preset windows-test-i686 > /dev/null && cmake --build --preset windows-test-i686)
}
check_windows_release() { bash "$KORVEL_ROOT/tests/windows/check_release.sh" "$KORVEL_ROOT/build/windows-release"; }
package_windows() { (cd "$KORVEL_ROOT/build/windows-release" && cpack > /dev/null && ls -1 "$PWD"/Korvel-*.zip); }
# wineboot goes on in the background after it returns: wait until the prefix
# is settled. The dialogs' font is one with Chinese glyphs, so that the
# labels show as Windows shows them rather than as boxes.
wine_prefix() {
  if [ ! -d "$WINEPREFIX" ]; then
    /usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1
    local face
    for face in 'MS Shell Dlg' 'MS Shell Dlg 2'; do
      /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
        /v "$face" /d 'WenQuanYi Micro Hei' /f > /dev/null 2>&1
    done
  fi
  /usr/lib/wine/wineserver -w
}
# Whether this machine runs 32-bit x86 programs (a kernel without IA32
# emulation answers "Exec format error"): then the i686 suite is built, not run.
runs_32bit() { /usr/lib/wine/wine --version > /dev/null 2>&1; }
no_32bit() {
  echo "NOT RUN: $1: this machine cannot execute 32-bit x86 programs ($(/usr/lib/wine/wine --version 2>&1 | head -n 1))"
}
run_windows_tests() {
  (cd "$KORVEL_ROOT" && ctest --preset windows-test) || return 1
  if runs_32bit; then
    (cd "$KORVEL_ROOT" && ctest --preset windows-test-i686)
  else
    no_32bit "the i686 Windows suite (built)"
  fi
}
# The shipped 32-bit programs from the release folder, under 32-bit Wine.
smoke_windows_release() {
  if runs_32bit; then
    "$KORVEL_ROOT/scripts/smoke-windows-release" "$KORVEL_ROOT/build/windows-release/bin"
  else
    no_32bit "the 32-bit release's korvel-cli.exe and Korvel.exe"
  fi
}
