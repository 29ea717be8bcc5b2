// The real Qt dialogs on the offscreen platform: layout, texts, behaviour.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "shell/qt/qt_dialogs.h"
#include "qt_helpers.h"

using qtshell::AboutDialog;
using qtshell::QtKorvelDlg;

namespace {

// Names the kind as a string the tables can hold. A label counts as an icon when it carries a
// pixmap, and a widget of another type gives "?", which matches no row.
const char* KindOf(QWidget* w)
{
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->isDefault() ? "default button" : "button";
    if (auto* l = qobject_cast<QLabel*>(w)) return l->pixmap().isNull() ? "text" : "icon";
    if (qobject_cast<QProgressBar*>(w)) return "progress";
    return "?";
}

// A progress bar has no case here and gives a null QString, which compares equal to the empty text
// in its row.
QString TextOf(QWidget* w)
{
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

struct Expected {
    // -1 is shared by the icon and both texts of the About box, so a control is identified by its
    // place in the list, not by this number alone.
    int id;
    const char* kind;
    const char* text;
    int x, y, w, h;  // dialog units
};

void CheckLayout(const qtshell::TemplateDialog& dialog, const std::vector<Expected>& expected)
{
    const auto m = dialog.metrics();
    // The template's controls; the failure tip lies over them only while it shows.
    QList<QWidget*> children;
    for (QWidget* child : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // A child that is a window of its own, such as a dialog or a menu, has no place in the
        // template's layout and is left out.
        if (!child->isWindow() && child->objectName() != QStringLiteral("korvel-tip")) children.push_back(child);
    }
    // The loop indexes `children` by table row, so a different count has to stop here. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(children.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        QWidget* w = children[static_cast<qsizetype>(i)];  // template order
        SCOPED_TRACE(e.text);
        EXPECT_EQ(w->property("controlId").toInt(), e.id);
        EXPECT_STREQ(KindOf(w), e.kind);
        EXPECT_EQ(TextOf(w), QString::fromUtf8(e.text));
        // Each of the four values is converted and rounded by itself. With a base of 7 by 15 the
        // row 32, 18, 110, 21 gives 56, 34 (from 33.75), 193 (from 192.5) and 39 (from 39.375).
        EXPECT_EQ(w->geometry(), QRect(dlg::ToPixelsX(e.x, m), dlg::ToPixelsY(e.y, m), dlg::ToPixelsX(e.w, m),
                                       dlg::ToPixelsY(e.h, m)));
    }
}

}  // namespace

TEST(DialogLayoutTest, TheFontMetricsGiveSensibleDialogUnits)
{
    const dlg::Metrics m = qtshell::DialogMetrics(qtshell::DialogFont());
    // Ranges, because the base units come from the font the machine provides.
    EXPECT_GE(m.baseX, 5);
    EXPECT_LE(m.baseX, 10);
    EXPECT_GE(m.baseY, 11);
    EXPECT_LE(m.baseY, 20);
    // Rounded as Windows rounds (MulDiv), halves away from zero: 540.75 and 217.5.
    EXPECT_EQ(dlg::ToPixelsX(309, {7, 15}), 541);
    EXPECT_EQ(dlg::ToPixelsY(116, {7, 15}), 218);
    EXPECT_EQ(dlg::ToPixelsX(3, {7, 15}), 5);  // 5.25
    // -1 * 2 / 4 is -0.5, which goes to -1; plain integer division would give 0.
    EXPECT_EQ(dlg::MulDiv(-1, 2, 4), -1);
}

TEST(DialogLayoutTest, TheMainWindowFollowsTemplate102)
{
    QtKorvelDlg dialog;
    QDialog& window = dialog.window();
    CheckLayout(static_cast<qtshell::TemplateDialog&>(window), {
                                                                   {1001, "button", "固件升级", 32, 18, 110, 21},
                                                                   {1002, "text", "信息输出", 25, 58, 256, 12},
                                                                   {1003, "progress", "", 25, 82, 256, 12},
                                                                   {1004, "button", "底层升级", 168, 19, 110, 21},
                                                               });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("固件升级"));
    const auto m = static_cast<qtshell::TemplateDialog&>(window).metrics();
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    EXPECT_EQ(window.size(), QSize(dlg::ToPixelsX(309, m), dlg::ToPixelsY(116, m)));
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(window.parentWidget(), nullptr) << "a top-level window with its own taskbar entry";

    auto* status = qobject_cast<QLabel*>(dialog.Control(1002));
    EXPECT_EQ(status->frameShadow(), QFrame::Sunken);
    auto* bar = qobject_cast<QProgressBar*>(dialog.Control(1003));
    // This is the range before a run; a run sets the maximum to the number of bytes it has to
    // write.
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(bar->isTextVisible());
    EXPECT_EQ(bar->orientation(), Qt::Horizontal);

    window.show();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), dialog.Control(1001));
    // The operator tabs to the other button, minimises and restores: Enter
    // must not start the firmware upgrade now.
    dialog.Control(1004)->setFocus(Qt::TabFocusReason);
    window.showMinimized();
    QApplication::processEvents();
    window.showNormal();
    QApplication::processEvents();
    // Asks the window for the focus it remembers, which holds even when the window is not the
    // active one, unlike QApplication::focusWidget.
    EXPECT_EQ(window.focusWidget(), dialog.Control(1004));
    window.hide();
}

TEST(DialogLayoutTest, TheAboutBoxFollowsTemplate100AndClosesOnOk)
{
    AboutDialog about;
    CheckLayout(about, {
                           {-1, "icon", "", 14, 14, 21, 20},
                           {-1, "text", "Korvel，1.0 版", 42, 14, 114, 8},
                           {-1, "text", "STM32 设备软件升级工具", 42, 26, 114, 8},
                           {1, "default button", "确定", 113, 41, 50, 14},
                       });
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于 Korvel"));
    EXPECT_EQ(about.size(), QSize(dlg::ToPixelsX(170, about.metrics()), dlg::ToPixelsY(62, about.metrics())));
    // Has to be set up first, because exec returns only once the dialog is closed. Control 1 is
    // the OK button of the table above.
    WhenModalOpens([](QDialog& d) { static_cast<QPushButton*>(static_cast<AboutDialog&>(d).Control(1))->click(); });
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

TEST(DialogLayoutTest, TheContextMenuCarriesTheAboutItem)
{
    QtKorvelDlg dialog;
    auto menu = dialog.CreateContextMenu();
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isSeparator());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("关于 Korvel(&A)..."));

    // The item opens the About box; closing it leaves the main window as it was.
    QString opened;
    WhenModalOpens([&](QDialog& d) {
        opened = d.windowTitle();
        d.accept();
    });
    // Returns after the About box has closed, so `opened` is set by the next line.
    actions[1]->trigger();
    EXPECT_EQ(opened, QStringLiteral("关于 Korvel"));
    EXPECT_EQ(dialog.StatusText(), "信息输出");
}

TEST(DialogLayoutTest, EscapeClosesTheMainWindow)
{
    QtKorvelDlg dialog;
    WhenModalOpens([](QDialog& d) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // sendEvent delivers at once and does not take ownership, so the event may live on the
        // stack.
        QApplication::sendEvent(&d, &escape);
    });
    EXPECT_EQ(dialog.window().exec(), QDialog::Rejected);
}
