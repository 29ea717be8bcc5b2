#!/bin/sh
# on_x.sh PROGRAM [ARG...]: a window test on its suite's X server
# (KORVEL_TEST_DISPLAY, which scripts/lib.sh's warm Wine session starts, and
# whose Wine desktop lives as long as the session), or on an Xvfb of its own.
if [ -n "${KORVEL_TEST_DISPLAY:-}" ]; then
  DISPLAY=$KORVEL_TEST_DISPLAY exec "$@"
fi
exec xvfb-run -a -n "${KORVEL_XVFB_FIRST:-99}" "$@"
