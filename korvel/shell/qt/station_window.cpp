#include "shell/qt/station_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/qt/qt_dialogs.h"

namespace qtshell {

// One socket: its name and port, the board's serial, a state readable from a
// metre away, what it does or why it failed, and its alarm.
class TileWidget final : public QFrame {
public:
    explicit TileWidget(QWidget* parent) : QFrame(parent)
    {
        setObjectName("tile");
        setFrameShape(QFrame::Box);
        setLineWidth(2);
        setMinimumSize(220, 170);
        auto* layout = new QVBoxLayout(this);
        m_title = new QLabel(this);
        m_serial = new QLabel(this);
        m_state = new QLabel(this);
        m_detail = new QLabel(this);
        m_bar = new QProgressBar(this);
        m_alarm = new QLabel(this);
        QFont title = m_title->font();
        title.setPointSize(14);
        title.setBold(true);
        m_title->setFont(title);
        QFont big = m_state->font();
        big.setPointSize(30);
        big.setBold(true);
        m_state->setFont(big);
        m_state->setAlignment(Qt::AlignCenter);
        m_detail->setWordWrap(true);
        m_alarm->setWordWrap(true);
        m_alarm->setObjectName("alarm");
        for (QWidget* w :
             {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_serial), static_cast<QWidget*>(m_state),
              static_cast<QWidget*>(m_detail), static_cast<QWidget*>(m_bar), static_cast<QWidget*>(m_alarm)}) {
            layout->addWidget(w);
        }
        layout->addStretch(1);
    }

    void Show(const shell::TileText& text)
    {
        static const char* const kColours[] = {"#9e9e9e", "#1e6fd9", "#1b9e3e", "#d32f2f"};
        const char* colour = kColours[static_cast<int>(text.colour)];
        setStyleSheet(QString("QFrame#tile { background: %1; } QLabel { color: white; } "
                              "QLabel#alarm { background: #ffd400; color: black; font-weight: bold; padding: 4px; }")
                          .arg(colour));
        m_title->setText(QString::fromStdString(text.title));
        m_serial->setText(QString::fromStdString(text.serial));
        m_state->setText(QString::fromStdString(text.state));
        m_detail->setText(QString::fromStdString(text.detail));
        m_bar->setVisible(text.percent >= 0);
        m_bar->setValue(text.percent < 0 ? 0 : text.percent);
        m_alarm->setVisible(!text.alarm.empty());
        m_alarm->setText(QString::fromStdString(text.alarm));
    }

private:
    QLabel* m_title;
    QLabel* m_serial;
    QLabel* m_state;
    QLabel* m_detail;
    QProgressBar* m_bar;
    QLabel* m_alarm;
};

StationWindow::StationWindow(shell::StationWindowOptions options)
    : m_control(std::move(options), UserInterfaceIsChinese(), [this] {
          QMetaObject::invokeMethod(
              this, [this] { Refresh(); }, Qt::QueuedConnection);
      })
{
    setWindowTitle(QString::fromStdString(m_control.Title()));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    m_job = new QLabel(this);
    m_job->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_start = new QPushButton(this);
    m_stop = new QPushButton(this);
    for (QPushButton* button : {m_start, m_stop}) {
        QFont font = button->font();
        font.setPointSize(16);
        button->setFont(font);
        button->setMinimumSize(140, 48);
    }
    top->addWidget(m_job, 1);
    top->addWidget(m_start);
    top->addWidget(m_stop);
    layout->addLayout(top);
    m_batch = new QLabel(this);
    QFont batch = m_batch->font();
    batch.setPointSize(18);
    batch.setBold(true);
    m_batch->setFont(batch);
    layout->addWidget(m_batch);
    auto* middle = new QHBoxLayout;
    m_grid = new QGridLayout;
    middle->addLayout(m_grid, 3);
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel(QString::fromStdString(m_control.T("Last failures", "最近的失败")), this));
    m_failures = new QListWidget(this);
    m_failures->setWordWrap(true);
    side->addWidget(m_failures, 1);
    middle->addLayout(side, 1);
    layout->addLayout(middle, 1);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    connect(m_start, &QPushButton::clicked, this, [this] { Start(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { Stop(); });
    Refresh();
}

void StationWindow::Start()
{
    if (m_control.Running()) return;  // a second click while it starts
    if (!m_control.HasJob()) {
        const QString chosen = QFileDialog::getOpenFileName(
            this, QString::fromStdString(m_control.T("Job file", "作业文件")), QString(), "JSON (*.json)");
        if (chosen.isEmpty()) return;
        m_control.ChooseJob(chosen.toStdString());
    }
    m_control.Start();
    Refresh();
}

void StationWindow::closeEvent(QCloseEvent* event)
{
    if (m_control.MayClose()) {
        event->accept();
        return;
    }
    const auto answer = QMessageBox::question(this, windowTitle(), QString::fromStdString(m_control.CloseQuestion()));
    if (answer == QMessageBox::Yes) m_control.CloseWhenDone();
    event->ignore();
    Refresh();
}

void StationWindow::Refresh()
{
    const shell::StationScreen screen = m_control.Take();
    const shell::PanelText& panel = screen.panel;
    // Tiles in the fixture's order, four to a row at most.
    while (m_tiles.size() < panel.tiles.size()) {
        auto* tile = new TileWidget(this);
        const int i = static_cast<int>(m_tiles.size());
        m_grid->addWidget(tile, i / 4, i % 4);
        m_tiles.push_back(tile);
    }
    for (std::size_t i = 0; i < panel.tiles.size(); ++i) m_tiles[i]->Show(panel.tiles[i]);
    // Rows keep their height; what is left stays below them.
    m_grid->setRowStretch(static_cast<int>((m_tiles.size() + 3) / 4), 1);
    m_batch->setText(QString::fromStdString(panel.batch));
    m_failures->clear();
    for (const std::string& failure : panel.failures) m_failures->addItem(QString::fromStdString(failure));
    m_status->setText(QString::fromStdString(screen.status));
    m_job->setText(QString::fromStdString(screen.job));
    m_start->setText(QString::fromStdString(screen.start));
    m_stop->setText(QString::fromStdString(screen.stop));
    m_start->setEnabled(screen.startEnabled);
    m_stop->setEnabled(screen.stopEnabled);
    if (screen.closeNow) close();
}

}  // namespace qtshell
