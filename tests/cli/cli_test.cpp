// korvel-cli end to end: the built program beside Strell and Taphel, the
// device emulated by korvel-devsim, real files in a scratch directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "transport_cases.h"
#include "fixture.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace clirun;

namespace {

// True when text holds no control byte except the newline. The cast matters because the status
// lines are Chinese UTF-8: where char is signed, those bytes are negative and would count as below
// 0x20. Empty text passes.
bool Plain(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return false;
    }
    return true;
}

}  // namespace

// Three runs share one scratch directory on purpose. The emulated memory is kept there between
// runs, so the second run can show that writing the module leaves the firmware of the first in
// place.
TEST(CliTest, FirmwareAndDebugModuleOnTheEmulatedDevice)
{
    fixture::TempDir dir;
    // 700 bytes travel as blocks of 256, 256 and 188, which gives the progress lines expected
    // below: 256/700 is 36.57%, cut to 36, then 512/700 is 73.14%, cut to 73, then 100.
    const auto image = testfiles::Pattern(700, 2);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)));

    // Already in its loader: no reset, so no 2000 ms wait for the restart.
    const CliRun firmware = OnDevice(dir, "--mode loader", "firmware");
    ASSERT_EQ(firmware.exitCode, 0) << firmware.out << firmware.err;
    // The result alone on standard output: what was written where, in one line.
    const Lines lines = firmware.lines();
    // Has to stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << firmware.out;
    // rfind with position 0 is a starts-with test, and the text ends where the digest begins, so
    // the digest itself is not pinned. The range names the last byte written: 0x08000000 + 700 -
    // 1, where 699 is 0x2BB.
    EXPECT_EQ(lines[0].rfind("korvel-cli: wrote the firmware, 700 bytes to 0x08000000..0x080002BB (SHA-256 ", 0), 0u)
        << lines[0];
    // The text stops before the duration, which differs from run to run.
    EXPECT_NE(lines[0].find("on port 1-1 SN 0001 in "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("acknowledged by the loader (the protocol has no read-back)"), std::string::npos);
    // Progress and status on standard error.
    EXPECT_EQ(SplitLines(firmware.err), (Lines{"升级进行中......", "  256 of 700 bytes (36%)",
                                               "  512 of 700 bytes (73%)", "  700 of 700 bytes (100%)", "升级成功"}));
    EXPECT_TRUE(Plain(firmware.out + firmware.err)) << "no control characters off a terminal";
    auto memory = Memory(dir);
    // std::equal is given no end for the memory, so a file shorter than the image would be read
    // past its end. The size is asserted first to rule that out.
    ASSERT_EQ(memory.size(), 0x20000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));

    const CliRun module = OnDevice(dir, "", "debug-module");
    ASSERT_EQ(module.exitCode, 0) << module.out << module.err;
    EXPECT_EQ(SplitLines(module.err).front(), "准备更新调试模块......");
    EXPECT_EQ(SplitLines(module.err).back(), "更新调试模块成功");
    // The same inclusive range as for the firmware: 299 is 0x12B, so the last byte lies at
    // 0x0801012B.
    EXPECT_EQ(module.out.rfind("korvel-cli: wrote the debug module, 300 bytes to 0x08010000..0x0801012B", 0), 0u)
        << module.out;
    memory = Memory(dir);
    // Offset 0x10000 in the memory file is address 0x08010000, the start of the module. A 12-byte
    // header is stamped over that start, so this byte is compared with a fixed value and not with
    // the pattern.
    EXPECT_EQ(memory[0x10000], 0x68);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << "the firmware is still there";

    const CliRun quiet = OnDevice(dir, "--mode loader", "--quiet firmware --package STM32.fw");
    EXPECT_EQ(quiet.exitCode, 0);
    // With --quiet the result shrinks to one line per board, and the progress and status lines
    // disappear from standard error.
    EXPECT_EQ(quiet.lines(), Lines{"port 1-1 SN 0001: done"});
    EXPECT_EQ(quiet.err, "");
}

// Runs a table of inputs and device faults. Code 65 goes with an input file that is absent or
// unusable, 69 with a device that cannot be reached, 74 with one that refuses or falls silent once
// programming is under way. The package with no image is the row that succeeds, with a message.
TEST(CliTest, EachFailureHasItsExitCode)
{
    const std::string hex = testfiles::Hex(0x08010000, testfiles::Pattern(300));
    // The first 64 bytes end at 0x0801003F and the next begin at 0x08012000. The gap between them
    // is what makes two segments.
    const std::string twoSegments =
        testfiles::Hex({{0x08010000, testfiles::Pattern(64)}, {0x08012000, testfiles::Pattern(64)}});
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        // An empty vector writes no file, whereas Package({}) yields a real file whose image is
        // empty; the two rows expect 65 and 0. RawPackage(200, 150, 60) describes an image that
        // ends at 210 in a file of 200 bytes.
        std::vector<std::uint8_t> package;  // empty: none
        std::string hex;                    // empty: none
        // The empty string is not the same as nullptr: it starts the emulated device with no extra
        // options.
        const char* devsim;                 // nullptr: no device at all
        const char* args;
        int exitCode;
        // Text the run must contain, not the whole output. For block-refuse=2, blocks count from
        // one and hold 256 bytes, so block 2 starts at 0x08000100 and the 256 bytes of block 1 are
        // already written.
        const char* says;
    } cases[] = {
        {"missing package", {}, "", "", "firmware", 65, "程序文件丢失,请联系设备厂商"},
        {"a package with no image", testfiles::Package({}), "", "--mode loader", "firmware", 0,
         "the package holds no image: only the start and the end of programming are sent"},
        {"missing package named", {}, "", "", "firmware --package other.fw", 65, "程序文件丢失,请联系设备厂商"},
        {"112-byte package", testfiles::RawPackage(112, 0, 0), "", "", "firmware", 65, "程序文件丢失"},
        {"image outside the file", testfiles::RawPackage(200, 150, 60), "", "", "firmware", 65, "程序文件损坏"},
        {"no device", testfiles::Package(testfiles::Pattern(64)), "", nullptr, "firmware", 69,
         "no device answered after ten attempts"},
        {"a block refused", testfiles::Package(testfiles::Pattern(600)), "", "--mode loader --fault block-refuse=2",
         "firmware", 74, "block 2 at 0x08000100: status 0xEE; 256 bytes written"},
        {"a silent finish", testfiles::Package(testfiles::Pattern(64)), "", "--mode loader --fault finish-silent",
         "firmware", 74, "the device did not acknowledge the end of programming (finish-refused)"},
        {"two segments", {}, twoSegments, "", "debug-module", 65, "does not hold exactly one segment"},
        {"a malformed hex file", {}, ":1000000001\n", "", "debug-module", 65, "JTAG.hex文件读取失败"},
        {"a module the device never takes", {}, hex, "--fault refuse-open", "debug-module", 69, "更新调试模块失败!"},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so a file or device state left by one row cannot hide a
        // missing file in the next.
        fixture::TempDir dir;
        if (!c.package.empty()) testfiles::Write(dir / "STM32.fw", c.package);
        if (!c.hex.empty()) testfiles::Write(dir / "JTAG.hex", c.hex);
        // The choice rests on the pointer being null, not on the text being empty.
        const CliRun run = c.devsim ? OnDevice(dir, c.devsim, c.args) : WithoutDevice(dir, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << run.out;
        EXPECT_TRUE(Plain(run.out)) << run.out;
    }
}

TEST(CliTest, SeveralBoardsAndNoneNamedAreAllLeftAlone)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(300, 5);
    testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
    const CliRun run = OnDevice(dir, "--count 2 --mode loader", "--json out.jsonl firmware");
    EXPECT_EQ(run.exitCode, 64) << run.out << run.err;
    for (const std::string& says : {std::string("2 0483:5757 devices are attached; nothing was sent to any"),
                                    "--device " + Port(1) + "        SN 0001",
                                    "--device " + Port(2) + "        SN 0002", std::string("'korvel-cli list'")}) {
        EXPECT_TRUE(run.Says(says)) << says << "\n" << run.out;
    }
    for (const char* device : {"1", "2"}) {
        EXPECT_EQ(ReadText(dir / "state" / device / "wire.log"), "") << "a frame reached device " << device;
    }
    const auto record = nlohmann::json::parse(ReadText(dir / "out.jsonl"));
    EXPECT_EQ(record["outcome"]["name"], "several-devices");
    EXPECT_EQ(record["devices"].size(), 2u);
    // Named, one of them is written.
    const CliRun named = OnDevice(dir, "--count 2 --mode loader", "--device " + Port(2) + " --quiet firmware");
    EXPECT_EQ(named.exitCode, 0) << named.out << named.err;
}

// With "--json -" standard output must be readable by a program line by line, so whatever is meant
// for people has to move to standard error, on success and on failure alike.
TEST(CliTest, JsonOnStandardOutputCarriesTheRecordsAlone)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300, 6)));
    // clang-format off
    const struct {
        const char* devsim;  // nullptr: no device
        // The first two rows differ in where the options stand: before the command and after it.
        // Both orders have to work.
        const char* args;
        int exitCode;
        // One line per record. A list of two boards gives two records, and a list that finds no
        // device still gives one, so a reader never meets empty output in these rows.
        std::size_t records;
    } cases[] = {
        {"--mode loader", "--json - firmware", 0, 1},
        {"--mode loader", "firmware --quiet --json -", 0, 1},
        {"--mode loader --fault block-refuse=1", "--json - firmware", 74, 1},
        {"--count 2", "--json - list", 0, 2},
        {nullptr, "--json - list", 69, 1},
        {nullptr, "--json - inspect STM32.fw", 0, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun run = c.devsim ? OnDevice(dir, c.devsim, c.args) : WithoutDevice(dir, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const Lines lines = run.lines();
        // A stray human line on standard output would raise this count even before the JSON check
        // below rejects it.
        EXPECT_EQ(lines.size(), c.records) << run.out;
        for (const std::string& line : lines) {
            // accept reports bad JSON as false instead of throwing, so the remaining lines are
            // still checked and the offending one is printed.
            EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        }
        // This covers the --quiet row too, although --quiet without --json leaves standard error
        // empty in the first test.
        EXPECT_FALSE(run.err.empty()) << "the human lines go to standard error";
    }
}

// refuse-open makes a board that is attached but cannot be opened. The message must give that
// cause and the remedy, not the general one for a device that does not answer.
TEST(CliTest, ADeviceHeldElsewhereIsTheOnlyReasonAndTheNextStepFollows)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    const CliRun run = OnDevice(dir, "--mode loader --fault refuse-open", "firmware --json records.jsonl");
    EXPECT_EQ(run.exitCode, 69) << run.out;
    EXPECT_TRUE(
        run.Says("korvel-cli: the device is attached, but another program holds it (device-busy); next: close "
                 "the other programs that use the device"))
        << run.out;
    // Both causes end with exit code 69, so the text is what tells them apart.
    EXPECT_FALSE(run.Says("no device answered")) << run.out;
    EXPECT_FALSE(run.Says("WinUSB")) << "no other platform's words";
    const auto records = ReadText(dir / "records.jsonl");
    // A search in the raw text, so it depends on the record being written compactly, with no space
    // after the colon.
    EXPECT_NE(records.find("\"name\":\"device-busy\""), std::string::npos) << records;
    // list names the board all the same, and says what to do.
    const CliRun list = OnDevice(dir, "--fault refuse-open", "list");
    // The runs of spaces are the column padding of the list and part of what is compared; a change
    // of column width breaks this text.
    EXPECT_TRUE(
        list.Says("port 1-1         SN 0001             cannot be opened: interface busy; close the other "
                  "programs that use the device"))
        << list.out;
}

TEST(CliTest, AFailureLeavesStandardOutputEmptyAndAMissingPortNamesTheAttachedOnes)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    const CliRun refused = OnDevice(dir, "--mode loader --fault finish-refuse", "firmware");
    EXPECT_EQ(refused.exitCode, 74);
    EXPECT_EQ(refused.out, "") << "a failure is no result";
    EXPECT_EQ(SplitLines(refused.err).back(),
              "korvel-cli: the device did not acknowledge the end of programming (finish-refused); next: try again: "
              "the device is still in its loader and takes the whole image again");

    const CliRun elsewhere = OnDevice(dir, "--mode loader", "firmware --device 9-9");
    EXPECT_EQ(elsewhere.exitCode, 69) << elsewhere.err;
    // Said before the tries, not only after them.
    EXPECT_EQ(SplitLines(elsewhere.err).front(),
              "korvel-cli: nothing is attached on port 9-9; attached: 1-1 (SN 0001); waiting 2 s for a device to "
              "answer there")
        << elsewhere.err;
    EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "nothing sent to the board on another port";
}

// Compares two independent records of one conversation: what the program says it sent and
// received, and what the emulated device logged.
TEST(CliTest, TraceShowsTheFramesTheDeviceSaw)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)));
    for (const char* command : {"firmware", "debug-module"}) {
        const CliRun run = OnDevice(dir, "--mode loader", std::string("--trace ") + command);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Lines frames;
        for (const std::string& line : SplitLines(run.err)) {
            // Progress and status lines share standard error with the trace, so the frames are
            // picked out by their direction mark, "> " for requests and "< " for answers.
            if (line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) frames.push_back(line);
        }
        // The whole sequences must match, in order and in both directions. Both commands use one
        // directory, so this also needs the log to hold the latest run alone.
        EXPECT_EQ(frames, SplitLines(ReadText(dir / "state" / "wire.log"))) << command;
    }
}

// inspect reads a file without a device and reports whether it would be used. Accepted files end
// with 0, the others with 65, and the reason must be named.
TEST(CliTest, InspectSaysWhatKorvelWouldDo)
{
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        std::string file;
        // An empty string means that no file is written, which the "no such file" row uses. In the
        // "l.hex" row the pieces overlap at 0x08010004 with the same value 5, which is allowed,
        // and at 0x08010005 with 6 against 9, which is the conflict reported.
        std::string content;
        // The length rows sit at the limits: 8 bytes cannot hold the 12-byte header, and 0x4000 is
        // already too long, so 0x3FFF is the longest length that passes that check.
        int exitCode;
        std::vector<std::string> says;
    } cases[] = {
        {"a package", "a.fw", [] {
             // Names one field and leaves the rest at their defaults. The address is printed in
             // both bases: 0x08004000 is 134217728 + 16384 = 134234112.
             auto p = testfiles::Package(testfiles::Pattern(300), {.startAddress = 0x08004000});
             // Built from iterators because a package may contain zero bytes, at which a
             // conversion from a C string would stop.
             return std::string(p.begin(), p.end());
         }(), 0, {"startAddress   0x08004000 (134234112)", "imageLength    0x0000012C (300)", "loads"}},
        {"a 112-byte package", "b.fw", std::string(112, '\0'), 65, {"112 bytes or shorter"}},
        {"an image outside the file", "c.fw", [] {
             // The image would span bytes 150 to 209 of a 200-byte file.
             auto p = testfiles::RawPackage(200, 150, 60);
             return std::string(p.begin(), p.end());
         }(), 65, {"dataOffset     0x00000096 (150)", "outside the file"}},
        {"a module", "d.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)), 0,
         {"1 segment", "start 0x08010000  length 0x012C (300)", "taken"}},
        {"two segments", "e.hex", testfiles::Hex({{0x08010000, {1, 2}}, {0x08010010, {3}}}), 65,
         {"2 segments", "not taken: the hex file does not hold exactly one segment"}},
        {"a module too long", "f.hex", testfiles::Hex(0x08010000, testfiles::Pattern(0x4000)), 65,
         {"not taken: the module is 0x4000 bytes or longer"}},
        {"a module too short", "g.hex", testfiles::Hex(0x08010000, testfiles::Pattern(8)), 65,
         {"shorter than its 12-byte header"}},
        {"a module in the wrong place", "h.hex", testfiles::Hex(0x08010004, testfiles::Pattern(64)), 65,
         {"does not start at 0x08010000"}},
        {"a bad checksum", "i.hex", ":020000040800F2\n:0100000001FF\n", 65,
         {"i.hex line 2: the checksum is 0xFF, the record needs 0xFE", "cannot be read", "JTAG.hex文件读取失败"}},
        {"an unknown record type", "j.hex", ":020000040800F2\n\n:0100000701F7\n", 65,
         {"j.hex line 3: a record of type 0x07 is not Intel HEX"}},
        {"data outside the image", "k.hex", testfiles::Hex(0x08020010 - 0x10, testfiles::Pattern(0x20)), 65,
         {"k.hex line 2: address 0x08020000 is outside 0x08000000..0x0801FFFF"}},
        {"conflicting bytes", "l.hex",
         testfiles::Hex({{0x08010000, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x08010004, {5, 9}}}), 65,
         {"l.hex: bytes at 0x08010005 are given twice with different values (lines 2 and 4)"}},
        {"no such file", "missing.fw", "", 65, {"cannot be opened"}},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        if (!c.content.empty()) testfiles::Write(dir / c.file, c.content);
        const CliRun run = WithoutDevice(dir, "inspect " + c.file);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        for (const auto& text : c.says) EXPECT_TRUE(run.Says(text)) << text << "\n" << run.out;
    }
}

TEST(CliTest, ListAndOneProcessPerDevice)
{
    fixture::TempDir dir;
    const auto image = testfiles::Pattern(500, 8);
    // One package each: a run holds its package file for itself while it works.
    testfiles::Write(dir / "one.fw", testfiles::Package(image));
    testfiles::Write(dir / "two.fw", testfiles::Package(image));
    const CliRun run =
        Shell(dir, kDevsim + " --state state --count 2 --mode loader -- sh -c \"" + kCli + " list && (" + kCli +
                       " --device " + Port(2) + " --quiet firmware --package two.fw > two.txt & " + kCli +
                       " firmware --package one.fw --quiet --device " + Port(1) + " > one.txt & wait)\"");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.Says("port " + Port(1) + "         SN 0001             mode word 0x10020100 (loader)")) << run.out;
    EXPECT_TRUE(run.Says("port " + Port(2) + "         SN 0002             mode word 0x10020100 (loader)")) << run.out;
    EXPECT_EQ(ReadText(dir / "one.txt"), "port " + Port(1) + " SN 0001: done\n");
    EXPECT_EQ(ReadText(dir / "two.txt"), "port " + Port(2) + " SN 0002: done\n");
    for (const char* device : {"1", "2"}) {
        const auto memory = Memory(dir, device);
        ASSERT_EQ(memory.size(), 0x20000u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << device;
    }

    // Pinned to a port with no device: nothing is touched.
    const CliRun absent = OnDevice(dir, "", "--device 1-7 --quiet firmware --package one.fw");
    EXPECT_EQ(absent.exitCode, 69);
}

TEST(CliTest, ItsCommandLine)
{
    fixture::TempDir dir;
    const CliRun help = WithoutDevice(dir, "--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.Says("74  the device refused or stopped answering"));
    const CliRun version = WithoutDevice(dir, "--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.Says("korvel-cli 1.0.0.1"));
    const CliRun subcommandHelp = WithoutDevice(dir, "firmware --help");
    EXPECT_EQ(subcommandHelp.exitCode, 0);
    for (const char* option : {"--package", "--quiet", "--trace", "--device"}) {
        EXPECT_TRUE(subcommandHelp.Says(option)) << option << "\n" << subcommandHelp.out;
    }
    // clang-format off
    const struct {
        const char* args;
        int exitCode;
        const char* says;
        const char* never;
    } cases[] = {
        {"help", 0, "station", "is not a command"},
        {"help station", 0, "--max-devices", "firmware  "},
        {"help flash", 64, "'flash' is not a command", "Usage"},
        {"-V", 0, "korvel-cli 1.0.0.1", "Usage"},
        {"firmwre", 64, "'firmwre' is not a command. Did you mean 'firmware'?", "A subcommand is required"},
        {"--quiet --json - lsit", 64, "Did you mean 'list'?", "A subcommand is required"},
        // The words of neighbouring tools get ours.
        {"flash", 64, "'flash' is not a command. Did you mean 'firmware'?", "A subcommand is required"},
        {"write x.fw", 64, "Did you mean 'firmware'?", "A subcommand is required"},
        {"firmware -p 1-1 x.fw", 64, "'-p' is not an option of firmware. Did you mean '--device'?", "Usage"},
        {"list -q", 64, "Did you mean '--quiet'?", "Usage"},
        {"firmware -v x.fw", 64, "Did you mean '--trace'?", "Usage"},
        {"--versoin", 64, "Did you mean '--version'? Run 'korvel-cli help' for its options.", "help '"},
        // Each command's help lists its own exit codes.
        {"help inspect", 0, "74  the device refused", "130 stopped"},
        {"help list", 0, "69  a part missing", "65  an input file"},
        {"help station", 0, "75  station: none failed", "device-job"},
        {"help firmware", 0, "130 stopped between blocks", "75  station"},
        {"station --package x.fw --max-devices 0", 64, "must be a whole number, 1 or more", "9223372036854775807"},
        {"station --package x.fw --max-devices many", 64, "must be a whole number, 1 or more", "9223372036854775807"},
        {"firmware --pakage x.fw", 64, "'--pakage' is not an option of firmware. Did you mean '--package'?",
         "The following argument"},
        {"station --max-device 2 --package x.fw", 64, "Did you mean '--max-devices'?", "The following argument"},
        {"inspect --device 1-1 x.fw", 64, "'--device' is not an option of inspect", "Did you mean"},
        {"help device-job", 64, "'device-job' is not a command", "--attempt"},
        // The file as an argument, as dfu-util and esptool take theirs.
        {"firmware nothing-here.fw", 65, "nothing-here.fw cannot be opened", "STM32.fw cannot"},
        {"debug-module nothing-here.hex", 65, "nothing-here.hex: cannot be opened", "JTAG.hex:"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun run = WithoutDevice(dir, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says) || run.err.find(c.says) != std::string::npos) << run.out << run.err;
        EXPECT_FALSE(run.Says(c.never) || run.err.find(c.never) != std::string::npos) << run.out << run.err;
    }
    EXPECT_EQ(WithoutDevice(dir, "").exitCode, 64);
    EXPECT_EQ(WithoutDevice(dir, "firmware --no-such-option").exitCode, 64);
    EXPECT_EQ(WithoutDevice(dir, "inspect").exitCode, 64);
}

namespace {

// Carries a shared case as its parameter and needs no set-up of its own; the table is bound to it
// at the end of the file.
class SharedCaseTest : public ::testing::TestWithParam<transportcases::Case> {};

}  // namespace

TEST_P(SharedCaseTest, EndsAsOnTheOtherTransport)
{
    const transportcases::Case& c = GetParam();
    const auto image = transportcases::Image();
    fixture::TempDir dir;
    transportcases::WriteInputs(dir.path(), c);
    std::string devsim = std::string("--mode ") + c.mode;
    std::istringstream faults(c.faults);
    for (std::string fault; std::getline(faults, fault, ';');) devsim += " --fault " + fault;
    const CliRun run = OnDevice(dir, devsim, std::string("--json out.jsonl ") + c.procedure);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(run.Says(c.says)) << run.out;
    EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "out.jsonl"))["outcome"]["name"], c.outcome);
    if (c.exitCode != 0) {
        EXPECT_TRUE(run.Says(transportcases::Verdict(c.outcome))) << run.out;
        // The same run for a Chinese user: the table's Chinese row, and the
        // account of the block or line in Chinese too.
        fixture::TempDir again;
        transportcases::WriteInputs(again.path(), c);
        const CliRun zh = clirun::Shell(
            again, "LC_ALL=zh_CN.UTF-8 " + kDevsim + " --state state " + devsim + " -- " + kCli + " " + c.procedure);
        EXPECT_EQ(zh.exitCode, c.exitCode) << zh.err;
        EXPECT_TRUE(zh.Says(transportcases::Verdict(c.outcome, true))) << zh.out << zh.err;
        EXPECT_EQ(zh.err.find("; next: "), std::string::npos) << "no English reason left: " << zh.err;
    }
    if (c.exitCode == 0 && std::string(c.procedure) == "firmware") {
        const auto memory = Memory(dir);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
    }
}

TEST(CliTest, SerialChoosesTheBoard)
{
    // clang-format off
    const struct {
        const char* devsim;
        std::string args;
        int exitCode;
        std::string says;
        std::string port;  // where the image went; "" nowhere
    } cases[] = {
        {"--count 2 --mode loader", "firmware --serial 0002", 0, "on port " + Port(2) + " SN 0002", Port(2)},
        {"--count 2 --mode loader", "firmware --serial 0009", 69,
         "no board with serial number 0009 is attached (device-unreachable)", ""},
        {"--count 2 --mode loader", "firmware --serial 0002 --device " + Port(1), 69,
         "no board with serial number 0002 is attached on port " + Port(1), ""},
        {"--count 2 --mode loader --serial AB", "firmware --serial AB", 64, "--device " + Port(2), ""},
        // Chosen by what it shows in its firmware, followed into a loader with a serial of its own, or none.
        {"--count 2 --fault loader-serial=derived", "firmware --serial 0002", 0, "on port " + Port(2) + " SN 0002L", Port(2)},
        {"--count 2 --fault no-serial-in=loader", "firmware --serial 0002", 0, "on port " + Port(2) + " no serial number", Port(2)},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fixture::TempDir dir;
        const auto image = testfiles::Pattern(300, 2);
        testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
        const CliRun run = OnDevice(dir, c.devsim, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.Says(c.says)) << run.out << run.err;
        for (const int board : {1, 2}) {
            const auto memory = Memory(dir, std::to_string(board));
            EXPECT_EQ(memory.size() >= image.size() && std::equal(image.begin(), image.end(), memory.begin()),
                      Port(board) == c.port)
                << board;
        }
    }
}

// Installed without Taphel: the same words as the window, not "plug the device in".
TEST(CliTest, WithoutTaphelItSaysToReinstall)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    const fs::path cli(KORVEL_CLI);
    // The program looks for its libraries beside itself, so a folder holding a partial set
    // imitates an incomplete installation without touching the built one.
    fs::create_directory(dir / "bin");
    fs::copy_file(cli, dir / "bin" / "korvel-cli");
    // Strell is copied so that its absence cannot be the cause of the failure.
    fs::copy_file(cli.parent_path() / "Strell.so", dir / "bin" / "Strell.so");
    // The emulated device is there: only the transport is missing.
    const CliRun alone =
        Shell(dir, kDevsim + " --state state --mode loader -- bin/korvel-cli --json out.jsonl firmware");
    EXPECT_EQ(alone.exitCode, 69) << alone.out << alone.err;
    // Exit code 69 is shared with an unplugged device, so the sentence and the outcome name are
    // what prove the right cause was found.
    EXPECT_TRUE(alone.Says(transportcases::Verdict("no-transport"))) << alone.out << alone.err;
    EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "out.jsonl"))["outcome"]["name"], "no-transport");
}

INSTANTIATE_TEST_SUITE_P(TheCasesBothTransportsShare, SharedCaseTest, ::testing::ValuesIn(transportcases::kCases),
                         [](const ::testing::TestParamInfo<transportcases::Case>& info) {
                             // GoogleTest requires these names to be unique within the suite and
                             // made of letters, digits and underscores, so new cases must keep to
                             // that.
                             return transportcases::TestName(info.param);
                         });

// A file of the other kind given to a run: the run says which command takes it.
TEST(CliTest, AFileOfTheOtherKindGetsTheCommandThatTakesIt)
{
    fixture::TempDir dir;
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(300)));
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700, 3)));
    const CliRun hex = OnDevice(dir, "--mode loader", "firmware JTAG.hex");
    EXPECT_EQ(hex.exitCode, 65) << hex.err;
    EXPECT_TRUE(hex.Says("JTAG.hex is an Intel HEX file: 'korvel-cli debug-module JTAG.hex' writes it")) << hex.err;
    const CliRun package = OnDevice(dir, "--mode loader", "debug-module STM32.fw");
    EXPECT_EQ(package.exitCode, 65) << package.err;
    EXPECT_TRUE(package.Says("STM32.fw is a firmware package: 'korvel-cli firmware STM32.fw' writes it"))
        << package.err;
    EXPECT_FALSE(package.Says("does not start with ':'")) << package.err;
    EXPECT_EQ(ReadText(dir / "state" / "wire.log"), "") << "nothing sent";
}
