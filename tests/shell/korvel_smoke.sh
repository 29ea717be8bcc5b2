#!/usr/bin/env bash
# korvel_smoke.sh <korvel>: the program, alone in a directory (no Strell),
# opens its window offscreen, keeps running, and ends with exit code 0 when
# its window is closed (SIGTERM closes the open dialogs).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/korvel"
cd "$dir"
QT_QPA_PLATFORM=offscreen ./korvel > out.txt 2>&1 &
pid=$!
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  echo "korvel ended on its own:"; cat out.txt; exit 1
fi
kill -TERM "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne 0 ]; then echo "exit code $rc"; cat out.txt; exit 1; fi
if grep -v XDG_RUNTIME_DIR out.txt | grep -q .; then echo "unexpected output:"; cat out.txt; exit 1; fi
echo "korvel started and closed cleanly"
