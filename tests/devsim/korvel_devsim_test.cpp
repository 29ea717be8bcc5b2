// korvel-devsim as a technician runs it: a command under the emulated device,
// the device's memory and wire log in a state directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "upgrade/procedures.h"
#include "test_files.h"
#include "test_name.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// exitCode keeps -1 when the shell did not exit normally. wire holds one log line per element, in
// the order of the log.
struct DevSimRun {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> wire;
    std::vector<std::uint8_t> memory;
};

// Read in binary so that memory.bin arrives byte for byte. A file that cannot be opened gives an
// empty string, so a missing log looks the same as an empty one.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `korvel-devsim ARGS` in `dir` and reads back DIR/state (or its subdirectory `device`).
DevSimRun DevSim(const fixture::TempDir& dir, const std::string& args, const std::string& device = "")
{
    // The cd makes relative names such as state and STM32.fw resolve inside the temporary
    // directory. args goes in unquoted, so the shell splits it into words and callers must quote
    // whatever has to stay whole.
    const std::string command = "cd '" + dir.path().string() + "' && '" KORVEL_DEVSIM "' " + args + " > out.txt 2>&1";
    const int status = std::system(command.c_str());
    DevSimRun run;
    // std::system returns a wait status, not an exit code, so it has to be unpacked first.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = ReadText(dir / "out.txt");
    const fs::path state = dir / "state" / device;
    std::istringstream wire(ReadText(state / "wire.log"));
    for (std::string line; std::getline(wire, line);) run.wire.push_back(line);
    const std::string memory = ReadText(state / "memory.bin");
    run.memory.assign(memory.begin(), memory.end());
    return run;
}

// Mirrors the helper's exit status: an outcome whose enumerator is 2 is expected as 3, which
// leaves 0 for success.
int Exit(Outcome outcome) { return outcome == Outcome::Success ? 0 : 1 + static_cast<int>(outcome); }

// The inner single quotes keep a path with spaces one shell word.
const std::string kHelper = "'" USB_UPGRADE "'";

}  // namespace

TEST(KorvelDevsimTest, UpgradesTheEmulatedDeviceAndKeepsItsState)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(1000, 3);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    const DevSimRun run = DevSim(dir, "--state state -- " + kHelper + " firmware");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("升级成功"), std::string::npos);
    // Must hold before the indexing below; a missing memory.bin would give a size of 0.
    ASSERT_EQ(run.memory.size(), 0x20000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), run.memory.begin()));
    // The image fills offsets 0 to 999, so the first byte after it must still be erased.
    EXPECT_EQ(run.memory[1000], 0xFF);
    ASSERT_GE(run.wire.size(), 4u);
    // A frame starts with its total length, low byte first, and ends with the low byte of the sum
    // of the bytes before it: 04 + 00 + 01 = 05.
    EXPECT_EQ(run.wire[0], "> 04 00 01 05");
    EXPECT_EQ(run.wire[1], "< 04 00 01 05");
    // The payload is ASCII "RST-F". The nine bytes sum to 17a before the checksum is added, so the
    // checksum is 7a. Being last, the request has no logged answer.
    EXPECT_EQ(run.wire.back(), "> 09 00 05 52 53 54 2d 46 7a");

    // The next run starts from the memory the last one left, with a fresh wire log.
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100)));
    const DevSimRun second = DevSim(dir, "--state state -- " + kHelper + " debug-module");
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), second.memory.begin()));
    // Offset 0x10000 is address 0x08010000 less the flash base 0x08000000.
    EXPECT_EQ(second.memory[0x10000], 0x68);
    EXPECT_EQ(second.wire[2], "> 04 00 02 06");
}

namespace {

struct FaultCase {
    // Goes into the command line before the "--", and also supplies the test's name.
    const char* args;
    Outcome outcome;
    const char* inWire;  // a line the wire log must hold, or ""
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase; without it a failure prints the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.args; }

// clang-format off
const FaultCase kFaultCases[] = {
    {"--fault silent-pings=3", Outcome::Success, ""},
    {"--fault never-loader", Outcome::NotInLoader, ""},
    {"--fault restart-ms=3000", Outcome::Success, ""},  // slow, but waited for
    {"--fault restart-ms=20000", Outcome::DeviceDidNotReturn, ""},
    {"--mode loader --fault block-refuse=2", Outcome::BlockRefused, "< 04 00 ee f2"},
    {"--mode loader --fault block-silent=1", Outcome::BlockRefused, ""},
    {"--mode loader --fault finish-refuse", Outcome::FinishRefused, ""},
    {"--mode loader --fault late=0x04:1500", Outcome::NotInLoader, ""},
    {"--mode loader --fault status-one=0xc0", Outcome::FinishRefused, "< 04 00 01 05"},
    {"--mode loader --fault length=0x04:0", Outcome::NotInLoader, "< 00 00"},
    {"--mode loader --fault length=0x04:5000", Outcome::NotInLoader, ""},  // 4092 payload bytes, not 6
    {"--mode loader --fault bad-checksum=0x04", Outcome::Success, "< 0a 00 04 04 00 00 01 02 10 da"},
    {"--mode loader --fault disconnect-at-block=2", Outcome::BlockRefused, ""},
    {"--fault refuse-open", Outcome::DeviceUnreachable, ""},
};
// clang-format on

class KorvelDevsimFaultTest : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

TEST_P(KorvelDevsimFaultTest, EndsAsTheRealTransportSeesIt)
{
    const FaultCase& c = GetParam();
    fixture::TempDir dir;
    // The image must need at least two blocks, or the faults set for block 2 would never fire.
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(600)));
    const DevSimRun run = DevSim(dir, std::string("--state state ") + c.args + " -- " + kHelper + " firmware");
    EXPECT_EQ(run.exitCode, Exit(c.outcome)) << run.output;
    // Looks at the first character, so inWire must not be null. The find compares whole lines: in
    // the bad-checksum row the bytes sum to 25, and the expected line ends in da, its complement.
    if (*c.inWire) {
        EXPECT_NE(std::find(run.wire.begin(), run.wire.end(), c.inWire), run.wire.end());
    }
}

// GoogleTest requires unique names within a suite, so two rows must not have args that TestNameOf
// turns into the same name.
INSTANTIATE_TEST_SUITE_P(EachFault, KorvelDevsimFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return TestNameOf(info.param.args); });

TEST(KorvelDevsimTest, SeveralDevicesKeepTheirOwnState)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    const DevSimRun first = DevSim(dir, "--state state --count 2 --mode loader -- " + kHelper + " firmware", "1");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_FALSE(first.wire.empty());
    const DevSimRun second = DevSim(dir, "--state state --count 2 --mode loader -- true", "2");
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.wire.empty()) << "the second device was not touched";
    // Comparing the full contents also proves that the second device's state was written, since a
    // missing file would read as empty and the wire check above would still pass.
    EXPECT_EQ(second.memory, std::vector<std::uint8_t>(0x20000, 0xFF));
}

TEST(KorvelDevsimTest, ItsCommandLine)
{
    fixture::TempDir dir;
    const DevSimRun help = DevSim(dir, "--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("disconnect-at-block=K"), std::string::npos);
    // true would exit with 0, so 64, the customary usage-error status, shows that the bad option
    // was caught.
    EXPECT_EQ(DevSim(dir, "--fault no-such-fault -- true").exitCode, 64);
    EXPECT_EQ(DevSim(dir, "--mode sideways -- true").exitCode, 64);
    EXPECT_EQ(DevSim(dir, "--state state").exitCode, 64) << "no command";
    EXPECT_EQ(DevSim(dir, "-- false").exitCode, 1) << "the command's own status";
    // The single quotes keep the outer shell from expanding $$, so the inner sh signals itself.
    // Death by signal 15 is then reported the way shells do it, as 143.
    EXPECT_EQ(DevSim(dir, "-- sh -c 'kill -TERM $$'").exitCode, 128 + 15);
}
