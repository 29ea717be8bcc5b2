// Ten stations at once against one PostgreSQL on loopback, each claiming,
// recording and letting go of 1000 boards as a station does: the claims a
// second the server takes, and the 99th percentile of a claim's time.
// Prints two table rows for scripts/bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/db.h"
#include "ledger/ledger.h"
#include "counting_db.h"
#include "pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Setup runs on the main thread, the timed work on one thread per station, and the totals are
// taken after the join. The table rows are printed before the final check, so a run that returns 1
// there has still written its figures.
int main(int argc, char** argv)
{
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10;
    const int boards = argc > 2 ? std::atoi(argv[2]) : 1000;
    pgtest::PgServer server(true);
    if (!server.ok()) {
        std::fprintf(stderr, "ledger bench: %s\n", server.why().c_str());
        return 1;
    }
    // Declared before the ledgers, as are the server and the counter, so that all three outlive
    // them: locals are destroyed in reverse order.
    fixture::TempDir dir;
    std::atomic<long> claimStatements{0};
    std::vector<std::unique_ptr<ledger::Ledger>> line;
    for (int s = 0; s < stations; ++s) {
        std::string why;
        auto db = ledger::Connect(server.TcpUrl(), 5000, why);
        // Each station gets its own connection, and the schema is ensured one station at a time,
        // before any thread starts.
        if (!db || !ledger::EnsureSchema(*db, why)) {
            std::fprintf(stderr, "ledger bench: %s\n", why.c_str());
            return 1;
        }
        ledger::LedgerSettings settings;
        settings.url = server.TcpUrl();
        settings.station = "station-" + std::to_string(s + 1);
        settings.journal = (dir / (settings.station + ".jsonl")).string();
        settings.imageSha256 = std::string(64, 'a');
        settings.uniqueSerials = true;
        line.push_back(std::make_unique<ledger::Ledger>(
            settings, std::make_unique<pgtest::CountingDb>(std::move(db), claimStatements, "korvel.claim(")));
    }
    // One slot per station, sized up front: each thread appends only to its own inner vector, so
    // no lock is needed.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(stations));
    std::atomic<int> refused{0};
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s) {
        // s is captured by value because the loop goes on changing it; the rest is by reference
        // and stays alive until the join.
        threads.emplace_back([&, s] {
            // A start gate: each thread counts itself in, then yields until all have arrived, so
            // the stations claim at the same time.
            ++ready;
            while (ready < stations) std::this_thread::yield();
            ledger::Ledger& ledger = *line[static_cast<std::size_t>(s)];
            // Must name the same file as settings.journal above: s = 0 gives station-1.jsonl in
            // both places.
            const std::string journal = (dir / ("station-" + std::to_string(s + 1) + ".jsonl")).string();
            std::ofstream out(journal, std::ios::app);
            for (int b = 0; b < boards; ++b) {
                // Station and board number make each serial unique (S0-0, S0-1, S1-0), so stations
                // never compete for a board and any refusal counts as a failure.
                const std::string serial = "S" + std::to_string(s) + "-" + std::to_string(b);
                const auto t0 = Clock::now();
                const ledger::ClaimAnswer answer = ledger.Claim(serial, 30000);
                times[static_cast<std::size_t>(s)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (answer.state != ledger::ClaimAnswer::State::Claimed) ++refused;
                const nlohmann::json record = {{"id", serial},
                                               {"time", "2027-01-04T10:00:00Z"},
                                               {"port", "1-1"},
                                               {"serial", serial},
                                               {"procedure", "firmware"},
                                               {"outcome", {{"name", "success"}}},
                                               {"sha256", std::string(64, 'a')}};
                // Flushed so that the line has left the stream's buffer before JournalGrew is
                // called.
                out << record.dump() << "\n" << std::flush;
                ledger.JournalGrew();
                ledger.Release(serial);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Comes after the elapsed time is taken, so draining does not lower claims/s, and before the
    // rows are counted.
    for (auto& l : line) l->Flush(60000);
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    // With 10000 sorted times the index is 9900; with one it is 0.
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    const std::string rows = server.Psql("SELECT count(*) FROM korvel.records");
    const long claims = static_cast<long>(all.size());
    char label[96];
    std::snprintf(label, sizeof label, "ledger: %d stations x %d boards, claims/s", stations, boards);
    std::printf("| %-44s | %9.0f | %9s | %6s | %-7s |\n", label, claims / seconds, "-", "-", "-");
    std::printf("| %-44s | %9.2f | %9s | %6s | %-7s |\n", "ledger: a claim's time, 99th percentile (ms)", p99, "-", "-",
                "-");
    // Multiplying by 1.0 keeps the fraction: 10500 statements for 10000 claims print 1.05, not 1.
    std::printf("| %-44s | %9.2f | %9s | %6s | %-7s |\n", "ledger: round trips a claim", 1.0 * claimStatements / claims,
                "-", "-", "<= 1");
    // The count is compared as text, with its line end: 10000 claims need "10000\n".
    if (refused > 0 || rows != std::to_string(claims) + "\n") {
        std::fprintf(stderr, "ledger bench: %d claim(s) refused, %s rows for %ld records\n", refused.load(),
                     rows.c_str(), claims);
        return 1;
    }
    return 0;
}
