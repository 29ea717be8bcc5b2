// A build without a database client: a ledger is said to be out of reach,
// with what to do, rather than silently left out.
#include "ledger/db.h"

namespace ledger {

std::unique_ptr<Db> Connect(const std::string&, int, std::string& why)
{
    why = "this build of Korvel has no database client: run the line's stations that use a ledger on Linux";
    return nullptr;
}

std::string Masked(const std::string& url)
{
    // Without a parser, nothing of the string is shown but its form.
    return url.rfind("postgres", 0) == 0 ? "postgresql://****" : "(a connection string)";
}

}  // namespace ledger
