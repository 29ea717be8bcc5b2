// report: a line's figures from its record files, with no server: the very
// computation the supervisor's page makes from the ledger.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/line_page.h"
#include "ledger/figures.h"
#include "ledger/records.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "upgrade/error_text.h"

namespace cli {

namespace {

// A year of a line's records fits; an endless file does not.
constexpr std::uint64_t kReportFileLimit = 8ULL << 30;

// The results of one record file, in its order; false with the reason.
bool ReadResults(const std::string& path, std::vector<ledger::Result>& results, int& skipped, std::string& why)
{
    plat::FileError error = plat::FileError::None;
    const auto file = plat::InputFile::Open(plat::FromUtf8(path), &error, kReportFileLimit);
    std::string line;
    bool tooLong = false;
    const auto use = [&] {
        if (tooLong || line.empty() || line == "\r" || line.find('\0') != std::string::npos) {
            // A NUL ends the text a JSON reader sees: no record of ours has one.
            skipped += tooLong || line.find('\0') != std::string::npos ? 1 : 0;
        } else {
            const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded() || !record.is_object()) {
                ++skipped;
            } else if (auto result = ledger::ResultOf(record, "")) {
                results.push_back(std::move(*result));
            }
        }
        line.clear();
        tooLong = false;
    };
    if (file) {
        char buffer[65536];
        std::size_t got = 0;
        while ((error = file->Read(buffer, sizeof buffer, &got)) == plat::FileError::None && got > 0) {
            for (std::size_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    use();
                } else if (!tooLong) {
                    line += buffer[i];
                    if (line.size() > ledger::kLongestLine) {
                        tooLong = true;
                        line.clear();
                    }
                }
            }
        }
        if (!line.empty() || tooLong) use();
    }
    if (error != plat::FileError::None) {
        why = path + " " + korvel::FileErrorWords(error, false);
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& why)
{
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0;
    }
    // Written beside, then put in place: a report cut short is never left as the file.
    const std::string part = path + ".part";
    {
        std::ofstream out(std::filesystem::path(plat::FromUtf8(part)), std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            why = "cannot write " + part;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(plat::FromUtf8(part), plat::FromUtf8(path), ec);
    if (ec) {
        why = "cannot put " + path + " in place: " + ec.message();
        return false;
    }
    return true;
}

std::string Line(const ledger::Group& g)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "%d results, %d passed, %d failed, yield %.1f %%, first-pass yield %.1f %% (%d boards)", g.results,
                  g.passed, g.failed, ledger::PassYield(g) * 100, ledger::FirstPassYield(g) * 100, g.boards);
    return text;
}

}  // namespace

void DefineReport(CLI::App& command, Options& options)
{
    command.add_option("LOG", options.reportFiles, "Record files (a station's, several stations', several days')")
        ->required();
    command.add_option("--csv", options.csv, "Also the figures as CSV to this file ('-': standard output)");
    command.add_option("--html", options.html, "Also the figures as a page to this file");
}

int RunReport(Options& options, station::RecordLog&)
{
    std::vector<ledger::Result> results;
    int skipped = 0;
    for (const std::string& path : options.reportFiles) {
        if (std::string why; !ReadResults(path, results, skipped, why)) {
            std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
            return kExitBadInput;
        }
    }
    const ledger::Figures figures = ledger::Compute(results);
    if (!options.quiet && options.csv != "-") {
        std::printf("report: %zu file(s), %s\n", options.reportFiles.size(), Line(figures.line).c_str());
        if (skipped > 0) std::printf("report: %d line(s) are no record it can read, and were skipped\n", skipped);
        if (!figures.first.empty()) {
            std::printf("report: from %s to %s, %.1f boards per hour\n", figures.first.c_str(), figures.last.c_str(),
                        figures.boardsPerHour);
        }
        for (const ledger::Group& station : figures.stations) {
            std::printf("station %s: %s\n", station.station.empty() ? "(unnamed)" : station.station.c_str(),
                        Line(station).c_str());
            for (const ledger::Group& socket : figures.sockets) {
                if (socket.station == station.station) {
                    std::printf("  socket %s: %s\n", socket.socket.c_str(), Line(socket).c_str());
                }
            }
        }
        if (!figures.hours.empty()) std::printf("per hour (UTC):\n");
        for (const auto& [hour, count] : figures.hours) std::printf("  %s:00  %d\n", hour.c_str(), count);
        if (!figures.reasons.empty()) std::printf("failures by reason:\n");
        int cumulative = 0;
        for (const auto& [outcome, count] : figures.reasons) {
            cumulative += count;
            std::printf("  %-24s %5d  %5.1f %%\n", outcome.c_str(), count, 100.0 * cumulative / figures.line.failed);
        }
    }
    std::string why;
    if (!options.csv.empty() && !WriteFile(options.csv, ledger::FiguresCsv(figures), why)) {
        std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
        return kExitCantCreate;
    }
    if (!options.html.empty() &&
        !WriteFile(options.html, LinePage(options.chinese, ledger::FiguresJson(figures).dump()), why)) {
        std::fprintf(stderr, "korvel-cli: %s\n", why.c_str());
        return kExitCantCreate;
    }
    return kExitOk;
}

}  // namespace cli
