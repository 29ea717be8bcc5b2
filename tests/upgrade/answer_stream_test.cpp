// The firmware upgrade against answer streams that are late, doubled, out of
// order or chatty: whatever comes, a run succeeds only when the flash holds
// the image and the device itself acknowledged the finish.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>

#include "answer_stream.h"
#include "test_files.h"

using devsim::BlockFault;
using korvel::Outcome;

namespace {

struct Row {
    std::string name;
    std::function<void(devsim::Faults&)> faults;
    std::size_t imageBytes = 600;  // three blocks
    std::optional<Outcome> outcome = std::nullopt;
    std::optional<ExchangeResult> exchange = std::nullopt;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr ExchangeResult kRefused = FromStatus(0xEE);

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (const devsim::Millis late : {1100, 2500, 5000}) {
        for (const bool outOfOrder : {false, true}) {
            const std::string tag = std::to_string(late) + (outOfOrder ? "OutOfOrder" : "InOrder");
            auto with = [=](std::function<void(devsim::Faults&)> more) {
                return [=](devsim::Faults& f) {
                    f.outOfOrder = outOfOrder;
                    more(f);
                };
            };
            // The erase answers ProgramBegin late; with no image nothing
            // but the finish's own answer can stand between it and the end.
            rows.push_back({"EraseOf" + tag + "EmptyImageRefusedFinish", with([=](auto& f) {
                                f.eraseMs = late;
                                f.finishFault = BlockFault::Refuse;
                            }),
                            0, Outcome::FinishRefused});
            rows.push_back({"EraseOf" + tag + "EmptyImage", with([=](auto& f) { f.eraseMs = late; }), 0,
                            outOfOrder ? std::nullopt : std::optional(Outcome::Success)});
            rows.push_back({"EraseOf" + tag + "SilentFinish", with([=](auto& f) {
                                f.eraseMs = late;
                                f.finishFault = BlockFault::Silent;
                            })});
            rows.push_back({"ProgramAnswers" + tag + "RefusedFinish", with([=](auto& f) {
                                f.lateAnswer[0xC0] = late;
                                f.finishFault = BlockFault::Refuse;
                            })});
            rows.push_back({"ProgramAnswers" + tag + "SilentFinish", with([=](auto& f) {
                                f.lateAnswer[0xC0] = late;
                                f.finishFault = BlockFault::Silent;
                            })});
            rows.push_back({"ProgramAnswers" + tag, with([=](auto& f) { f.lateAnswer[0xC0] = late; })});
            rows.push_back({"BlockAnswers" + tag + "RefusedFinish", with([=](auto& f) {
                                f.lateAnswer[0xC1] = late;
                                f.finishFault = BlockFault::Refuse;
                            })});
            rows.push_back({"ProgramAnswers" + tag + "DoubledRefusedFinish", with([=](auto& f) {
                                f.lateAnswer[0xC0] = late;
                                f.repeat[0xC0] = {1, 1};
                                f.finishFault = BlockFault::Refuse;
                            })});
        }
    }
    // Answers that come more often than they were asked for.
    // The hand-over is not looked between: the first block gets the last hand-over's answer.
    rows.push_back({"ProgramAnswersDoubled",
                    [](auto& f) {
                        f.repeat[0xC0] = {1, 1};
                    },
                    600, Outcome::BlockRefused, FromStatus(0xC0)});
    rows.push_back({"ProgramAnswersDoubledSilentFinish",
                    [](auto& f) {
                        f.repeat[0xC0] = {1, 1};
                        f.finishFault = BlockFault::Silent;
                    },
                    0, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    // The copy stands in for the silent block's answer: the stream is even
    // again, but more answers came than requests, which the look before the finish sees.
    rows.push_back({"BlockAnswersDoubledSilentBlock",
                    [](auto& f) {
                        f.repeat[0xC1] = {1, 1};
                        f.blockFault = BlockFault::Silent;
                        f.blockNumber = 2;
                    },
                    600, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    rows.push_back({"FinishAnswerDoubled",
                    [](auto& f) {
                        f.repeat[0xC0] = {1, 1};
                    },
                    0, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    rows.push_back({"BlocksAnsweredThreeTimes",
                    [](auto& f) {
                        f.repeat[0xC1] = {2, 1};
                    },
                    600, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    // Copies 20 ms apart come after the next request went out and stand in
    // for its answers; the shift shows at the finish, which gets a block's code.
    rows.push_back({"BlocksChatterAfterARefusal",
                    [](auto& f) {
                        f.repeat[0xC1] = {3, 20};
                        f.blockFault = BlockFault::Refuse;
                        f.blockNumber = 3;
                    },
                    600, Outcome::FinishRefused, FromStatus(0xC1)});
    // Statuses that are other commands' codes, with nothing of theirs owed: the request's own result.
    rows.push_back({"ProgramAnsweredWithThePingsCode", [](auto& f) { f.echoStatus[0xC0] = 0x01; }, 600,
                    Outcome::FinishRefused, FromStatus(0x01)});
    rows.push_back({"BlocksAnsweredWithTheProgramCode", [](auto& f) { f.echoStatus[0xC1] = 0xC0; }, 600,
                    Outcome::BlockRefused, FromStatus(0xC0)});
    rows.push_back(
        {"RefusedFinish", [](auto& f) { f.finishFault = BlockFault::Refuse; }, 600, Outcome::FinishRefused, kRefused});
    // Any hand-over command left unanswered: the finish's acknowledgement is its own.
    for (const std::uint8_t sub : {0x01, 0x03, 0x04, 0x05, 0x06, 0x07}) {
        for (const std::size_t bytes : {std::size_t{0}, std::size_t{600}}) {
            rows.push_back({"HandOver" + std::to_string(sub) + "Unanswered" + (bytes ? "" : "EmptyImage"),
                            [=](auto& f) { f.silentProgram = {sub}; }, bytes, Outcome::Success});
        }
    }
    rows.push_back({"EraseBehindAnUnansweredBegin",
                    [](auto& f) {
                        f.eraseMs = 5000;
                        f.silentProgram = {0x01};
                    },
                    600, Outcome::Success});
    // A copy later than any quiet period with the finish refused: the ping
    // behind the finish meets the refusal first.
    for (const devsim::Millis gap : {20, 400, 2900}) {
        rows.push_back({"ACopy" + std::to_string(gap) + "MsLaterThenARefusedFinish",
                        [=](auto& f) {
                            f.repeat[0xC0] = {1, gap};
                            f.finishFault = BlockFault::Refuse;
                        },
                        0, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    }
    // A block's copy 300 ms late, after the next request went out: the
    // finish meets the last block's answer, and its own comes behind it.
    rows.push_back({"ABlocksCopyLaterThanTheNextRequest",
                    [](auto& f) {
                        f.repeat[0xC1] = {1, 300};
                    },
                    600, Outcome::ExtraAnswers, ExchangeResult::ExtraAnswer});
    // The erase's answer split across ProgramBegin's time-out: its length
    // field in time, the rest after it. An honest device, whose late rest is
    // read as the rest of that answer, not as a frame of its own.
    for (const devsim::Millis split : {300, 1200}) {
        rows.push_back({"EraseAnswerSplit" + std::to_string(split) + "AcrossTheTimeout",
                        [=](auto& f) {
                            f.eraseMs = 800;
                            f.splitAnswer[0xC0] = split;
                        },
                        600, Outcome::Success});
    }
    // A lost block answer with the previous one again in its place: the device
    // took no block, so it refuses the finish.
    rows.push_back({"ALostBlockAnswerReplacedByACopy", [](auto& f) { f.lostWithCopy[0xC1] = 2; }, 600,
                    Outcome::FinishRefused, kRefused});
    return rows;
}

class LateAnswerTest : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(LateAnswerTest, SucceedsOnlyWithTheImageAndTheFinishsOwnAcknowledgement)
{
    const Row& row = GetParam();
    devsim::Options options;
    options.mode = devsim::Mode::Loader;
    row.faults(options.faults);
    const stream::Run run = stream::Firmware(options, testfiles::Pattern(row.imageBytes, 3));
    if (options.faults.outOfOrder) {
        // Outside the class the link is exact for: it reads the stream as an
        // in-order device's, so a late answer that overtakes may pass for a
        // later request's. What still holds is that only a success resets.
        EXPECT_EQ(run.resetIntoFirmware, run.result.ok()) << stream::Describe(options);
    } else {
        EXPECT_EQ(run.violation, "") << stream::Describe(options) << "\n" << run.wire;
    }
    if (row.outcome) {
        EXPECT_EQ(korvel::Name(run.result.outcome), std::string(korvel::Name(*row.outcome)));
    }
    if (row.exchange) {
        EXPECT_EQ(ExchangeText(run.result.exchange), ExchangeText(*row.exchange));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LateAnswerTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A minute of the suite's time; the sanitizers' build, some eighty times
// slower, runs a few seconds of the same streams.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kRandomFor = std::chrono::seconds(5);
#else
constexpr auto kRandomFor = std::chrono::seconds(60);
#endif

TEST(AnswerStreamTest, BothOraclesHoldForRandomStreams)
{
    // Seeded, so every run of the suite checks the same streams in the same
    // order (a faster machine only goes further); the fuzzer (scripts/fuzz) explores further.
    std::mt19937 random(20261231);
    const auto image = testfiles::Pattern(600, 4);
    const auto empty = std::vector<std::uint8_t>{};
    std::uint64_t streams = 0, successes = 0, honest = 0, outside = 0;
    const auto until = std::chrono::steady_clock::now() + kRandomFor;
    while (streams < 1000 || std::chrono::steady_clock::now() < until) {
        std::uint8_t bytes[48];
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const devsim::Options options = stream::OptionsFrom(bytes, sizeof bytes);
        const stream::Run result = stream::Firmware(options, bytes[0] & 0x80 ? empty : image);
        ASSERT_EQ(result.violation, "") << "stream " << streams << ": " << stream::Describe(options) << "\n"
                                        << result.wire;
        ++streams;
        successes += result.result.ok();
        honest += result.honest;
        outside += result.outsideTheGuarantee;
    }
    std::printf(
        "%llu streams: %llu successes, each with its image and its own acknowledgement; %llu honest "
        "devices, each upgraded; %llu outside the guarantee\n",
        static_cast<unsigned long long>(streams), static_cast<unsigned long long>(successes),
        static_cast<unsigned long long>(honest), static_cast<unsigned long long>(outside));
    EXPECT_GT(honest, streams / 20) << "the generator makes too few honest devices to hold that oracle";
}
