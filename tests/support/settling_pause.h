// The procedures' pauses against the emulated bus: the long ones (a restart)
// wait only until the bus has settled, the short ones not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/pause.h"
#include "usb_emulator.h"

struct SettlingPause {
    plat::PauseFunction previous;
    explicit SettlingPause(devsim::UsbEmulator& emulator)
    {
        previous = plat::SetPauseFunction([&emulator](std::uint32_t ms) {
            if (ms >= 1000) emulator.WaitSettled(std::chrono::seconds(10));
        });
    }
    ~SettlingPause() { plat::SetPauseFunction(std::move(previous)); }
    SettlingPause(const SettlingPause&) = delete;
    SettlingPause& operator=(const SettlingPause&) = delete;
};
