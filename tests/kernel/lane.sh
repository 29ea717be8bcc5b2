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
step() {
  local name=$1 start=$SECONDS; shift
  echo "--> $name"
  "$@" || { echo "--> $name: FAILED"; rc=1; }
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
step "command line, transport and station" bash -c "cd '$build/tests/usb' && ./cli_tests --gtest_filter='$filter'"
# The station window, offscreen, over the same bus, once.
step "station window" bash -c "cd '$build/tests/usb' && QT_QPA_PLATFORM=offscreen ./station_window_tests \
  --gtest_filter='StationWindowTest.ShowsEightBoards*'"
# The bench's device rows beside a plain libusb replay (ratios printed, not judged).
step "bench rows" bash "$tree/scripts/bench" --kernel "${KORVEL_KERNEL_BENCH_RUNS:-3}"
exit $rc
