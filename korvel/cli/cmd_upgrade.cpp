// firmware and debug-module: one procedure on one device.
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/run_one.h"
#include "platform/module.h"
#include "upgrade/firmware_package.h"
#include "upgrade/procedures.h"

namespace cli {

void DefineFirmware(CLI::App& command, Options& options)
{
    options.package = plat::ToUtf8(korvel::kPackageFileName);
    // The file as its neighbours' users give it (dfu-util, esptool), or by its option.
    command.add_option("PACKAGE", options.package, "The package file (default: STM32.fw in the current directory)");
    command.add_option("--package", options.package, "The same, by name");
}

int RunFirmware(Options& options, station::RecordLog& records) { return RunProcedure(options, true, records); }

void DefineDebugModule(CLI::App& command, Options& options)
{
    options.hex = plat::ToUtf8(korvel::kHexFileName);
    command.add_option("HEX", options.hex, "The Intel HEX file (default: JTAG.hex in the current directory)");
    command.add_option("--hex", options.hex, "The same, by name");
}

int RunDebugModule(Options& options, station::RecordLog& records) { return RunProcedure(options, false, records); }

}  // namespace cli
