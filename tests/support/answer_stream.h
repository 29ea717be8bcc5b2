// The real link and firmware procedure against the device model in process,
// on a virtual clock, with an answer stream that may be late, doubled, out of
// order or chatty; and the one rule a run must keep whatever the stream:
// success only when the flash holds the image and the device itself
// acknowledged the finish. Shared by the suite's tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loader_device.h"
#include "upgrade/procedures.h"

namespace stream {

struct Run {
    korvel::ProcedureResult result;
    devsim::Millis elapsedMs = 0;  // virtual
    std::vector<std::uint32_t> pauses;
    bool finishAcknowledgedByDevice = false;  // the device's own answer to the finish was 0xC0
    bool resetIntoFirmware = false;           // a Reset('F') went out
    bool imageInFlash = false;
    // The finish was not acknowledged, and the device both left answers out
    // and sent frames nobody asked for: what no host can always tell from an
    // honest stream.
    bool outsideTheGuarantee = false;
    bool honest = false;  // the device was an honest one (Honest)
    // Empty when the run kept the rule; else what it broke, with the wire log.
    std::string violation;
    std::string wire;
};

// DownloadFirmware of `image` at 0x08000000 on a device with `options`.
Run Firmware(const devsim::Options& options, const std::vector<std::uint8_t>& image);

// A device's faults drawn from `bytes` (the fuzzer's input, or a seeded
// random generator's output): lateness, erase time, order, repeats, echoes,
// refusals and silences.
devsim::Options OptionsFrom(const std::uint8_t* bytes, std::size_t size);
// Whether a device with `options` is an honest one, which every run must
// upgrade: in order, each request answered once within its time-out (or
// never, for a hand-over command), an erase of up to 5 s.
bool Honest(const devsim::Options& options);
// What those faults are, for a failure message.
std::string Describe(const devsim::Options& options);

}  // namespace stream
