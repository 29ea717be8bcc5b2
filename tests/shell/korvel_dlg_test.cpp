// The toolkit-independent half of the main dialog.
#include <gtest/gtest.h>

#include <utility>

#include <filesystem>
#include <fstream>

#include "shell/dialog_templates.h"
#include "fixture.h"
#include "platform/pause.h"
#include "shell/korvel_dlg.h"
#include "shell/failure_tip.h"
#include "shell/work_folder.h"
#include "test_files.h"

namespace {

// Runs the main dialog's logic with no window or toolkit, by replacing the calls that would reach
// the screen with ones that keep what they were given. The tests fire button clicks or system
// commands on such a dialog, then compare its status text, tip and progress state with the
// recorded calls. Choosing the work folder and wording a failure are tested through free
// functions, the folder test then checking that a refused folder also stops the dialog's clicks.
// The current directory, the folder refusal and the pause and clock functions outlive a dialog, so
// tests that change them put them back for the next one.
class RecordingDlg final : public CKorvelDlg {
public:
    int abouts = 0;
    std::vector<std::uint32_t> defaults;
    std::vector<std::string> errors;
    // Keeps each text in call order, the empty ones that hide the tip included, so a test can
    // check when the tip went away as well as what it said.
    std::vector<std::string> tips;

    bool closeDuringRun = false;  // a close request queues up while the procedure runs
    // The user's reply to the close question; it stays no unless a test sets it.
    bool answerClose = false;
    std::vector<std::string> questions;
    int closes = 0;

private:
    // Hands the pending request out once and clears it in the same step, so a second click on the
    // same dialog finds no request left.
    bool DropQueuedInput() override { return std::exchange(closeDuringRun, false); }
    bool AskToClose(const std::string& question) override
    {
        questions.push_back(question);
        return answerClose;
    }
    void CloseWindow() override { ++closes; }
    void ShowTip(const std::string& text) override { tips.push_back(text); }
    void RunAboutBox() override { ++abouts; }
    void DefaultSysCommand(std::uint32_t id, std::intptr_t) override { defaults.push_back(id); }
    void ShowFrameworkError(const std::string& message) override { errors.push_back(message); }
};

}  // namespace

// The expected results fit a comparison of id & 0xFFF0 with 0x0010: 0x001F and 0x10010 both reduce
// to 0x0010, while 0x0020 stays 0x0020 and 0x000F becomes 0. Bits above the low sixteen therefore
// do not matter either.
TEST(KorvelDlgTest, OnlyTheAboutCommandOpensTheAboutBox)
{
    // clang-format off
    const struct {
        std::uint32_t id;
        bool about;
    } cases[] = {
        {0x0010, true},
        {0x0011, true},
        {0x001F, true},
        {0x10010, true},  // the low four bits do not matter
        {0x0020, false},
        {0x000F, false},
        {0xF060, false} /* close */,
        {0xF010, false} /* move */,
        {0xF020, false} /* minimise */,
        {0x0000, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new dialog for each id, so the counts below start at zero.
        RecordingDlg dialog;
        dialog.OnSysCommand(c.id, 0);
        EXPECT_EQ(dialog.abouts, c.about ? 1 : 0) << std::hex << c.id;
        // Each id must take exactly one of the two ways: an About command must not also reach the
        // default handling, and the others must not be swallowed.
        EXPECT_EQ(dialog.defaults.size(), c.about ? 0u : 1u) << std::hex << c.id;
    }
}

TEST(KorvelDlgTest, TheMinimisedIconIsCentred)
{
    // The expected values follow (size - icon + 1) / 2 on each axis: (400 - 32 + 1) / 2 = 184 and
    // (300 - 32 + 1) / 2 = 134.
    EXPECT_EQ(CKorvelDlg::IconPosition(400, 300, 32, 32), (CKorvelDlg::Point{184, 134}));
    // This size shows the + 1: (33 - 32 + 1) / 2 is 1, where plain (33 - 32) / 2 would give 0.
    EXPECT_EQ(CKorvelDlg::IconPosition(33, 33, 32, 32), (CKorvelDlg::Point{1, 1}));
    // Smaller than the icon: truncation toward zero, not flooring.
    EXPECT_EQ(CKorvelDlg::IconPosition(20, 20, 32, 32), (CKorvelDlg::Point{-5, -5}));
    // Here -31 / 2 gives -15, where flooring would give -16; likewise -11 / 2 gives -5 above, not
    // -6.
    EXPECT_EQ(CKorvelDlg::IconPosition(0, 0, 32, 32), (CKorvelDlg::Point{-15, -15}));
}

TEST(KorvelDlgTest, StartsWithTheTemplatesStatusAndAnEmptyBar)
{
    RecordingDlg dialog;
    EXPECT_EQ(dialog.StatusText(), "信息输出");
    EXPECT_EQ(dialog.m_progress.lower(), 0);
    EXPECT_EQ(dialog.m_progress.upper(), 100);
    EXPECT_EQ(dialog.m_progress.position(), 0);
    EXPECT_EQ(dialog.m_pLink, &dialog.m_link);
}

#if !defined(_WIN32)
// A directory opens for reading on POSIX and then fails to read.
TEST(KorvelDlgTest, AFrameworkErrorEndsTheClickAndIsReported)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    std::filesystem::create_symlink("/proc/self/mem", dir / "STM32.fw");  // opens, cannot be read
    RecordingDlg dialog;
    dialog.OnClickedUpgrade();
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(dialog.errors.size(), 1u);
    EXPECT_NE(dialog.errors[0].find("STM32.fw"), std::string::npos);
    EXPECT_EQ(dialog.StatusText(), "信息输出") << "the procedure never got as far as a text";
    // The program goes on: the next click works as usual.
    std::filesystem::remove(dir / "STM32.fw");
    // With the link gone the file is simply missing, which is an ordinary outcome with its own
    // status text and adds no second framework error.
    dialog.OnClickedUpgrade();
    EXPECT_EQ(dialog.StatusText(), "程序文件丢失,请联系设备厂商");
    EXPECT_EQ(dialog.errors.size(), 1u);
}
#endif

TEST(WorkFolderTest, TheWindowWorksBesideTheFolderOrFileItIsGivenAndNothingElse)
{
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    fixture::TempDir dir;
    fs::create_directories(dir / "line 3");
    // JTAG.hex is deliberately not created: one case below names it and must still move to its
    // folder.
    for (const char* name : {"STM32.fw", "STM32 (1).fw"}) std::ofstream(dir / "line 3" / name) << "x";
    const fs::path home = fs::canonical(dir.path());
    // clang-format off
    const struct {
        fs::path argument;
        bool moves;
        fs::path folder;
        const char* said;  // what the window says at its start (and at each click): "" nothing
    } cases[] = {
        {dir / "line 3", true, home / "line 3", ""},
        {dir / "line 3" / "STM32.fw", true, home / "line 3", ""},
        {dir / "line 3" / "JTAG.hex", true, home / "line 3", ""},  // not there yet: still its folder
        // A browser's second download is another file: not the STM32.fw beside it.
        {dir / "line 3" / "STM32 (1).fw", false, before, "is another file, and nothing is written from it.\nNext: rename it to STM32.fw"},
        // A mistyped folder is not its parent.
        {dir / "line 3" / "v2", false, before, "does not exist: it is neither a folder nor STM32.fw or JTAG.hex"},
        {dir / "no such folder" / "STM32.fw", false, before, "does not exist, and Korvel looks nowhere else"},
        {"", false, before, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.string());
        // Starts each case from the same folder, so a refused argument is seen to leave the
        // directory alone instead of inheriting the move of the case before.
        fs::current_path(before);
        EXPECT_EQ(korvel::EnterWorkFolder(c.argument.native()), c.moves);
        // Both sides are resolved, so a temporary directory reached through a symlink still
        // compares equal.
        EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(c.folder));
        EXPECT_EQ(korvel::WorkFolderRefused(), *c.said != 0);
        const std::string note = korvel::WorkFolderNote(false);
        EXPECT_EQ(note.empty(), *c.said == 0) << note;
        // For the cases with nothing to say this passes by itself, since an empty string is found
        // at position 0; the check above is what proves their note empty.
        EXPECT_NE(note.find(c.said), std::string::npos) << note;
        EXPECT_EQ(note.find("/.."), std::string::npos) << note;
        if (*c.said) {
            EXPECT_NE(note.find(c.argument.string()), std::string::npos) << note;
            EXPECT_FALSE(korvel::WorkFolderNote(true).empty());
            // No click runs a procedure: the note again, no status text of a run.
            RecordingDlg dialog;
            dialog.OnClickedUpgrade();
            dialog.OnClickedUpdate();
            EXPECT_EQ(dialog.StatusText(), "信息输出");
            EXPECT_EQ(dialog.TipText(), note);
        }
    }
    // An empty argument clears a refusal, as the last case shows; one left standing would make
    // clicks in later tests show the note instead of running.
    korvel::EnterWorkFolder({});
    fs::current_path(before);
}

TEST(KorvelDlgTest, TheTipSaysWhyInTheUsersLanguage)
{
    using korvel::Outcome;
    korvel::ProcedureResult refused;
    refused.outcome = Outcome::BlockRefused;
    refused.failedBlock = 75;
    // Consistent with blocks of 256 bytes counted from 1: block 75 starts 74 * 256 = 0x4A00 bytes
    // after 0x08000000.
    refused.failedAddress = 0x08004A00;
    refused.exchange = ExchangeResult::ReadFailed;
    korvel::ProcedureResult malformed;
    malformed.outcome = Outcome::HexLoadFailed;
    malformed.hexFault = {
        HEX_E_CHECKSUM, 17, "the checksum is 0x00, the record needs 0xF2", {HEX_FAULT_CHECKSUM, 17, {0x00, 0xF2}}};
    korvel::ProcedureResult wordsOnly = malformed;  // a reader that gives no numbers
    // Without the numbers the Chinese tip falls back to quoting the English sentence inside its
    // own text.
    wordsOnly.hexFault.facts = {};
    korvel::ProcedureResult missing;
    missing.outcome = Outcome::PackageUnopenable;
    korvel::ProcedureResult finish;
    finish.outcome = Outcome::FinishRefused;
    // A status sent by the device is printed as its number, unlike the failed read above, which
    // becomes "no answer in time".
    finish.exchange = FromStatus(0xEE);
    // clang-format off
    const struct {
        const korvel::ProcedureResult* result;
        // The outcome the tip explains, which may be finer than the one in the result: a
        // HexLoadFailed result is told here as HexMalformed.
        Outcome told;
        bool fileMissing;
        bool chinese;
        const char* tip;
    } cases[] = {
        {&refused, Outcome::BlockRefused, false, false,
         "Why: the device did not acknowledge a block (block 75 at 0x08004A00: no answer in time; 0 bytes written).\n"
         "Next: try again; if the same block is refused again, the device needs service."},
        {&refused, Outcome::BlockRefused, false, true,
         "原因：设备没有确认一个数据块（第 75 块，地址 0x08004A00：超时没有应答；已写入 0 字节）。\n"
         "下一步：请重试；若同一数据块再次被拒绝，设备需要维修。"},
        {&malformed, Outcome::HexMalformed, false, true,
         "原因：HEX 文件不是有效的 Intel HEX 格式（/line 3{SEP}JTAG.hex 第 17 行：校验和为 0x00，该记录应为 0xF2）。\n"
         "下一步：请向设备厂商索取新的 JTAG.hex。"},
        {&malformed, Outcome::HexMalformed, false, false,
         "Why: the hex file is not valid Intel HEX (/line 3{SEP}JTAG.hex line 17: the checksum is 0x00, the record "
         "needs 0xF2).\nNext: ask the device's maker for a new copy of JTAG.hex."},
        {&wordsOnly, Outcome::HexMalformed, false, true,
         "原因：HEX 文件不是有效的 Intel HEX 格式（/line 3{SEP}JTAG.hex 第 17 行：the checksum is 0x00, the record needs 0xF2）。\n"
         "下一步：请向设备厂商索取新的 JTAG.hex。"},
        {&missing, Outcome::PackageMissing, true, true,
         "原因：程序文件不存在（在 /line 3 中查找 STM32.fw）。\n"
         "下一步：请把设备厂商提供的 STM32.fw 放到 Korvel 工作的文件夹中。"},
        {&finish, Outcome::FinishRefused, false, false,
         "Why: the device did not acknowledge the end of programming (status 0xEE).\n"
         "Next: try again: the device is still in its loader and takes the whole image again."},
        {&missing, Outcome::NoManager, false, false,
         "Why: no component manager (Strell) is loaded.\n"
         "Next: reinstall Korvel: Strell and Taphel belong beside the program."},
        {&missing, Outcome::Success, false, false, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The window names the file its procedure reads.
        korvel::TipFacts facts;
        facts.result = c.result;
        facts.told = c.told;
        facts.folder = "/line 3";
        facts.fileName = c.result == &malformed || c.result == &wordsOnly ? "JTAG.hex" : "STM32.fw";
        facts.path = facts.folder + static_cast<char>(plat::kDirSeparator) + facts.fileName;
        facts.fileMissing = c.fileMissing;
        std::string tip = c.tip;
        if (const auto at = tip.find("{SEP}"); at != std::string::npos) {
            // Swaps the five characters of the placeholder for one separator. A single pass is
            // enough because no expected text holds more than one.
            tip.replace(at, 5, 1, static_cast<char>(plat::kDirSeparator));
        }
        EXPECT_EQ(korvel::FailureTip(facts, c.chinese), tip);
    }
}

TEST(KorvelDlgTest, WithoutStrellTheTipSaysToReinstallAndTheNextClickTakesItAway)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    // The ten connection attempts' pauses pass on a virtual clock.
    std::uint64_t now = 0;
    // Pausing moves the clock forward without waiting, so code that measures elapsed time still
    // sees it pass. Both replacements refer to the local counter and may stay installed only while
    // it lives.
    plat::PauseFunction realPause = plat::SetPauseFunction([&](std::uint32_t ms) { now += ms; });
    plat::ClockFunction realClock = plat::SetClockFunction([&] { return now; });
    RecordingDlg dialog;
    dialog.OnClickedUpgrade();
    EXPECT_EQ(dialog.StatusText(), "升级失败");
    EXPECT_EQ(dialog.TipText(),
              "Why: no component manager (Strell) is loaded.\n"
              "Next: reinstall Korvel: Strell and Taphel belong beside the program.");
    EXPECT_EQ(dialog.tips.back(), dialog.TipText());
    // Makes the second click fail for another reason, so a tip left over from the first cannot
    // pass for the new one.
    std::filesystem::remove(dir / "STM32.fw");
    dialog.OnClickedUpgrade();
    EXPECT_EQ(dialog.StatusText(), "程序文件丢失,请联系设备厂商");
    EXPECT_EQ(dialog.TipText().rfind("Why: there is no package file (searched for STM32.fw in ", 0), 0u);
    // Hidden as the click began, shown again as it ended.
    ASSERT_GE(dialog.tips.size(), 3u);
    // Entry 0 is the first failure's tip, entry 1 the hiding at the second click, and the last
    // entry the second failure's tip.
    EXPECT_EQ(dialog.tips[1], "");
    plat::SetPauseFunction(std::move(realPause));
    plat::SetClockFunction(std::move(realClock));
}

// A close request made during a run is neither carried out unseen at its end
// nor lost: the result is shown, then the user is asked, with the result in
// the question, and the window closes on a yes only.
TEST(KorvelDlgTest, ACloseDuringARunIsAskedAboutOnceTheResultIsShown)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    for (const bool yes : {true, false}) {
        RecordingDlg dialog;
        dialog.closeDuringRun = true;
        dialog.answerClose = yes;
        dialog.OnClickedUpgrade();  // no STM32.fw here: fails at once
        ASSERT_EQ(dialog.questions.size(), 1u);
        // Only the beginning is compared, since the text goes on to name the temporary folder,
        // which differs from run to run.
        EXPECT_EQ(
            dialog.questions[0].rfind("The window was asked to close during the run.\n程序文件丢失,请联系设备厂商\n"
                                      "Why: there is no package file",
                                      0),
            0u)
            << dialog.questions[0];
        EXPECT_EQ(dialog.StatusText(), "程序文件丢失,请联系设备厂商") << "the result stays shown";
        // The recorded close only counts, so the dialog can be clicked again below even after a
        // yes.
        EXPECT_EQ(dialog.closes, yes ? 1 : 0);
        // A click without a close request asks nothing.
        dialog.OnClickedUpgrade();
        EXPECT_EQ(dialog.questions.size(), 1u);
    }
}
