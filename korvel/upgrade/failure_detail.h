// What a failure is about, for every front end: the file and line, the
// block, the device's answer, what the USB layer said. The window puts it in
// its tip beside the outcome's reason; the command line prints it above.
#pragma once

#include <string>

#include "upgrade/outcome.h"
#include "upgrade/procedures.h"

namespace korvel {

struct FailureFacts {
    const ProcedureResult* result = nullptr;
    Outcome told = Outcome::Success;  // the outcome made exact (Refine)
    bool firmware = true;             // the procedure that ran: the firmware, else the debug module
    std::string folder;               // where a front end looked for its file (UTF-8); "" when it was named
    std::string fileName;             // the file the procedure reads: "STM32.fw" or "JTAG.hex"
    std::string path;                 // that file as opened
    bool fileMissing = false;         // it is not there
    std::string usb;                  // what the USB layer said when it failed
};

// The detail in English or Chinese; "" where the outcome's reason says all.
std::string FailureDetail(const FailureFacts& facts, bool chinese);

// What an interrupted procedure left on the device: the firmware upgrade
// stops in the loader, the debug-module update still resets into the firmware.
std::string InterruptedText(bool firmware, bool chinese = false);

}  // namespace korvel
