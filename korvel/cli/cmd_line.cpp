// line: the supervisor's page. Its server is a program of its own beside
// korvel-cli (korvel-line, by full path), so that the HTTP library is loaded
// by this command alone.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "platform/module.h"

namespace cli {

void DefineLine(CLI::App& command, Options& options)
{
    command.add_option("--ledger", options.ledger, "The line's ledger, a PostgreSQL connection string or URI")
        ->required();
    command.add_option("--listen", options.listen,
                       "Where the page is served, ADDRESS:PORT (default 127.0.0.1:8080, this computer only; another "
                       "address shows the line to the network)");
}

int RunLine(Options& options, station::RecordLog&)
{
    const std::string server = plat::ToUtf8(plat::ProgramDirectory()) + "/korvel-line";
    std::vector<std::string> args = {server, "--ledger", options.ledger, "--listen", options.listen};
    if (options.quiet) args.emplace_back("--quiet");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execv(server.c_str(), argv.data());
    std::fprintf(stderr, "korvel-cli: the page's server %s cannot be run; reinstall Korvel\n", server.c_str());
    return kExitUnavailable;
}

}  // namespace cli
