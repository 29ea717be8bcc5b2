// A journal as the line's ledger reads it, and a record file as the report
// reads it: any bytes. Each line becomes an upload row or none, never a
// crash; a row is JSON that carries its line whole; the figures of what the
// lines say are made and written; a time the ledger takes reads back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/figures.h"
#include "ledger/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, int> same;
    std::vector<ledger::Result> results;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? text.size() + 1 : end + 1;
        if (const auto row = ledger::RowOf(line, "station", same)) {
            const nlohmann::json sent = nlohmann::json::parse(row->json, nullptr, false);
            if (!sent.is_object() || sent.value("id", "") != row->id || row->id.empty()) std::abort();
            std::string kept = line;
            if (!kept.empty() && kept.back() == '\r') kept.pop_back();
            if (sent.value("line", "") != kept) std::abort();
            // A time the row gives is one the database takes, and reads back as itself.
            if (sent["at"].is_string()) {
                const std::string at = sent["at"];
                const auto seconds = ledger::ParseUtc(at);
                if (!seconds || ledger::UtcText(*seconds) != at) std::abort();
            }
            if (sent.dump().find('\0') != std::string::npos) std::abort();
        }
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (auto result = ledger::ResultOf(record, "station")) results.push_back(*result);
    }
    const ledger::Figures figures = ledger::Compute(results);
    if (figures.line.results != static_cast<int>(results.size())) std::abort();
    if (figures.line.passed + figures.line.failed != figures.line.results) std::abort();
    if (figures.line.boards > figures.line.results || figures.line.firstPassed > figures.line.boards) std::abort();
    (void)ledger::FiguresJson(figures).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)ledger::FiguresCsv(figures);
    return 0;
}
