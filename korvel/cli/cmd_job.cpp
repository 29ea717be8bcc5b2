// job approve: the line's engineer records a job as approved in the line's
// ledger, with its files' hashes; a station on that ledger runs no other.
// Who may approve is the database's business: a role the line's GRANTs let
// write approvals. Nothing here stores or prints a password.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "ledger/db.h"
#include "ledger/ledger.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "station/job.h"
#include "upgrade/sha256.h"

namespace cli {

namespace {

// The file's SHA-256 as it is now; "" where it cannot be read (`why` says so).
std::string HashOf(const std::string& path, std::string& why)
{
    plat::FileError error = plat::FileError::None;
    std::string bytes;
    if (const auto file = plat::InputFile::Open(plat::FromUtf8(path), &error)) {
        std::uint8_t buffer[65536];
        std::size_t got = 0;
        while ((error = file->Read(buffer, sizeof buffer, &got)) == plat::FileError::None && got > 0) {
            bytes.append(reinterpret_cast<const char*>(buffer), got);
        }
    }
    if (error != plat::FileError::None) {
        why = path + " cannot be read";
        return {};
    }
    return korvel::Sha256Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

void DefineJob(CLI::App& command, Options& options)
{
    command.add_option("ACTION", options.jobAction, "What to do: approve")
        ->required()
        ->check(CLI::IsMember({"approve"}));
    command.add_option("JOB", options.job, "The job file")->required();
    command.add_option("--ledger", options.ledger, "The line's ledger, a PostgreSQL connection string or URI")
        ->required();
}

int RunJob(Options& options, station::RecordLog&)
{
    station::StationJob job;
    if (std::string why; !station::ReadJob(options.job, job, why)) {
        std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
        return kExitBadInput;
    }
    // What is approved is what the files are: a job whose files differ from its hashes is not approved.
    for (const auto& [file, expected] :
         {std::pair{job.package, job.packageSha256}, std::pair{job.module, job.moduleSha256}}) {
        if (file.empty()) continue;
        std::string why;
        const std::string actual = HashOf(file, why);
        if (actual.empty()) {
            std::fprintf(stderr, "korvel-cli: job %s: %s; nothing was approved\n", options.job.c_str(), why.c_str());
            return kExitBadInput;
        }
        if (actual != expected) {
            std::fprintf(stderr, "korvel-cli: job %s: %s has SHA-256 %s, not the job's %s; nothing was approved\n",
                         options.job.c_str(), file.c_str(), actual.c_str(), expected.c_str());
            return kExitBadInput;
        }
    }
    const std::string shown = ledger::Masked(options.ledger);
    std::string why;
    std::unique_ptr<ledger::Db> db = ledger::Connect(options.ledger, 10000, why);
    if (db && !ledger::EnsureSchema(*db, why)) db.reset();
    if (!db) {
        std::fprintf(stderr, "korvel-cli: cannot use the line's ledger %s: %s\n", shown.c_str(), why.c_str());
        return kExitUnavailable;
    }
    const ledger::JobHashes hashes{job.sha256, job.path, job.packageSha256, job.moduleSha256};
    std::string said;
    if (ledger::CheckApproval(*db, hashes, said) == ledger::Approval::Approved) {
        if (!options.quiet)
            std::printf("job %s (SHA-256 %s) is already %s\n", job.path.c_str(), job.sha256.c_str(), said.c_str());
        return kExitOk;
    }
    if (!ledger::Approve(*db, hashes, why)) {
        const bool refused = db->SqlState() == "42501";  // insufficient privilege
        std::fprintf(stderr, "korvel-cli: the line's ledger %s did not take the approval: %s%s\n", shown.c_str(),
                     why.c_str(),
                     refused ? "\nkorvel-cli: this role may not approve jobs: the line's engineers' role may (see "
                               "the README's GRANTs)"
                             : "");
        return refused ? kExitNoPermission : kExitUnavailable;
    }
    ledger::CheckApproval(*db, hashes, said);
    if (!options.quiet) {
        std::printf("job %s (SHA-256 %s) %s in the line's ledger %s\n", job.path.c_str(), job.sha256.c_str(),
                    said.c_str(), shown.c_str());
        std::printf("  package %s, SHA-256 %s\n", job.package.c_str(), job.packageSha256.c_str());
        if (!job.module.empty()) std::printf("  module %s, SHA-256 %s\n", job.module.c_str(), job.moduleSha256.c_str());
    }
    return kExitOk;
}

}  // namespace cli
