// inspect: what Korvel would make of a file, without a device.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/inspect.h"
#include "station/record.h"
#include "cli/run_one.h"

namespace cli {

void DefineInspect(CLI::App& command, Options& options)
{
    command.add_option("FILE", options.inspectFile, "A firmware package or an Intel HEX file")->required();
}

int RunInspect(Options& options, station::RecordLog& records)
{
    Binding binding;
    nlohmann::json record;
    const int code = Inspect(options.inspectFile, binding.manager(), stdout, record);
    record["time"] = station::UtcNow();
    record["procedure"] = "inspect";
    record["exitCode"] = code;
    return Keep(records, record, code);
}

}  // namespace cli
