// line on a system whose build has no HTTP server: said, with where it runs.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"

namespace cli {

void DefineLine(CLI::App& command, Options& options)
{
    command.add_option("--ledger", options.ledger, "The line's ledger, a PostgreSQL connection string or URI");
    command.add_option("--listen", options.listen, "Where the page is served, ADDRESS:PORT");
}

int RunLine(Options&, station::RecordLog&)
{
    std::fprintf(stderr, "korvel-cli: the line's page is served by Korvel on Linux; run korvel-cli line there\n");
    return kExitUnavailable;
}

}  // namespace cli
