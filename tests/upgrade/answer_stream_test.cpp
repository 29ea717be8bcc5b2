// The firmware upgrade against answer streams that are late, doubled, out of
// order or chatty: whatever comes, a run succeeds only when the flash holds
// the image and the device itself acknowledged the finish.
#include <gtest/gtest.h>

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
    EXPECT_EQ(run.violation, "") << stream::Describe(options);
    if (row.outcome) {
        EXPECT_EQ(korvel::Name(run.result.outcome), std::string(korvel::Name(*row.outcome)));
    }
    if (row.exchange) {
        EXPECT_EQ(ExchangeText(run.result.exchange), ExchangeText(*row.exchange));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LateAnswerTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A few seconds of the suite's time in either build: the sanitizers' build
// runs these streams some eighty times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomStreams = 10000;
#else
constexpr int kRandomStreams = 100000;
#endif

TEST(AnswerStreamTest, TheRuleHoldsForRandomStreams)
{
    // Seeded and counted, so every run of the suite checks the same streams;
    // the fuzzer (scripts/fuzz) explores further.
    std::mt19937 random(20261216);
    const auto image = testfiles::Pattern(600, 4);
    for (int run = 0; run < kRandomStreams; ++run) {
        std::uint8_t bytes[16];
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const devsim::Options options = stream::OptionsFrom(bytes, sizeof bytes);
        const stream::Run result = stream::Firmware(options, image);
        ASSERT_EQ(result.violation, "") << "run " << run << ": " << stream::Describe(options) << "\n" << result.wire;
    }
}
