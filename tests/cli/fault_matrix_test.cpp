// Every fault of the emulated device, in both procedures, with the device
// starting in its firmware and in its loader, through korvel-cli and the real
// transport on real time: a run succeeds only with the device's memory
// holding exactly what was sent, fails with an exit code of its class, and
// ends within what the procedure's own time-outs allow.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "cli_run.h"
#include "test_files.h"
#include "test_name.h"

using namespace clirun;

namespace {

// The longest a run may take, from the procedure's own time-outs: ten
// connection attempts (200 ms pause, 1 s write, two 200 ms reads), the
// restart (2 s and 8 s more), three blocks and the hand-over (1 s write and
// two 1 s reads each), the finish (3 s reads), and start-up with slack; and
// where answers come after their time-out, each of the seven program
// commands waits out its time-out and a quiet port before the next request;
// and a flash erase of up to 5 s.
constexpr auto kBound = std::chrono::seconds(10 * 2 + 10 + 9 * 3 + 7 + 8 + 7 * 2 + 5);

struct Row {
    const char* faults;       // --fault SPEC, one or more
    bool emptyImage = false;  // a package with no image: only the start and the end of programming
};

// The rows about the restart wait it on real time; the others pass through
// the restart only on their way to their fault, and wait what the emulated
// device needs (it restarts in 300 ms).
bool AboutTheRestart(const Row& row) { return std::string(row.faults).find("restart-ms") != std::string::npos; }

// clang-format off
const Row kRows[] = {
    {"silent-pings=3"}, {"never-loader"}, {"restart-ms=2100"}, {"restart-ms=5000"}, {"restart-ms=20000"},
    {"block-silent=1"}, {"block-refuse=2"}, {"finish-silent"}, {"finish-refuse"}, {"disconnect-at-block=2"},
    {"refuse-open"},
    {"late=0x01:500"},     {"late=0x02:1500"},    {"late=0x04:1500"},    {"late=0xc0:1500"},    {"late=0xc1:1500"},
    {"status-one=0x01"},   {"status-one=0x02"},   {"status-one=0x04"},   {"status-one=0xc0"},   {"status-one=0xc1"},
    {"length=0x01:0"},     {"length=0x02:0"},     {"length=0x04:0"},     {"length=0xc0:5000"},  {"length=0xc1:5000"},
    {"bad-checksum=0x01"}, {"bad-checksum=0x02"}, {"bad-checksum=0x04"}, {"bad-checksum=0xc0"}, {"bad-checksum=0xc1"},
    // Answers past their time-out, which must never pass for a later request's.
    {"late=0x01:250"},
    {"late=0x01:250 --fault finish-refuse"},
    {"late=0xc0:1100", true},
    {"late=0xc0:1100 --fault finish-refuse", true},
    {"late=0xc0:1100 --fault finish-refuse"},
    {"late=0xc1:1100 --fault finish-refuse"},
    {"late=0x04:1100 --fault finish-refuse"},
    // The flash erase answered late, answers in another order, twice, or with another command's code.
    {"erase-ms=2500 --fault finish-refuse", true},
    {"erase-ms=5000", true},
    {"late=0xc0:3100 --fault finish-silent"},
    // A hand-over command left unanswered, copies at a distance, a lost answer with a copy in its place.
    {"program-silent=0x05"},
    {"program-silent=0x07", true},
    {"copy=0xc1:300 --fault block-silent=2"},
    {"copy=0xc0:500 --fault finish-refuse", true},
    {"lost-with-copy=0xc1:2"},
    {"twice=0xc0 --fault finish-silent", true},
    {"twice=0xc1 --fault block-silent=2"},
    {"chatter=0xc1:3 --fault block-refuse=2"},
    {"echo=0x02:0x01"},
    {"echo=0xc1:0xc0"},
    // A bulk pipe that halts instead of answering, and must be cleared.
    {"stall=0x01:1"}, {"stall=0xc0:2"}, {"stall=0xc1:2"},
};
// clang-format on

// What the test's name says of its row (stable, unlike the row's address).
void PrintTo(const Row& row, std::ostream* out) { *out << row.faults << (row.emptyImage ? ", empty image" : ""); }

// Whether the device acknowledged the end of programming: in the wire log
// each request is followed by the device's answer to it, if it made one; an
// acknowledgement is an answer with status 0xC0 (its checksum is not judged).
bool FinishAcknowledged(const fixture::TempDir& dir)
{
    const Lines wire = SplitLines(ReadText(dir / "state" / "wire.log"));
    bool acknowledged = false;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != "> 05 00 c0 02 c7") continue;
        const std::string answer = i + 1 < wire.size() ? wire[i + 1] : "";
        acknowledged = answer.rfind("< ", 0) == 0 && answer.substr(8, 2) == "c0";
    }
    return acknowledged;
}

class FaultMatrixTest : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(FaultMatrixTest, EndsCorrectlyInBothProceduresFromBothModes)
{
    const Row row = GetParam();
    const auto image = row.emptyImage ? std::vector<std::uint8_t>{} : testfiles::Pattern(600, 5);  // three blocks
    const auto module = testfiles::Pattern(40, 9);                                                 // one block
    for (const char* procedure : {"firmware", "debug-module"}) {
        for (const char* mode : {"firmware", "loader"}) {
            SCOPED_TRACE(std::string(procedure) + ", starting in the " + mode + ", --fault " + row.faults);
            fixture::TempDir dir;
            testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
            testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, module));
            const auto start = std::chrono::steady_clock::now();
            const std::string pause = AboutTheRestart(row) ? "" : "KORVEL_TEST_RESTART_PAUSE_MS=400 ";
            const CliRun run = Shell(dir, pause + kDevsim + " --state state --mode " + mode + " --fault " + row.faults +
                                              " -- " + kCli + " " + procedure);
            EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
            const auto memory = Memory(dir);
            ASSERT_EQ(memory.size(), 0x20000u) << run.out << run.err;
            if (run.exitCode == 0) {
                if (std::string(procedure) == "firmware") {
                    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << "a false success";
                    EXPECT_TRUE(FinishAcknowledged(dir)) << "a success the device did not acknowledge\n" << run.out;
                } else {
                    // The module with its 12-byte header stamped over its start.
                    EXPECT_EQ(memory[0x10000], 0x68) << "a false success";
                    EXPECT_TRUE(std::equal(module.begin() + 12, module.end(), memory.begin() + 0x1000C))
                        << "a false success";
                }
            } else {
                EXPECT_TRUE(run.exitCode == 69 || run.exitCode == 74) << run.exitCode << "\n" << run.out << run.err;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return TestNameOf(info.param.faults) + (info.param.emptyImage ? "_empty_image" : "");
                         });
