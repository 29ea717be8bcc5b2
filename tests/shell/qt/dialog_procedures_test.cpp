// The buttons of the real Qt main window running their procedures against the
// simulated device, through the real Strell and the test Taphel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "device_bench.h"
#include "fixture.h"
#include "shell/qt/qt_dialogs.h"
#include "test_files.h"

using namespace korvel;

namespace {

// Records the text of a label each time it is actually painted.
class PaintRecorder final : public QObject {
public:
    explicit PaintRecorder(QLabel* label) : m_label(label) { label->installEventFilter(this); }
    QStringList painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_label && event->type() == QEvent::Paint) {
            if (painted.isEmpty() || painted.back() != m_label->text()) painted.push_back(m_label->text());
        }
        return false;
    }

private:
    QLabel* m_label;
};

struct Window {
    qtshell::QtKorvelDlg dialog;
    QLabel* status() { return qobject_cast<QLabel*>(dialog.Control(1002)); }
    QProgressBar* bar() { return qobject_cast<QProgressBar*>(dialog.Control(1003)); }
    QPushButton* button(int id) { return qobject_cast<QPushButton*>(dialog.Control(id)); }
    Window()
    {
        dialog.window().show();
        QApplication::processEvents();
    }
};

}  // namespace

TEST(DialogProceduresTest, BothButtonsRunTheirProceduresAndEveryTextIsPainted)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(1000)));
    DeviceBench bench;
    Window window;
    PaintRecorder recorder(window.status());

    window.button(1004)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("更新调试模块成功"));
    EXPECT_EQ(recorder.painted, (QStringList{"准备更新调试模块......", "正在更新调试模块......", "更新调试模块成功"}));
    EXPECT_EQ(window.bar()->maximum(), 1000);
    EXPECT_EQ(window.bar()->value(), 0);

    bench.simulation.now += 5000;  // the operator's next click comes a while later
    recorder.painted.clear();
    window.button(1001)->click();
    EXPECT_EQ(window.dialog.LastResult().outcome, Outcome::Success);
    EXPECT_EQ(recorder.painted, (QStringList{"升级进行中......", "升级成功"}));
    EXPECT_EQ(window.bar()->maximum(), 300);
    EXPECT_EQ(window.bar()->value(), 0);

    bench.simulation.now += 5000;
    window.button(1004)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("更新调试模块成功"));

    EXPECT_TRUE(window.button(1001)->isEnabled());
    EXPECT_TRUE(window.button(1004)->isEnabled());
    const auto& flash = bench.device.flash();
    EXPECT_EQ(flash[0x10000], 0x68);
    EXPECT_EQ(flash[0], testfiles::Pattern(300)[0]);
}

TEST(DialogProceduresTest, ClicksMadeDuringARunAreDropped)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(100)));
    DeviceBench bench(InLoader());
    Window window;
    // While the first run blocks the thread, the operator clicks both buttons
    // again and presses Space: the window system queues it all.
    bool clicked = false;
    plat::PauseFunction benchPause = plat::SetPauseFunction(nullptr);
    plat::SetPauseFunction([&](std::uint32_t ms) {
        if (!clicked) {
            clicked = true;
            for (const int id : {1001, 1001, 1004}) {
                QPushButton* button = window.button(id);
                const QPointF at(button->width() / 2.0, button->height() / 2.0);
                for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    QCoreApplication::postEvent(
                        button, new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                                                Qt::NoModifier));
                }
            }
            QCoreApplication::postEvent(window.button(1001),
                                        new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
            QCoreApplication::postEvent(window.button(1001),
                                        new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier));
        }
        benchPause(ms);
    });
    window.button(1001)->click();
    QApplication::processEvents();
    plat::SetPauseFunction(std::move(benchPause));

    EXPECT_TRUE(clicked);
    EXPECT_EQ(window.status()->text(), QStringLiteral("升级成功"));
    const auto requests = bench.Requests();
    const auto begins =
        std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r == "05 00 c0 01 c6"; });
    EXPECT_EQ(begins, 1) << "one click, one upgrade";
    EXPECT_EQ(bench.device.flash()[0x10000], 0xFF) << "the module update queued during the run did not run";
    // The buttons stay enabled: a click after the run runs.
    bench.simulation.now += 5000;
    window.button(1004)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("更新调试模块成功"));
}

TEST(DialogProceduresTest, TheBarFollowsEveryAcknowledgedBlock)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700)));
    DeviceBench bench;
    bench.device.faults().blockNumber = 3;
    bench.device.faults().blockFault = devsim::BlockFault::Refuse;
    Window window;
    window.button(1001)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("升级失败"));
    EXPECT_EQ(window.bar()->maximum(), 700);
    EXPECT_EQ(window.bar()->value(), 512) << "a refused block leaves the bar where it was";
}

TEST(DialogProceduresTest, AnImageOfLengthZeroLeavesAnEmptyStillBar)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package({}));
    DeviceBench bench;
    Window window;
    window.button(1001)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("升级成功"));
    EXPECT_EQ(window.dialog.m_progress.upper(), 0);
    // Not the toolkit's busy animation (which an empty range would mean to it).
    EXPECT_LT(window.bar()->minimum(), window.bar()->maximum());
    EXPECT_EQ(window.bar()->value(), window.bar()->minimum());
}
