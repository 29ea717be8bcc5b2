#!/usr/bin/env bash
# installed_tree.sh <build dir>: installs into a scratch prefix, runs the
# commands through the links installation made, and builds the Debian package.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
for command in korvel korvel-cli korvel-devsim; do
  [ -L "$work/prefix/bin/$command" ] || { echo "no link for $command"; exit 1; }
done
[ -f "$work/prefix/lib/udev/rules.d/70-korvel.rules" ]
[ -f "$work/prefix/share/applications/korvel.desktop" ]
[ -f "$work/prefix/share/icons/hicolor/48x48/apps/korvel.png" ]

cd "$work"
"$build/tools/korvel-samples" write "$work" > /dev/null
"$work/prefix/bin/korvel-cli" inspect JTAG.hex | grep -q "taken: the debug-module update"
"$work/prefix/bin/korvel-devsim" --state device --mode loader -- "$work/prefix/bin/korvel-cli" --quiet firmware | grep -qx done
"$work/prefix/bin/korvel-devsim" --state device -- "$work/prefix/bin/korvel-cli" --quiet debug-module | grep -qx done
"$build/tools/korvel-samples" verify device/memory.bin > /dev/null

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" > /dev/null
deb=$(ls "$work"/packages/korvel_*.deb)
dpkg-deb -c "$deb" | grep -q './usr/lib/korvel/Strell.so'
dpkg-deb -c "$deb" | grep -q './usr/bin/korvel-cli -> ../lib/korvel/korvel-cli'
echo "installed tree and package: fine"
