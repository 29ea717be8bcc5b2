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
  clang-tidy              # scripts/tidy: the naming rules of .clang-tidy
  clang libclang-rt-14-dev   # the fuzz targets (libFuzzer, ASan, UBSan)
  time                    # scripts/bench: peak memory (/usr/bin/time)
  bsdutils                # script(1): the station on a terminal, in the tests
  util-linux              # taskset (scripts/soak LOAD=2), unshare (the i686 namespace)
  postgresql libpq-dev    # the line's ledger (libpq), and the tests' own server (initdb, pg_ctl, psql)
  libcpp-httplib-dev      # korvel-cli line: the supervisor's page over HTTP
  chromium chromium-driver   # the supervisor's page in a real browser, driven through WebDriver
  odbc-postgresql libodbc2   # Windows stations' ledger under Wine: Wine's odbc32 hands over to unixODBC (libodbc2) and this driver
  linux-image-amd64 qemu-system-x86 busybox-static udev kmod cpio   # scripts/kernel-usb: the kernel's USB stack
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
# More lanes than cores: most tests wait on emulated devices' timings, child
# processes or Wine, not on a processor.
test_lanes() { echo $(( $(nproc) * 3 )); }
run_tests() { (cd "$KORVEL_ROOT" && ctest --preset linux --parallel "$(test_lanes)"); }

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
build_asan() {
  (cd "$KORVEL_ROOT" && cmake --preset linux-asan > /dev/null && cmake --build --preset linux-asan --parallel "$(nproc)")
}
# As many lanes as the plain suite: the station tests' swaps are tied to the
# boards' own phases, not to the clock, so a slower build cannot move them.
run_asan_tests() { (cd "$KORVEL_ROOT" && ctest --preset linux-asan --parallel "$(test_lanes)"); }
# The station's threads (the bus watch, the workers' reader, the window's
# station thread) under ThreadSanitizer: the station's tests and the records'.
build_tsan() {
  (cd "$KORVEL_ROOT" && cmake --preset linux-tsan > /dev/null && cmake --build --preset linux-tsan --parallel "$(nproc)")
}
# One lane a core: ThreadSanitizer slows every program of a run several
# times over, the emulated bus's own thread with them.
# The kernel lane: the cases that a real USB stack makes different, on the
# kernel's own (dummy_hcd in a QEMU guest, scripts/kernel-usb).
run_kernel_tests() { (cd "$KORVEL_ROOT" && scripts/kernel-usb -- bash tests/kernel/lane.sh build/linux); }
run_tsan_tests() { (cd "$KORVEL_ROOT" && ctest --preset linux-tsan --parallel "$(nproc)"); }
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
# labels show as Windows shows them rather than as boxes. A 64-bit prefix
# gets its 32-bit half only where 32-bit programs run as it is made.
make_prefix() {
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
export -f make_prefix
# i686_try ROUTE RUNNER...: whether a 32-bit Windows program runs by that
# route in the prefix; a prefix whose 32-bit half does not work is made again
# once. A minute is far more than a working route takes (3 s under qemu).
i686_try() {
  local route=$1; shift
  local probe='timeout 60 bash -c "i686_probe /usr/lib/wine/wine"; rc=$?; /usr/lib/wine/wineserver -k; exit $rc'
  "$@" bash -c make_prefix || return 1
  "$@" bash -c "$probe" && { echo "$route" > "$KORVEL_I686_ROUTE"; return 0; }
  rm -rf "$WINEPREFIX"
  "$@" bash -c make_prefix && "$@" bash -c "$probe" && { echo "$route" > "$KORVEL_I686_ROUTE"; return 0; }
  rm -rf "$WINEPREFIX"
  return 1
}
wine_prefix() {
  rm -f "$KORVEL_I686_ROUTE"
  mkdir -p "$KORVEL_ROOT/build"
  if /usr/lib/wine/wine --version > /dev/null 2>&1 && i686_try native env; then
    echo "32-bit programs: native"
  elif /usr/lib/wine/wineserver -k 2> /dev/null; fetch_qemu > "$KORVEL_ROOT/build/qemu-fetch.log" 2>&1 &&
    i686_try qemu in_qemu_namespace; then
    cat "$KORVEL_ROOT/build/qemu-fetch.log"
    echo "32-bit programs: under $("$KORVEL_QEMU_DIR/root/usr/bin/qemu-i386" --version | head -n 1) in a namespace of this run"
  else
    tail -n 3 "$KORVEL_ROOT/build/qemu-fetch.log" > "$KORVEL_ROOT/build/qemu-why" 2>/dev/null
    echo none > "$KORVEL_I686_ROUTE"
    # The 64-bit tests still need a prefix.
    [ -d "$WINEPREFIX" ] || make_prefix
    echo "32-bit programs: none here"
  fi
}
# --- 32-bit x86 programs: the i686 deliverables and their tests, under 32-bit Wine ---
# Where the machine runs them, natively. Where it refuses them ("Exec format
# error": many virtual machines), under Debian 13's qemu-user, registered for
# i386 in a user and mount namespace of the run's own with its own
# binfmt_misc mount (Linux 6.7 or later): the machine-wide table is never
# touched. Debian 12's qemu-user-static (7.2) cannot carry Wine: it answers
# Wine's fixed-address mappings with other addresses, and every Windows
# program takes two minutes and then fails. Hence the pin to Debian 13's
# suite, and a check that the version is 10 or later.
KORVEL_QEMU_SUITE=trixie
KORVEL_QEMU_MIN_MAJOR=10
KORVEL_QEMU_DIR="$KORVEL_ROOT/build/qemu"
KORVEL_I686_ROUTE="$KORVEL_ROOT/build/i686-route"   # native, qemu or none, as the Wine prefix stage found
i686_probe() { "$@" "$KORVEL_ROOT/build/windows-release/bin/korvel-cli.exe" --version 2>/dev/null | grep -q 'korvel-cli'; }
export KORVEL_ROOT
export -f i686_probe

# fetch_qemu: Debian 13's qemu-user from the archive this machine's sources
# name, downloaded by apt into build/qemu and unpacked there (not installed).
fetch_qemu() {
  local d=$KORVEL_QEMU_DIR
  [ -x "$d/root/usr/bin/qemu-i386" ] && return 0
  local mirror
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | sort -u |
    awk '$2 !~ /-/ && $1 !~ /security/ { print $1; exit }')
  [ -n "$mirror" ] || { echo "no Debian archive in this machine's apt sources" >&2; return 1; }
  rm -rf "$d" && mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/root" || return 1
  echo "deb $mirror $KORVEL_QEMU_SUITE main" > "$d/sources.list"
  local apt=(-o Dir::Etc::SourceList="$d/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$d/lists" -o Dir::Cache="$d/cache" -o Dir::State::Status=/dev/null
    -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Debug::NoLocking=1)
  apt-get "${apt[@]}" update -q > "$d/apt.log" 2>&1 || { tail -n 5 "$d/apt.log" >&2; return 1; }
  local version
  version=$(apt-cache "${apt[@]}" policy qemu-user 2>/dev/null | awk '/Candidate:/ { print $2 }')
  local major=${version#*:}; major=${major%%.*}
  [ -n "$version" ] && [ "$major" -ge "$KORVEL_QEMU_MIN_MAJOR" ] 2>/dev/null ||
    { echo "$KORVEL_QEMU_SUITE offers qemu-user '${version:-none}', not $KORVEL_QEMU_MIN_MAJOR or later" >&2; return 1; }
  (cd "$d" && apt-get "${apt[@]}" download -q "qemu-user=$version" >> "$d/apt.log" 2>&1) ||
    { tail -n 5 "$d/apt.log" >&2; return 1; }
  dpkg-deb -x "$d"/qemu-user_*.deb "$d/root" && [ -x "$d/root/usr/bin/qemu-i386" ] &&
    echo "qemu-user $version from $KORVEL_QEMU_SUITE ($mirror), in $d"
}

# in_qemu_namespace COMMAND...: runs COMMAND where 32-bit x86 programs go to
# build/qemu's qemu-i386 (flags F: the emulator is opened now, P: argv[0] kept).
in_qemu_namespace() {
  unshare --user --map-root-user --mount -- bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
      { echo "no binfmt_misc of our own here (Linux 6.7 or later is needed)" >&2; exit 125; }
    printf "%s" ":korvel-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$0:FP" \
      > /proc/sys/fs/binfmt_misc/register || exit 125
    "$@"; rc=$?
    /usr/lib/wine/wineserver -w  # the prefix is free again when we return
    exit $rc' "$KORVEL_QEMU_DIR/root/usr/bin/qemu-i386" "$@"
}

# on_i686 COMMAND...: runs COMMAND by the route the Wine prefix stage chose.
on_i686() {
  case $(cat "$KORVEL_I686_ROUTE" 2>/dev/null) in
    native) "$@" ;;
    qemu) /usr/lib/wine/wineserver -w; in_qemu_namespace "$@" ;;
    *) return 125 ;;
  esac
}
no_32bit() {
  echo "NOT RUN: $1: this machine runs no 32-bit x86 program, natively or under qemu-user ($(cat "$KORVEL_ROOT/build/qemu-why" 2>/dev/null))"
  if [ "${KORVEL_ALLOW_NO_I686:-0}" = 1 ]; then
    echo "(KORVEL_ALLOW_NO_I686=1: accepted)"
  else
    echo "the shipped programs are 32-bit: set KORVEL_ALLOW_NO_I686=1 to accept a run without them" >&2
    return 1
  fi
}
# warm_wine COMMAND...: COMMAND in a warm Wine session of the current
# prefix: its wineserver kept running and Wine's services started before,
# with their output away from COMMAND's. Otherwise every test program's
# services would hold ctest's pipe open until their wineserver ends.
# The window tests share one Xvfb for the session (the Wine desktop keeps to
# the display it started on), on the first free display from DISPLAY_BASE.
warm_wine() {
  local base=${DISPLAY_BASE:-100} n
  for ((n = base; n < base + 100; n++)); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp > /dev/null 2>&1 &
  local xvfb=$!
  for ((i = 0; i < 100; i++)); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  /usr/lib/wine/wineserver -p || { kill "$xvfb"; return 1; }
  DISPLAY=":$n" /usr/lib/wine/wine64 cmd /c exit < /dev/null > /dev/null 2>&1
  KORVEL_TEST_DISPLAY=":$n" "$@"; local rc=$?
  /usr/lib/wine/wineserver -k
  /usr/lib/wine/wineserver -w
  kill "$xvfb" 2> /dev/null; wait "$xvfb" 2> /dev/null
  return $rc
}
export -f warm_wine
# The two Windows suites side by side, each in a prefix and a warm session of
# its own (the i686 suite in a copy of the prepared prefix), each with more
# lanes than cores; their GUI tests keep to an X display range of their own.
run_windows_tests() {
  local lanes; lanes=$(test_lanes)
  local logs="$KORVEL_ROOT/build/windows-tests"
  rm -rf "$logs" && mkdir -p "$logs" || return 1
  local route; route=$(cat "$KORVEL_I686_ROUTE" 2>/dev/null)
  local prefix32="$KORVEL_ROOT/build/wine-i686"
  case $route in
    native | qemu) rm -rf "$prefix32" && cp -a "$WINEPREFIX" "$prefix32" || return 1 ;;
  esac
  local t0=$SECONDS
  (cd "$KORVEL_ROOT" && DISPLAY_BASE=100 warm_wine ctest --preset windows-test --parallel "$lanes"
    echo $? > "$logs/x86_64.rc"; echo $((SECONDS - t0)) > "$logs/x86_64.s") > "$logs/x86_64.log" 2>&1 &
  local p64=$!
  case $route in
    native | qemu)
      (cd "$KORVEL_ROOT" && WINEPREFIX=$prefix32 DISPLAY_BASE=200 on_i686 bash -c \
        'warm_wine ctest --preset windows-test-i686 --parallel "$0"' "$lanes"
        echo $? > "$logs/i686.rc"; echo $((SECONDS - t0)) > "$logs/i686.s") > "$logs/i686.log" 2>&1 &
      local p32=$! ;;
  esac
  wait "$p64"
  [ -n "${p32:-}" ] && wait "$p32"
  local rc=0 suite
  for suite in x86_64 i686; do
    [ -f "$logs/$suite.log" ] || continue
    echo "--- the $suite suite ($([ "$suite" = i686 ] && echo "$route route, ")$(cat "$logs/$suite.s" 2>/dev/null) s)"
    cat "$logs/$suite.log"
    [ "$(cat "$logs/$suite.rc" 2>/dev/null)" = 0 ] || rc=1
  done
  case $route in
    native | qemu) ;;
    *) no_32bit "the i686 Windows suite (built)" || rc=1 ;;
  esac
  return $rc
}
# The shipped 32-bit programs from the release folder, under 32-bit Wine.
smoke_windows_release() {
  case $(cat "$KORVEL_I686_ROUTE" 2>/dev/null) in
    native | qemu)
      echo "the 32-bit release: $(cat "$KORVEL_I686_ROUTE") route"
      on_i686 "$KORVEL_ROOT/scripts/smoke-windows-release" "$KORVEL_ROOT/build/windows-release/bin" ;;
    *) no_32bit "the 32-bit release's korvel-cli.exe and Korvel.exe" ;;
  esac
}
