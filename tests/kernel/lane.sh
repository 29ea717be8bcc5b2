#!/usr/bin/env bash
# The kernel lane: what runs on the Linux kernel's own USB stack (dummy_hcd
# and the gadget framework), inside scripts/kernel-usb, with the boards of
# korvel-devsim --kernel. Run from the source tree by scripts/test:
#   scripts/kernel-usb -- bash tests/kernel/lane.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?the build folder}" && pwd)
tree=$(cd "$(dirname "$0")/../.." && pwd)
export KORVEL_TEST_BUS=kernel
rc=0
# step NAME AT_LEAST COMMAND...: a filter that matches fewer tests than it
# should (a test renamed) fails the lane rather than passing with less.
step() {
  local name=$1 least=$2 start=$SECONDS out ran; shift 2
  echo "--> $name"
  out=$(mktemp)
  "$@" 2>&1 | tee "$out"
  local status=${PIPESTATUS[0]}
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$out" | tail -n 1)
  rm -f "$out"
  if [ "$status" -ne 0 ]; then
    echo "--> $name: FAILED"; rc=1
  elif [ "$least" -gt 0 ] && [ "${ran:-0}" -lt "$least" ]; then
    echo "--> $name: FAILED: ${ran:-no} tests ran, $least at least were meant to"; rc=1
  fi
  echo "--> $name: $((SECONDS - start)) s"
}

# The transport's shared cases; both procedures from both modes, frame for
# frame; the faults a real bus makes different; list, --serial and --device;
# a station of eight boards.
faults=silent_pings_3:restart_ms_5000:restart_ms_20000:block_refuse_2:disconnect_at_block_2:refuse_open
faults=$faults:late_0x01_500:late_0xc1_1500:late_0x01_250:stall_0x01_1:stall_0xc0_2:stall_0xc1_2
filter="TheCasesBothTransportsShare/*:BusTest.*:CliTest.SerialChoosesTheBoard:CliTest.SeveralBoardsAndNoneNamed*"
filter="$filter:CliTest.ListAndOneProcessPerDevice:CliTest.ADeviceHeldElsewhere*:CliTest.JsonOnStandardOutput*"
for f in ${faults//:/ }; do filter="$filter:EveryFault/FaultMatrixTest.*/$f"; done
step "command line, transport and station" 35 bash -c "cd '$build/tests/usb' && ./cli_tests --gtest_filter='$filter'"
# The station window, offscreen, over the same bus, once.
step "station window" 1 bash -c "cd '$build/tests/usb' && QT_QPA_PLATFORM=offscreen ./station_window_tests \
  --gtest_filter='StationWindowTest.ShowsEightBoards*'"
# The bench's device rows beside a plain libusb replay (ratios printed, not judged).
step "bench rows" 0 bash "$tree/scripts/bench" --kernel "${KORVEL_KERNEL_BENCH_RUNS:-3}"
exit $rc
