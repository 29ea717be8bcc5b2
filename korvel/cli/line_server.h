// The supervisor's page's server, a program of its own (korvel-line) that
// korvel-cli line runs: the HTTP library and what it brings stay out of
// every other run of korvel-cli.
#pragma once

#include <string>

namespace cli {

struct LineServe {
    std::string ledger;
    std::string listen = "127.0.0.1:8080";
    bool chinese = false;
    bool quiet = false;
};

// Serves the page until Ctrl-C; the exit code.
int ServeLine(const LineServe& options);

}  // namespace cli
