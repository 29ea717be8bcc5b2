// The command table in-process: every row runs something, and the station's
// worker reads back exactly the arguments the station builds for it.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/suggest.h"
#include "station/worker_protocol.h"

namespace {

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
        EXPECT_TRUE(names.insert(command.name).second);
        EXPECT_NE(command.define, nullptr);
        EXPECT_NE(command.run, nullptr);
    }
    for (const char* name : {"firmware", "debug-module", "inspect", "list", "station"}) {
        ASSERT_NE(Find(name), nullptr) << name;
        EXPECT_STRNE(Find(name)->summary, "") << name << " is for people: help lists it";
    }
    EXPECT_STREQ(Find(station::worker::kCommand)->summary, "") << "the worker is not for people";
    EXPECT_FALSE(Find("inspect")->talksToDevice);
}

TEST(CommandsTest, TheWorkerReadsWhatTheStationWrites)
{
    const struct {
        const char* name;
        station::worker::Job job;
    } cases[] = {
        {"firmware and module",
         {"1-4", "/w/package.fw", "/w/module.hex", "0042", 3, "log.jsonl", true, true, "/w/batch.json"}},
        {"firmware only, no serial", {"2-1.3", "/w/package.fw", "", "", 1, "", false, false, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Options options;
        CLI::App app;
        CLI::App* job = app.add_subcommand(station::worker::kCommand);
        Find(station::worker::kCommand)->define(*job, options);
        job->add_option("--device", options.device);
        job->add_option("--json", options.json);
        job->add_flag("--trace", options.trace);
        std::vector<std::string> args = station::worker::Arguments(c.job);
        std::reverse(args.begin(), args.end());  // CLI11 takes them last first
        ASSERT_NO_THROW(app.parse(args));
        EXPECT_EQ(options.device, c.job.port);
        EXPECT_EQ(options.package, c.job.package);
        EXPECT_EQ(options.withModule, !c.job.hex.empty());
        if (options.withModule) {
            EXPECT_EQ(options.hex, c.job.hex);
        }
        EXPECT_EQ(options.serial, c.job.serial);
        EXPECT_EQ(options.attempt, c.job.attempt);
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
    EXPECT_EQ(cli::Closest("--jsno", words), "--json");
    EXPECT_EQ(cli::Closest("--verbose", words), "");
}
