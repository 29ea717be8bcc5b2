// The command table in-process: every row runs something, and the station's
// worker reads back exactly the arguments the station builds for it; the
// console's report of a pause.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "cli/console_report.h"
#include "platform/pause.h"
#include "cli/suggest.h"
#include "station/worker_protocol.h"

namespace {

// Scans the table in order and returns the address of the matching row, so the table must outlive
// the pointer. An unknown name gives null, so a caller that dereferences the result relies on the
// row being there.
const cli::Command* Find(const std::string& name)
{
    for (const cli::Command& command : cli::Commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

}  // namespace

TEST(CommandsTest, EveryRowIsComplete)
{
    std::set<std::string> names;
    for (const cli::Command& command : cli::Commands()) {
        SCOPED_TRACE(command.name);
        // insert reports false for a name already in the set, so a repeated name fails here; Find
        // would only ever return the first of the two rows.
        EXPECT_TRUE(names.insert(command.name).second);
        EXPECT_NE(command.define, nullptr);
        EXPECT_NE(command.run, nullptr);
    }
    for (const char* name : {"firmware", "debug-module", "inspect", "list", "station"}) {
        // Asserts rather than expects, because the next line dereferences the row and a null would
        // crash the whole run.
        ASSERT_NE(Find(name), nullptr) << name;
        EXPECT_STRNE(Find(name)->summary, "") << name << " is for people: help lists it";
    }
    EXPECT_STREQ(Find(station::worker::kCommand)->summary, "") << "the worker is not for people";
    EXPECT_FALSE(Find("inspect")->talksToDevice);
}

TEST(CommandsTest, TheWorkerReadsWhatTheStationWrites)
{
    // The first row fills every field, including a serial with leading zeros and a text with
    // spaces that must arrive as one argument; the second leaves the optional fields empty.
    const struct {
        const char* name;
        station::worker::Job job;
    } cases[] = {
        {"firmware and module",
         {"1-4", "/w/package.fw", "/w/module.hex", "0042", 3, "log.jsonl", true, true, "/w/batch.json",
          "a board back later than its restarts, or another board"}},
        {"firmware only, no serial", {"2-1.3", "/w/package.fw", "", "", 1, "", false, false, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case: values left from the first, such as the serial 0042, would
        // otherwise show up in the second.
        cli::Options options;
        CLI::App app;
        CLI::App* job = app.add_subcommand(station::worker::kCommand);
        // The worker's own options come from its table row, while the three added below are bound
        // here by hand. CLI11 refuses a name added twice to one subcommand, so define must not add
        // those three too.
        Find(station::worker::kCommand)->define(*job, options);
        job->add_option("--device", options.device);
        job->add_option("--json", options.json);
        job->add_flag("--trace", options.trace);
        std::vector<std::string> args = station::worker::Arguments(c.job);
        std::reverse(args.begin(), args.end());  // CLI11 takes them last first
        ASSERT_NO_THROW(app.parse(args));
        EXPECT_EQ(options.device, c.job.port);
        EXPECT_EQ(options.package, c.job.package);
        // No flag in the job says whether there is a module: a non-empty hex path does. Without
        // one, options.hex is not compared.
        EXPECT_EQ(options.withModule, !c.job.hex.empty());
        if (options.withModule) {
            EXPECT_EQ(options.hex, c.job.hex);
        }
        EXPECT_EQ(options.serial, c.job.serial);
        EXPECT_EQ(options.attempt, c.job.attempt);
        EXPECT_EQ(options.ambiguity, c.job.ambiguity);
        EXPECT_EQ(options.json, c.job.records);
        EXPECT_EQ(options.trace, c.job.trace);
        EXPECT_EQ(options.serialsChange, c.job.serialsChange);
        EXPECT_EQ(options.batch, c.job.batch);
    }
}

TEST(CommandsTest, SuggestsTheNearestWithinTwoSlips)
{
    const std::vector<std::string> words = {"--package", "--device", "--json", "--max-devices"};
    EXPECT_EQ(cli::Closest("--pakage", words), "--package");
    EXPECT_EQ(cli::Closest("--max-device", words), "--max-devices");
    // Two swapped letters are at most two single-letter edits, so this is still within the limit;
    // the word below is further from every candidate and gives an empty string.
    EXPECT_EQ(cli::Closest("--jsno", words), "--json");
    EXPECT_EQ(cli::Closest("--verbose", words), "");
}

// On a terminal the loader's pause counts as it passes, on the pauses' clock
// (virtual here: the count follows it, no test waits two seconds), and stops
// the moment anything else is reported.
TEST(ConsoleReportTest, APauseCountsUntilTheNextReport)
{
    EXPECT_EQ(cli::ConsoleReport::Counted("waiting for the loader", 0, 2000), "waiting for the loader: 0.0 s of 2.0 s");
    // Tenths are cut off, not rounded: 1299 ms shows as 1.2, not 1.3.
    EXPECT_EQ(cli::ConsoleReport::Counted("w", 1299, 2000), "w: 1.2 s of 2.0 s");
    EXPECT_EQ(cli::ConsoleReport::Counted("w", 9000, 2000), "w: 2.0 s of 2.0 s") << "never past the pause";

    // Atomic because the count's thread reads it while the test advances it. The start is not
    // zero, so the count has to come from the time elapsed since the pause began.
    std::atomic<std::uint64_t> now{50000};
    const plat::ClockFunction before = plat::SetClockFunction([&] { return now.load(); });
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Flushes first so that buffered text is read too, then returns to the end so that the next
    // report appends instead of overwriting.
    const auto written = [&] {
        std::fflush(out);
        std::string text;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        std::fseek(out, 0, SEEK_END);
        return text;
    };
    // Waits for the count's thread to draw `text` (bounded; it draws every tenth of a second).
    const auto shows = [&](const std::string& text) {
        // 500 tries of 10 ms give the thread at least five seconds before the wait fails.
        for (int i = 0; i < 500; ++i) {
            if (written().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    {
        cli::ConsoleReport report(out, true, false);
        report.Waiting("waiting for the loader", 2000);
        EXPECT_TRUE(shows("waiting for the loader: 0.0 s of 2.0 s"));
        now += 700;
        EXPECT_TRUE(shows("waiting for the loader: 0.7 s of 2.0 s"));
        now += 800;
        EXPECT_TRUE(shows("waiting for the loader: 1.5 s of 2.0 s"));
        report.SetStatusText("升级进行中......");
        const std::string atStatus = written();
        // The clock now stands 1900 ms into the pause, so a count still running would draw 1.9 s;
        // the 250 ms of real sleep leaves time for two draws.
        now += 400;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(written(), atStatus) << "the count stopped at the next report";
        EXPECT_EQ(atStatus.find("1.9 s"), std::string::npos);
    }
    // Comes after the block that destroys the report, and before `now`, which the replaced clock
    // reads by reference, goes out of scope.
    plat::SetClockFunction(before);
    std::fclose(out);
}

// Off a terminal (a log, a pipe) a pause writes nothing at all.
TEST(ConsoleReportTest, OffATerminalAPauseWritesNothing)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        cli::ConsoleReport report(out, false, false);
        report.Waiting("waiting for the loader", 2000);
    }
    // Read after the report is destroyed, so anything its destructor wrote would also move the
    // position from zero.
    EXPECT_EQ(std::ftell(out), 0L);
    std::fclose(out);
}
