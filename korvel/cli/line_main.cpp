// korvel-line --ledger URL [--listen ADDRESS:PORT] [--quiet]: the page's
// server, as korvel-cli line starts it (which checked the options first).
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/exit_codes.h"
#include "cli/line_server.h"
#include "platform/language.h"

// Turns the command line into a LineServe and hands it to ServeLine, whose return value becomes
// the exit code. An unknown word, or no ledger at the end, prints the usage line and returns
// kExitUsage before anything is served.
int main(int argc, char** argv)
{
    cli::LineServe options;
    options.chinese = plat::UserReadsChinese();
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // As the last word, --ledger has no value after it and falls to the usage branch.
        if (word == "--ledger" && i + 1 < argc) {
            options.ledger = argv[++i];
        } else if (word == "--listen" && i + 1 < argc) {
            options.listen = argv[++i];
        } else if (word == "--quiet") {
            options.quiet = true;
        } else {
            std::fprintf(stderr, "korvel-line: run it as korvel-cli line --ledger URL [--listen ADDRESS:PORT]\n");
            return cli::kExitUsage;
        }
    }
    if (options.ledger.empty()) {
        std::fprintf(stderr, "korvel-line: run it as korvel-cli line --ledger URL [--listen ADDRESS:PORT]\n");
        return cli::kExitUsage;
    }
    return cli::ServeLine(options);
}
