#!/usr/bin/env bash
# installed_tree.sh <build dir>: installs into a scratch prefix, runs the
# commands through the links installation made (the Debian packages are
# checked from the Release tree: tests/packaging/check_deb.sh).
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
for command in korvel korvel-cli korvel-station korvel-devsim; do
  [ -L "$work/prefix/bin/$command" ] || { echo "no link for $command"; exit 1; }
done
[ -f "$work/prefix/lib/udev/rules.d/70-korvel.rules" ]
[ -f "$work/prefix/share/applications/korvel.desktop" ]
[ -f "$work/prefix/share/applications/korvel-station.desktop" ]
[ -f "$work/prefix/share/icons/hicolor/48x48/apps/korvel.png" ]

cd "$work"
"$build/tools/korvel-samples" write "$work" > /dev/null
"$work/prefix/bin/korvel-cli" inspect JTAG.hex | grep -q "taken: the debug-module update"
"$work/prefix/bin/korvel-devsim" --state device --mode loader -- "$work/prefix/bin/korvel-cli" --quiet firmware | grep -qx "port 1-1 SN 0001: done"
"$work/prefix/bin/korvel-devsim" --state device -- "$work/prefix/bin/korvel-cli" --quiet debug-module | grep -qx "port 1-1 SN 0001: done"
"$build/tools/korvel-samples" verify device/memory.bin > /dev/null

echo "installed tree: fine"
