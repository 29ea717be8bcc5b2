#!/usr/bin/env bash
# check_deb.sh <linux-release build dir>: the Debian packages as users install
# them. korvel holds the window, the command line, Strell, Taphel, the udev
# rule, the desktop entry, the icons, the manual pages, the copyright file and
# the changelog, its programs stripped, and no emulator; korvel-devsim holds
# the emulator and alone depends on umockdev; the manual pages name every
# option the programs' help does; lintian finds no error and no warning.
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
korvel=$(ls "$work"/korvel_*.deb) && devsim=$(ls "$work"/korvel-devsim_*.deb) || { echo "FAIL: cpack made $(ls "$work")"; exit 1; }

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
for path in /usr/bin/korvel /usr/bin/korvel-cli /usr/lib/korvel/korvel /usr/lib/korvel/korvel-cli \
            /usr/bin/korvel-station /usr/lib/korvel/korvel-station /usr/lib/korvel/korvel-line \
            /usr/share/applications/korvel-station.desktop \
            /usr/share/man/man1/korvel-station.1.gz \
            /usr/lib/korvel/Strell.so /usr/lib/korvel/Taphel.so /usr/lib/udev/rules.d/70-korvel.rules \
            /usr/share/applications/korvel.desktop /usr/share/icons/hicolor/48x48/apps/korvel.png \
            /usr/share/man/man1/korvel.1.gz /usr/share/man/man1/korvel-cli.1.gz \
            /usr/share/doc/korvel/copyright /usr/share/doc/korvel/changelog.gz; do
  contents "$korvel" | grep -qx "$path" || fail "korvel lacks $path"
done
contents "$korvel" | grep -q devsim && fail "korvel carries the emulator: $(contents "$korvel" | grep devsim | tr '\n' ' ')"
for path in /usr/bin/korvel-devsim /usr/lib/korvel/korvel-devsim /usr/lib/korvel/devsim/korvel-devsim-preload.so /usr/share/man/man1/korvel-devsim.1.gz \
            /usr/share/doc/korvel-devsim/copyright /usr/share/doc/korvel-devsim/changelog.gz; do
  contents "$devsim" | grep -qx "$path" || fail "korvel-devsim lacks $path"
done

field() { dpkg-deb -f "$1" "$2"; }
field "$korvel" Depends | grep -q umockdev && fail "korvel depends on umockdev: $(field "$korvel" Depends)"
field "$devsim" Depends | grep -q umockdev || fail "korvel-devsim does not depend on umockdev"
[ "$(field "$korvel" Recommends)" = "fonts-wqy-microhei | fonts-noto-cjk" ] ||
  fail "korvel does not recommend a CJK font: $(field "$korvel" Recommends)"

dpkg-deb -x "$korvel" "$work/root"
dpkg-deb -x "$devsim" "$work/root"
for program in korvel korvel-cli korvel-station korvel-devsim Strell.so Taphel.so; do
  sections=$(readelf -S --wide "$work/root/usr/lib/korvel/$program")
  grep -Eq ' \.(symtab|debug_[a-z]+) ' <<< "$sections" && fail "$program is not stripped"
  echo "$program: $(stat -c %s "$work/root/usr/lib/korvel/$program") bytes"
done
rule=$work/root/usr/lib/udev/rules.d/70-korvel.rules
for part in 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"' 'ATTRS{idVendor}=="0483"' 'ATTRS{idProduct}=="5757"'; do
  grep -v '^#' "$rule" | grep -qF "$part" || fail "the udev rule lacks $part"
done
dpkg-deb --ctrl-tarfile "$korvel" | tar -tf - | grep -qx './postinst' || fail "korvel has no postinst"
dpkg-deb -I "$korvel" postinst | grep -q 'udevadm trigger' || fail "korvel's postinst does not trigger udev"

# Every option the programs' help names is in their manual page.
page() { zcat "$work/root/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
cli=$work/root/usr/lib/korvel/korvel-cli
help=$("$cli" --help; for command in firmware debug-module inspect list station; do "$cli" "$command" --help; done)
for option in $(grep -oE -- '--[a-z][a-z-]+' <<< "$help" | sort -u); do
  page korvel-cli | grep -qF -- "$option" || fail "korvel-cli(1) does not describe $option"
done
for option in $(QT_QPA_PLATFORM=offscreen "$work/root/usr/lib/korvel/korvel-station" --help 2>&1 | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
  page korvel-station | grep -qF -- "$option" || fail "korvel-station(1) does not describe $option"
done
for option in $("$work/root/usr/lib/korvel/korvel-devsim" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
  page korvel-devsim | grep -qF -- "$option" || fail "korvel-devsim(1) does not describe $option"
done

# lintian: no error, no warning (what it merely notes is printed, not failed).
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$korvel" "$devsim" 2>&1 |
  grep -v 'running with root privileges' | tee "$work/lintian.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian found errors or warnings"

echo "$(basename "$korvel"): $(stat -c %s "$korvel") bytes, $(basename "$devsim"): $(stat -c %s "$devsim") bytes"
[ $failed -eq 0 ] && echo "Debian packages: fine"
exit $failed
