// The buttons of the real Qt main window running their procedures against the
// simulated device, through the real Strell and the test Taphel.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <filesystem>

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QMouseEvent>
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
    // The label does not own the filter. Qt drops a filter that is destroyed, and the test
    // declares the recorder after the window, so the recorder goes first.
    explicit PaintRecorder(QLabel* label) : m_label(label) { label->installEventFilter(this); }
    QStringList painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_label && event->type() == QEvent::Paint) {
            // Successive repaints of an unchanged text are recorded once. A text that was set and
            // replaced without being painted does not appear, which reading the label afterwards
            // could not show.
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
        // Hidden widgets get no paint events. Processing the events here also gets the first
        // painting done, so a recorder attached afterwards does not start with the idle text.
        dialog.window().show();
        QApplication::processEvents();
    }
};

// While it lives, the run's first pause does `action` first (what the
// operator does while the procedure holds the thread); every pause then goes
// on to the bench's virtual clock, which it gets back at the end.
class AtFirstPause {
public:
    explicit AtFirstPause(std::function<void()> action) : m_bench(plat::SetPauseFunction(nullptr))
    {
        plat::SetPauseFunction([this, action = std::move(action)](std::uint32_t ms) {
            if (!m_done) {
                m_done = true;
                action();
            }
            m_bench(ms);
        });
    }
    ~AtFirstPause() { plat::SetPauseFunction(std::move(m_bench)); }
    bool done() const { return m_done; }

private:
    plat::PauseFunction m_bench;
    bool m_done = false;
};

// A press and release of one button, through the application as a real one
// goes: a widget that does not take it passes it to its parent.
void ClickOn(QWidget* widget, Qt::MouseButton button, QPoint at = QPoint(3, 3))
{
    const QPointF local(at);
    const QPointF global(widget->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void PressEscape(QWidget* widget)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// The tip's own place: under the bar, exactly as wide as the status line,
// all of it inside the dialog (which grows down only as far as it needs).
void ExpectTipInItsPlace(Window& window)
{
    QApplication::processEvents();
    const QRect tip = window.dialog.Tip()->geometry();
    const QRect status = window.status()->geometry();
    const QRect bar = window.bar()->geometry();
    EXPECT_TRUE(window.dialog.Tip()->isVisible());
    EXPECT_GT(tip.top(), bar.bottom()) << "clear of the bar";
    EXPECT_EQ(tip.left(), status.left());
    EXPECT_EQ(tip.width(), status.width()) << "no wider than the status line";
    EXPECT_GE(tip.height(), window.dialog.Tip()->heightForWidth(tip.width())) << "every line of it shows";
    EXPECT_TRUE(window.dialog.window().rect().contains(tip)) << "inside the dialog";
    EXPECT_LE(window.dialog.window().height(), tip.bottom() + 1 + tip.top() - bar.bottom()) << "grown no further";
}

}  // namespace

TEST(DialogProceduresTest, BothButtonsRunTheirProceduresAndEveryTextIsPainted)
{
    fixture::TempDir dir;
    // The procedures look for STM32.fw and JTAG.hex in the working directory, so it has to change
    // before a button is clicked.
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(300)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(1000)));
    DeviceBench bench;
    Window window;
    PaintRecorder recorder(window.status());

    window.button(1004)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("更新调试模块成功"));
    EXPECT_EQ(recorder.painted, (QStringList{"准备更新调试模块......", "正在更新调试模块......", "更新调试模块成功"}));
    // The maximum is the 1000 bytes of the module, and success puts the value back to 0. The
    // package below does the same with 300.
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
    // Offset 0x10000 is the hex file's address 0x08010000 less the flash base 0x08000000. The
    // package's image starts at offset 0, so the two procedures write to separate places and both
    // results can be checked at the end.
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
    AtFirstPause clicks([&] {
        for (const int id : {1001, 1001, 1004}) {
            QPushButton* button = window.button(id);
            const QPointF at(button->width() / 2.0, button->height() / 2.0);
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QCoreApplication::postEvent(button, new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton,
                                                                    Qt::LeftButton, Qt::NoModifier));
            }
        }
        QCoreApplication::postEvent(window.button(1001),
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
        QCoreApplication::postEvent(window.button(1001),
                                    new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier));
    });
    window.button(1001)->click();
    QApplication::processEvents();

    EXPECT_TRUE(clicks.done());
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
    // The 700 bytes go out as 256, 256 and 188. The third block is refused, so the bar stops at
    // 512, where a success would have put it back to 0.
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
    // The package file exists and is accepted; it is the image inside that has no bytes.
    testfiles::Write(dir / "STM32.fw", testfiles::Package({}));
    DeviceBench bench;
    Window window;
    window.button(1001)->click();
    EXPECT_EQ(window.status()->text(), QStringLiteral("升级成功"));
    // The dialog's own range keeps the true length 0, while the widget below is given a range that
    // is not empty.
    EXPECT_EQ(window.dialog.m_progress.upper(), 0);
    // Not the toolkit's busy animation (which an empty range would mean to it).
    EXPECT_LT(window.bar()->minimum(), window.bar()->maximum());
    EXPECT_EQ(window.bar()->value(), window.bar()->minimum());
}

namespace {

// Calls `painted` each time `widget` paints (the procedures paint at once).
class PaintWatch final : public QObject {
public:
    // Unlike the recorder above, this reports each paint, whatever the text. The widget is held by
    // plain pointer and the destructor uses it, so it must outlive the watch.
    PaintWatch(QWidget* widget, std::function<void()> painted) : m_widget(widget), m_painted(std::move(painted))
    {
        m_widget->installEventFilter(this);
    }
    ~PaintWatch() override { m_widget->removeEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Runs before the widget handles the event, so the callback sees the window as it is when
        // the painting starts.
        if (event->type() == QEvent::Paint) m_painted();
        return false;
    }

private:
    QWidget* m_widget;
    std::function<void()> m_painted;
};

}  // namespace

TEST(DialogProceduresTest, AFailureSaysWhyAndWhatNextInATipUntilTheNextClick)
{
    devsim::Options absent;
    absent.arriveAtMs = 24 * 3600 * 1000;  // never plugged in during the test
    devsim::Options refusing = InLoader();
    refusing.faults.blockNumber = 3;
    refusing.faults.blockFault = devsim::BlockFault::Refuse;
    const auto package = testfiles::Package(testfiles::Pattern(700));
    const auto module = testfiles::Hex(0x08010000, testfiles::Pattern(100));
    // clang-format off
    const struct {
        const char* name;
        devsim::Options device;
        std::vector<std::uint8_t> packageFile;  // empty: none
        std::string hexFile;                    // empty: none
        int button;
        const char* status;  // the window's own text, as before
        std::vector<std::string> tip;  // {DIR} is the folder the window works in
    } cases[] = {
        {"no package", InLoader(), {}, module, 1001, "程序文件丢失,请联系设备厂商",
         {"Why: there is no package file (searched for STM32.fw in {DIR}).",
          "Next: put STM32.fw from the device's maker in the folder Korvel works in."}},
        {"no hex file", InLoader(), package, "", 1004, "JTAG.hex文件读取失败",
         {"(searched for JTAG.hex in {DIR})", "Next: put JTAG.hex"}},
        {"a bad checksum on line 2", InLoader(), package, ":020000040801F1\n:0100000000FE\n:00000001FF\n", 1004, "JTAG.hex文件读取失败",
         {"Why: the hex file is not valid Intel HEX ({DIR}/JTAG.hex line 2: ", "Next: ask the device's maker"}},
        {"no device", absent, package, module, 1001, "升级失败",
         {"Why: no device answered after ten attempts.", "Next: plug the device in (check the cable), then try again."}},
        {"a refused block", refusing, package, module, 1001, "升级失败",
         {"(block 3 at 0x08000200: status 0xEE; 512 bytes written)", "Next: try again"}},
        {"a module in two segments", InLoader(), package,
         testfiles::Hex({{0x08010000, testfiles::Pattern(16)}, {0x08012000, testfiles::Pattern(16)}}), 1004,
         "信息输出", {"({DIR}/JTAG.hex: 2 segments, the first at 0x08010000, 16 bytes long)"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        fixture::ScopedCwd cwd(dir.path());
        if (!c.packageFile.empty()) testfiles::Write(dir / "STM32.fw", c.packageFile);
        if (!c.hexFile.empty()) testfiles::Write(dir / "JTAG.hex", c.hexFile);
        DeviceBench bench(c.device);
        Window window;
        window.button(c.button)->click();
        QApplication::processEvents();
        EXPECT_EQ(window.status()->text().toStdString(), c.status);
        QLabel* tip = window.dialog.Tip();
        ASSERT_NE(tip, nullptr);
        const std::string shown = tip->text().toStdString();
        EXPECT_TRUE(tip->isVisible());
        EXPECT_FALSE(tip->isWindow()) << "a part of the dialog: never above another application's window";
        EXPECT_TRUE(window.status()->toolTip().isEmpty()) << "no hover text over the visible tip";
        const std::string folder = std::filesystem::current_path().string();
        for (std::string part : c.tip) {
            if (const auto at = part.find("{DIR}"); at != std::string::npos) {
                part.replace(at, 5, folder);
            }
            EXPECT_NE(shown.find(part), std::string::npos) << shown << "\nlacks: " << part;
        }
        ExpectTipInItsPlace(window);

        // The next click takes it away before the procedure's first status
        // is painted, so the retry shows its own status and bar.
        testfiles::Write(dir / "STM32.fw", package);
        bench.simulation.now += 5000;
        std::optional<bool> tipAtFirstStatus;
        PaintWatch watch(window.status(), [&] {
            if (!tipAtFirstStatus) tipAtFirstStatus = tip->isVisible();
        });
        window.button(1001)->click();
        ASSERT_TRUE(tipAtFirstStatus.has_value());
        EXPECT_FALSE(*tipAtFirstStatus) << "the tip still stood when the retry began";
        if (c.device.arriveAtMs == 0) {
            EXPECT_EQ(window.status()->text(), QStringLiteral("升级成功"));
            EXPECT_FALSE(tip->isVisible());
            EXPECT_TRUE(window.status()->toolTip().isEmpty());
        }
    }
}

TEST(DialogProceduresTest, AModuleRunThatEndsWithExtraAnswersLeavesTheWindowWorking)
{
    // Every block answered twice: the module run ends with extra answers and
    // no Disconnect, as its procedure prescribes; the window's one link must
    // still serve the next click, and the tip says what the module run left.
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(700)));
    testfiles::Write(dir / "JTAG.hex", testfiles::Hex(0x08010000, testfiles::Pattern(600)));
    devsim::Options doubling = InLoader();
    doubling.faults.repeat[0xC1] = {1, 0};
    DeviceBench bench(doubling);
    Window window;
    window.button(1004)->click();
    QApplication::processEvents();
    EXPECT_EQ(window.status()->text(), QStringLiteral("更新调试模块失败!"));
    const std::string tip = window.dialog.Tip()->text().toStdString();
    EXPECT_NE(tip.find("the device was reset into its firmware"), std::string::npos) << tip;
    EXPECT_EQ(tip.find("stays in its loader"), std::string::npos) << tip;

    bench.device.faults().repeat.clear();
    bench.simulation.now += 5000;
    window.button(1001)->click();
    QApplication::processEvents();
    EXPECT_EQ(window.status()->text(), QStringLiteral("升级成功")) << window.dialog.Tip()->text().toStdString();
}

// The close box clicked during a write whose block is refused: the window
// neither vanishes at the run's end nor forgets the request. The result is
// shown, then asked about with the result in the question; a yes closes it.
TEST(DialogProceduresTest, ACloseDuringARunShowsTheResultThenAsks)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    testfiles::Write(dir / "STM32.fw", testfiles::Package(testfiles::Pattern(3000)));
    devsim::Options options = InLoader();
    options.faults.blockNumber = 3;
    options.faults.blockFault = devsim::BlockFault::Refuse;
    DeviceBench bench(options);
    Window window;
    AtFirstPause close([&] { QCoreApplication::postEvent(&window.dialog.window(), new QCloseEvent); });
    QString question;
    QString statusWhenAsked;
    std::function<void()> answer = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            QTimer::singleShot(10, answer);
            return;
        }
        question = box->text();
        statusWhenAsked = window.status()->text();
        box->button(QMessageBox::Yes)->click();
    };
    QTimer::singleShot(10, answer);
    window.button(1001)->click();
    QApplication::processEvents();

    EXPECT_TRUE(close.done());
    EXPECT_EQ(statusWhenAsked, QStringLiteral("升级失败")) << "the result was on the screen when asked";
    EXPECT_TRUE(question.contains(QStringLiteral("升级失败"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("block 3"))) << question.toStdString();
    EXPECT_FALSE(window.dialog.window().isVisible()) << "closed on the yes";
}

TEST(DialogProceduresTest, TheTipGoesAtAClickAnywhereInTheWindowOrEsc)
{
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());  // no STM32.fw: a click fails at once
    Window window;
    const int templateHeight = window.dialog.window().height();
    const auto fail = [&] {
        window.button(1001)->click();
        QApplication::processEvents();
        ASSERT_TRUE(window.dialog.Tip()->isVisible());
        ExpectTipInItsPlace(window);
    };
    const struct {
        const char* name;
        std::function<void()> dismiss;
    } ways[] = {
        {"a click on the dialog's face", [&] { ClickOn(&window.dialog.window(), Qt::LeftButton); }},
        {"a click on the status line", [&] { ClickOn(window.status(), Qt::LeftButton); }},
        {"a middle click on the bar", [&] { ClickOn(window.bar(), Qt::MiddleButton); }},
        {"a click on the tip itself", [&] { ClickOn(window.dialog.Tip(), Qt::LeftButton); }},
        {"Esc", [&] { PressEscape(window.button(1001)); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        fail();
        EXPECT_GT(window.dialog.window().height(), templateHeight) << "a tip of several lines needs more room";
        way.dismiss();
        QApplication::processEvents();
        EXPECT_FALSE(window.dialog.Tip()->isVisible());
        EXPECT_TRUE(window.dialog.TipText().empty());
        EXPECT_TRUE(window.dialog.window().isVisible()) << "putting the tip away closes nothing";
        EXPECT_EQ(window.dialog.window().height(), templateHeight) << "back to the template";
        EXPECT_EQ(window.status()->text(), QStringLiteral("程序文件丢失,请联系设备厂商")) << "the result stays";
    }
    // Without a tip, Esc closes the window as it always did.
    PressEscape(window.button(1001));
    QApplication::processEvents();
    EXPECT_FALSE(window.dialog.window().isVisible());
}
