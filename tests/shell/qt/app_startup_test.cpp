// Start-up and shutdown of the real application object with the real Qt
// window, each in a process of its own laid out like an install: a copy of
// this test program, with or without a Strell beside it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "platform/pause.h"
#include "shell/qt/qt_app.h"
#include "shell/qt/qt_dialogs.h"
#include "qt_helpers.h"
#include "test_files.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// A file that cannot be opened gives an empty list, so a child that wrote no report shows up as
// missing lines, not as an exception. An entry that contains a line break comes back as several
// elements.
Lines ReadLines(const fs::path& path)
{
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Opens and closes the file on each call, so the line is written out, in order, before the next
// step runs. The path may be the null that getenv returns for an unset variable; then nothing is
// written.
void Append(const char* path, const std::string& line)
{
    if (path == nullptr) return;
    std::ofstream(path, std::ios::app) << line << "\n";
}

// Runs this program's AppChild test from `dir` (its program directory and working directory).
struct Child {
    fixture::TempDir dir;
    Lines report;
    Lines strellLog;
    // Holds what std::system returns, which on Linux is a wait status and not the plain exit code,
    // so it is compared with zero and nothing else.
    int status = -1;

    // `environment`: more "NAME=value " settings for the child.
    void Run(const std::string& scenario, const std::string& environment = "LANGUAGE= LC_ALL=C.UTF-8 ")
    {
        // /proc/self/exe points to the running binary. With a copy in `dir`, the child's program
        // directory is `dir`, so each test decides which libraries lie beside it.
        dir.Put(fs::read_symlink("/proc/self/exe"), "app_tests");
        fs::permissions(dir / "app_tests", fs::perms::owner_all);
        // The cd makes report.txt, child.out and the package name resolve inside `dir`.
        // `environment` is joined directly to the next setting, so it must end in a space.
        const std::string command = "cd '" + dir.path().string() + "' && " + environment +
                                    "QT_QPA_PLATFORM=offscreen KORVEL_APP_CHILD=" + scenario +
                                    " KORVEL_APP_REPORT=report.txt FAKE_STRELL_LOG='" + (dir / "strell.log").string() +
                                    "' ./app_tests --gtest_filter=AppChild.Run > child.out 2>&1";
        status = std::system(command.c_str());
        report = ReadLines(dir / "report.txt");
        strellLog = ReadLines(dir / "strell.log");
        // A failed expectation in the child makes its exit code non-zero. The failure added here
        // carries the child's output and is not fatal, so the caller's own checks still run.
        if (status != 0)
            ADD_FAILURE() << "child failed:\n"
                          << [&] {
                                 std::ifstream in(dir / "child.out");
                                 std::stringstream s;
                                 s << in.rdbuf();
                                 return s.str();
                             }();
    }
};

// Matches whole lines. The first line of a tip therefore needs its "tip: " prefix, and the second
// must be given without one.
bool Has(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// The program side of every scenario; runs only when a parent test starts it.
TEST(AppChild, Run)
{
    const char* scenario = std::getenv("KORVEL_APP_CHILD");
    if (scenario == nullptr) GTEST_SKIP() << "started by the AppStartup tests";
    const char* report = std::getenv("KORVEL_APP_REPORT");
    const std::string strellPath = plat::ProgramDirectory() + "Strell.so";
    int pauses = 0;
    plat::SetPauseFunction([&](std::uint32_t) { ++pauses; });  // the virtual clock: no real waiting

    qtshell::QtKorvelApp app;
    // Registered before InitInstance, because the modal dialog opens and closes inside that call.
    WhenModalOpens([&](QDialog& window) {
        auto& main = static_cast<qtshell::TemplateDialog&>(window);
        Append(report, "opened " + window.windowTitle().toStdString());
        Append(report, std::string("strell mapped ") + (fixture::IsLoaded(strellPath) ? "yes" : "no"));
        auto status = [&] { return static_cast<QLabel*>(main.Control(1002))->text().toStdString(); };
        auto click = [&](int id) { static_cast<QPushButton*>(main.Control(id))->click(); };
        auto* tip = main.findChild<QLabel*>(QStringLiteral("korvel-tip"));
        if (std::string(scenario) == "clicks") {
            click(1001);
            Append(report, "after upgrade: " + status() + " pauses " + std::to_string(pauses));
            if (tip && tip->isVisible()) Append(report, "tip: " + tip->text().toStdString());
            // The name is relative to the child's working directory. With the package gone, the
            // same button now takes the missing-file path.
            fs::remove("STM32.fw");
            click(1001);
            Append(report, "without package: " + status());
            click(1004);
            Append(report, "after update: " + status());
        }
        // Written to the library's log, not the report, so the closing of the dialog has its place
        // among the recorded library calls.
        Append(std::getenv("FAKE_STRELL_LOG"), "dialog closing");
        window.reject();  // the close box
    });
    EXPECT_FALSE(app.InitInstance());
    const int code = app.ExitInstance();
    Append(report, "exit code " + std::to_string(code));
    // `app` is still in scope here, so the library must be gone by the end of ExitInstance and not
    // through the destructor of `app`.
    Append(report, std::string("strell mapped after exit ") + (fixture::IsLoaded(strellPath) ? "yes" : "no"));
}

TEST(AppStartup, WithoutStrellTheWindowStillWorks)
{
    Child child;
    testfiles::Write(child.dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    child.Run("clicks");
    // Compares the whole report, so an extra, missing or reordered line fails too. The tip is
    // appended once but holds a line break, so it fills two entries.
    EXPECT_EQ(child.report, (Lines{
                                "opened 固件升级",
                                "strell mapped no",
                                "after upgrade: 升级失败 pauses 10",
                                "tip: Why: no component manager (Strell) is loaded.",
                                "Next: reinstall Korvel: Strell and Taphel belong beside the program.",
                                "without package: 程序文件丢失,请联系设备厂商",
                                "after update: 程序文件丢失,请联系设备厂商",  // no manager: it shows nothing
                                "exit code 0",
                                "strell mapped after exit no",
                            }));
    EXPECT_TRUE(child.strellLog == Lines{"dialog closing"}) << "no Strell, no calls";
}

TEST(AppStartup, WithStrellButNoTaphelTheTipSaysToReinstall)
{
    Child child;
    child.dir.Put(STRELL_LIBRARY, "Strell.so");
    testfiles::Write(child.dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    child.Run("clicks");
    // The words korvel-cli prints in the same place (the outcome no-transport).
    EXPECT_TRUE(Has(child.report, "tip: Why: the USB transport (Taphel) could not be created.")) << child.report.size();
    EXPECT_TRUE(Has(child.report, "Next: reinstall Korvel: Strell and Taphel belong beside the program."));
}

TEST(AppStartup, TheTipIsInChineseForAChineseUser)
{
    Child child;
    testfiles::Write(child.dir / "STM32.fw", testfiles::Package(testfiles::Pattern(64)));
    // This replaces the default environment, so both variables are set again. The tip follows
    // them, while the window's title and status are Chinese in the C.UTF-8 runs as well.
    child.Run("clicks", "LANGUAGE=zh_CN LC_ALL=zh_CN.UTF-8 ");
    EXPECT_TRUE(Has(child.report, "tip: 原因：未能加载组件管理器（Strell）。"))
        << ::testing::PrintToString(child.report);
    EXPECT_TRUE(Has(child.report, "下一步：请重新安装 Korvel：Strell 和 Taphel 必须与程序在同一文件夹中。"));
}

TEST(AppStartup, AStrellWithoutTheExportIsUnloadedAtOnce)
{
    Child child;
    child.dir.Put(FAKE_STRELL_NO_EXPORT, "Strell.so");
    child.Run("close");
    EXPECT_TRUE(Has(child.report, "opened 固件升级"));
    // Reported while the dialog is open, so the unload has happened by then and not at exit.
    EXPECT_TRUE(Has(child.report, "strell mapped no"));
    EXPECT_TRUE(Has(child.report, "exit code 0"));
}

TEST(AppStartup, StrellIsInitialisedFirstAndReleasedAfterTheDialogIsGone)
{
    Child child;
    child.dir.Put(FAKE_STRELL_RECORDING, "Strell.so");
    child.Run("close");
    EXPECT_TRUE(Has(child.report, "strell mapped yes"));
    EXPECT_TRUE(Has(child.report, "strell mapped after exit no"));
    // The port goes with the dialog, before the manager is uninitialised.
    EXPECT_EQ(child.strellLog, (Lines{"GetComManager", "Initialize(0)", "CreateInstance", "dialog closing",
                                      "transport released", "Uninitialize", "Release", "unload"}));
}
