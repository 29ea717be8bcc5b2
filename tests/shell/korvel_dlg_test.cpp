// The toolkit-independent half of the main dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/dialog_templates.h"
#include "fixture.h"
#include "shell/korvel_dlg.h"
#include "shell/work_folder.h"

namespace {

class RecordingDlg final : public CKorvelDlg {
public:
    int abouts = 0;
    std::vector<std::uint32_t> defaults;
    std::vector<std::string> errors;

private:
    void RunAboutBox() override { ++abouts; }
    void DefaultSysCommand(std::uint32_t id, std::intptr_t) override { defaults.push_back(id); }
    void ShowFrameworkError(const std::string& message) override { errors.push_back(message); }
};

}  // namespace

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
        RecordingDlg dialog;
        dialog.OnSysCommand(c.id, 0);
        EXPECT_EQ(dialog.abouts, c.about ? 1 : 0) << std::hex << c.id;
        EXPECT_EQ(dialog.defaults.size(), c.about ? 0u : 1u) << std::hex << c.id;
    }
}

TEST(KorvelDlgTest, TheMinimisedIconIsCentred)
{
    EXPECT_EQ(CKorvelDlg::IconPosition(400, 300, 32, 32), (CKorvelDlg::Point{184, 134}));
    EXPECT_EQ(CKorvelDlg::IconPosition(33, 33, 32, 32), (CKorvelDlg::Point{1, 1}));
    // Smaller than the icon: truncation toward zero, not flooring.
    EXPECT_EQ(CKorvelDlg::IconPosition(20, 20, 32, 32), (CKorvelDlg::Point{-5, -5}));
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
    ASSERT_EQ(dialog.errors.size(), 1u);
    EXPECT_NE(dialog.errors[0].find("STM32.fw"), std::string::npos);
    EXPECT_EQ(dialog.StatusText(), "信息输出") << "the procedure never got as far as a text";
    // The program goes on: the next click works as usual.
    std::filesystem::remove(dir / "STM32.fw");
    dialog.OnClickedUpgrade();
    EXPECT_EQ(dialog.StatusText(), "程序文件丢失,请联系设备厂商");
    EXPECT_EQ(dialog.errors.size(), 1u);
}
#endif

TEST(WorkFolderTest, TheWindowWorksBesideTheFolderOrFileItIsGiven)
{
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    fixture::TempDir dir;
    fs::create_directories(dir / "line 3");
    {
        std::ofstream(dir / "line 3" / "STM32.fw") << "x";
    }
    const fs::path home = fs::canonical(dir.path());
    // clang-format off
    const struct {
        fs::path argument;
        bool moves;
        fs::path folder;
    } cases[] = {
        {dir / "line 3", true, home / "line 3"},
        {dir / "line 3" / "STM32.fw", true, home / "line 3"},
        {dir / "line 3" / "JTAG.hex", true, home / "line 3"},  // not there yet: still its folder
        {dir / "no such folder" / "STM32.fw", false, before},
        {"", false, before},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.string());
        fs::current_path(before);
        EXPECT_EQ(korvel::EnterWorkFolder(c.argument), c.moves);
        EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(c.folder));
    }
    fs::current_path(before);
}
