#include "shell/qt/qt_dialogs.h"

#include <algorithm>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolTip>

namespace qtshell {

QFont DialogFont()
{
    QFont font;
    font.setFamilies({"MS Shell Dlg 2", "Microsoft YaHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "DejaVu Sans"});
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

dlg::Metrics DialogMetrics(const QFont& font)
{
    // The average width of the Latin letters, rounded as dialog managers do.
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, fm.height()};
}

QIcon ProgramIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 256}) icon.addFile(QStringLiteral(":/korvel/icons/korvel-%1.png").arg(size));
    return icon;
}

namespace {

QRect PixelRect(const dlg::Control& c, const dlg::Metrics& m)
{
    return {dlg::ToPixelsX(c.x, m), dlg::ToPixelsY(c.y, m), dlg::ToPixelsX(c.width, m), dlg::ToPixelsY(c.height, m)};
}

QWidget* MakeControl(const dlg::Control& c, QWidget* parent)
{
    const QString text = QString::fromUtf8(c.text);
    switch (c.kind) {
    case dlg::Kind::PushButton:
    case dlg::Kind::DefaultPushButton: {
        auto* button = new QPushButton(text, parent);
        button->setDefault(c.kind == dlg::Kind::DefaultPushButton);
        return button;
    }
    case dlg::Kind::StaticText: {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        if (c.sunken) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        return label;
    }
    case dlg::Kind::StaticIcon: {
        auto* label = new QLabel(parent);
        const int size = QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
        label->setPixmap(ProgramIcon().pixmap(size, size));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case dlg::Kind::ProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setOrientation(Qt::Horizontal);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        return bar;
    }
    }
    return nullptr;
}

}  // namespace

TemplateDialog::TemplateDialog(const dlg::Template& layout, QWidget* parent)
    : QDialog(parent), m_metrics(DialogMetrics(DialogFont()))
{
    setFont(DialogFont());
    setWindowTitle(QString::fromUtf8(layout.caption));
    setWindowIcon(ProgramIcon());
    // A caption and a close box; no minimise, maximise or help button; fixed size.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    m_templateHeight = dlg::ToPixelsY(layout.height, m_metrics);
    setFixedSize(dlg::ToPixelsX(layout.width, m_metrics), m_templateHeight);
    // Created in template order, which is also the tab order.
    for (int i = 0; i < layout.count; ++i) {
        const dlg::Control& c = layout.controls[i];
        QWidget* control = MakeControl(c, this);
        control->setProperty("controlId", c.id);
        control->setGeometry(PixelRect(c, m_metrics));
    }
}

QWidget* TemplateDialog::Control(int id) const
{
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->property("controlId").toInt() == id) return child;
    }
    return nullptr;
}

AboutDialog::AboutDialog(QWidget* parent) : TemplateDialog(dlg::kAboutDialog, parent)
{
    auto* ok = static_cast<QPushButton*>(Control(dlg::kIdOk));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// The main window's widget: its context menu stands in for the window menu,
// which Linux window managers do not let a program extend.
class MainWindow final : public TemplateDialog {
public:
    explicit MainWindow(QtKorvelDlg& owner) : TemplateDialog(dlg::kMainDialog), m_owner(owner)
    {
        // Its own taskbar entry, as an application window.
        setAttribute(Qt::WA_QuitOnClose, true);
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        auto menu = m_owner.CreateContextMenu();
        menu->exec(event->globalPos());
    }

    // Any click in the window puts the tip away; the buttons' clicks do it
    // through their procedures. Labels and the bar pass their presses here.
    void mousePressEvent(QMouseEvent* event) override
    {
        m_owner.DismissTip();
        TemplateDialog::mousePressEvent(event);
    }

    // Esc puts a shown tip away; without one it closes the window, as before.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !m_owner.TipText().empty()) {
            m_owner.DismissTip();
            event->accept();
            return;
        }
        TemplateDialog::keyPressEvent(event);
    }

    void hideEvent(QHideEvent* event) override
    {
        TemplateDialog::hideEvent(event);
        if (QLabel* tip = m_owner.Tip()) tip->hide();
    }

    void showEvent(QShowEvent* event) override
    {
        TemplateDialog::showEvent(event);
        if (QLabel* tip = m_owner.Tip(); tip && !tip->text().isEmpty()) {
            m_owner.PlaceTip();
            tip->show();
        }
        // The first control gets the focus when the dialog starts; after a
        // minimise and restore the focus stays where the operator left it.
        if (m_focusPlaced) return;
        m_focusPlaced = true;
        if (QWidget* first = Control(dlg::kIdUpgradeButton)) first->setFocus(Qt::ActiveWindowFocusReason);
    }

private:
    QtKorvelDlg& m_owner;
    bool m_focusPlaced = false;
};

QtKorvelDlg::QtKorvelDlg() : m_window(std::make_unique<MainWindow>(*this))
{
    m_status = static_cast<QLabel*>(m_window->Control(dlg::kIdStatusText));
    m_bar = static_cast<QProgressBar*>(m_window->Control(dlg::kIdProgress));
    auto* upgrade = static_cast<QPushButton*>(m_window->Control(dlg::kIdUpgradeButton));
    auto* update = static_cast<QPushButton*>(m_window->Control(dlg::kIdUpdateButton));
    QObject::connect(upgrade, &QPushButton::clicked, m_window.get(), [this] { OnClickedUpgrade(); });
    QObject::connect(update, &QPushButton::clicked, m_window.get(), [this] { OnClickedUpdate(); });
    m_progress.Attach(this);

    // Styled as the toolkit's tooltips are, but shown until the next click
    // or Esc rather than while the mouse rests. A part of the dialog, not a
    // window of its own: it never stands above another application, and
    // goes when the dialog is minimised or covered.
    m_tip = new QLabel(m_window.get());
    m_tip->setObjectName(QStringLiteral("korvel-tip"));
    m_tip->setAutoFillBackground(true);
    m_tip->setTextFormat(Qt::PlainText);
    m_tip->setWordWrap(true);
    m_tip->setPalette(QToolTip::palette());
    m_tip->setFont(QToolTip::font());
    m_tip->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_tip->setMargin(4);
    m_tip->hide();
}

QtKorvelDlg::~QtKorvelDlg() { m_progress.Attach(nullptr); }

QDialog& QtKorvelDlg::window() { return *m_window; }

QWidget* QtKorvelDlg::Control(int id) const { return m_window->Control(id); }

std::unique_ptr<QMenu> QtKorvelDlg::CreateContextMenu()
{
    auto menu = std::make_unique<QMenu>(m_window.get());
    menu->addSeparator();
    QAction* about = menu->addAction(QString::fromUtf8(dlg::kAboutMenuText));
    QObject::connect(about, &QAction::triggered, m_window.get(), [this] { OnSysCommand(dlg::kIdmAboutBox, 0); });
    return menu;
}

void QtKorvelDlg::ShowStatusText(const std::string& text)
{
    m_status->setText(QString::fromStdString(text));
    // The procedure blocks the thread: paint now, or the operator sees nothing.
    m_status->repaint();
}

bool QtKorvelDlg::UserReadsChinese() const { return UserInterfaceIsChinese(); }

bool UserInterfaceIsChinese()
{
    const QLocale system = QLocale::system();
    const QStringList languages = system.uiLanguages();
    return system.language() == QLocale::Chinese ||
           (!languages.isEmpty() && languages.front().startsWith(QLatin1String("zh")));
}

void QtKorvelDlg::ShowTip(const std::string& text)
{
    const QString tip = QString::fromStdString(text);
    m_tip->setText(tip);
    if (tip.isEmpty()) {
        // Gone at the click, before the procedure blocks the thread, and the
        // dialog back at its template's height.
        m_tip->hide();
        m_window->setFixedHeight(m_window->templateHeight());
        m_window->repaint();
        return;
    }
    PlaceTip();
    if (m_window->isVisible()) m_tip->show();
    m_tip->repaint();
}

void QtKorvelDlg::PlaceTip()
{
    if (m_tip == nullptr || m_status == nullptr || m_bar == nullptr || m_tip->text().isEmpty()) return;
    const QRect status = m_status->geometry();
    const QRect bar = m_bar->geometry();
    const int height = m_tip->heightForWidth(status.width());
    const dlg::TipPlace place = dlg::PlaceTip({status.x(), status.y(), status.width(), status.height()},
                                              {bar.x(), bar.y(), bar.width(), bar.height()}, m_window->templateHeight(),
                                              height, dlg::ToPixelsY(4, m_window->metrics()));
    m_window->setFixedHeight(place.clientHeight);
    m_tip->setGeometry(place.tip.x, place.tip.y, place.tip.width, place.tip.height);
}

void QtKorvelDlg::ProgressChanged(std::int32_t lower, std::int32_t upper, std::int32_t position)
{
    if (upper > lower) {
        m_bar->setRange(lower, upper);
        m_bar->setValue(position);
    } else {
        // An empty range is an empty bar, not the toolkit's busy animation.
        m_bar->setRange(0, 1);
        m_bar->setValue(0);
    }
    m_bar->repaint();
}

namespace {

// Eats user input while it is installed; everything else passes.
class InputDrop final : public QObject {
public:
    InputDrop() { QCoreApplication::instance()->installEventFilter(this); }
    ~InputDrop() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool closeAsked = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Close:
            // The close box or the window manager, while the run held the thread.
            closeAsked = true;
            event->ignore();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu: return true;
        default: return false;
        }
    }
};

}  // namespace

bool QtKorvelDlg::DropQueuedInput()
{
    // What the window system delivered while the procedure ran is handed out
    // now, once, and the input among it eaten; paints and timers go through.
    InputDrop drop;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return drop.closeAsked;
}

bool QtKorvelDlg::AskToClose(const std::string& question)
{
    return QMessageBox::question(m_window.get(), QStringLiteral("Korvel"), QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void QtKorvelDlg::CloseWindow() { m_window->close(); }

void QtKorvelDlg::RunAboutBox()
{
    AboutDialog about;  // no parent window, as its template says
    about.exec();
}

void QtKorvelDlg::ShowFrameworkError(const std::string& message)
{
    QMessageBox::critical(m_window.get(), QStringLiteral("Korvel"), QString::fromStdString(message));
}

}  // namespace qtshell
