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

#include <cmath>
#include <cstdio>
#include <fstream>

#include "binding/module_manager.h"
#include "shell/qt/qt_dialogs.h"
#include "shell/station_panel.h"
#include "station/job.h"
#include "station/record.h"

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

StationWindow::StationWindow(StationWindowOptions options)
    : m_options(std::move(options)), m_chinese(UserInterfaceIsChinese())
{
    setWindowTitle(QString::fromStdString(T("Korvel station", "Korvel 工位")));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    m_job = new QLabel(this);
    m_job->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_start = new QPushButton(QString::fromStdString(T("Start", "开始")), this);
    m_stop = new QPushButton(QString::fromStdString(T("Stop", "停止")), this);
    m_stop->setEnabled(false);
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
    side->addWidget(new QLabel(QString::fromStdString(T("Last failures", "最近的失败")), this));
    m_failures = new QListWidget(this);
    m_failures->setWordWrap(true);
    side->addWidget(m_failures, 1);
    middle->addLayout(side, 1);
    layout->addLayout(middle, 1);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    m_job->setText(QString::fromStdString(m_options.job.empty() ? T("no job: Start asks for one", "无作业：开始时选择")
                                                                : T("job ", "作业 ") + m_options.job));
    connect(m_start, &QPushButton::clicked, this, [this] { Start(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { Stop(); });
    Refresh();
}

StationWindow::~StationWindow()
{
    // The station ends on its own once no board is being written; a window
    // that goes before must not leave it writing.
    if (m_thread.joinable()) {
        m_stops = std::max(m_stops.load(), 1);
        m_thread.join();
    }
}

void StationWindow::Start()
{
    if (m_running) return;  // a second click while it starts
    if (m_options.job.empty()) {
        const QString chosen = QFileDialog::getOpenFileName(this, QString::fromStdString(T("Job file", "作业文件")),
                                                            QString(), "JSON (*.json)");
        if (chosen.isEmpty()) return;
        m_options.job = chosen.toStdString();
    }
    station::StationJob job;
    if (std::string why; !station::ReadJob(m_options.job, job, why)) {
        m_status->setText(QString::fromStdString(why));
        return;
    }
    m_station = station::StationOptions{};
    station::ApplyJob(job, m_station);
    m_job->setText(QString::fromStdString(
        shell::JobText(job.path, job.package, job.packageSha256, job.module, job.moduleSha256, false, m_chinese)));
    m_stops = 0;
    m_running = true;
    m_start->setEnabled(false);
    m_stop->setEnabled(true);
    m_stop->setText(QString::fromStdString(T("Stop", "停止")));
    if (m_thread.joinable()) m_thread.join();
    const std::string records = job.records;
    m_thread = std::thread([this, records] {
        station::RecordLog log;
        std::string why;
        const std::string file =
            records.empty() ? "korvel-station-" + station::UtcNow().substr(0, 10) + ".jsonl" : records;
        int code = korvel::kExitCantCreate;
        if (log.Open(file, why)) {
            IComManager* manager = StartComManager();
            code = station::RunStation(m_station, manager, log, this);
            UnloadComManager();
        } else {
            Says("station: cannot write records to " + file + ": " + why);
        }
        QMetaObject::invokeMethod(
            this, [this, code] { Ended(code); }, Qt::QueuedConnection);
    });
}

void StationWindow::Stop()
{
    if (!m_running) return;
    // As Ctrl-C: first no new board, then each running board stops between blocks.
    const int presses = ++m_stops;
    m_stop->setText(QString::fromStdString(presses == 1 ? T("Stop now", "立即停止") : T("Stopping", "正在停止")));
    if (presses >= 2) m_stop->setEnabled(false);
}

void StationWindow::closeEvent(QCloseEvent* event)
{
    if (!m_running) {
        event->accept();
        return;
    }
    const auto answer = QMessageBox::question(
        this, windowTitle(),
        QString::fromStdString(T("Boards are being written. Take no new board and close once they are done?",
                                 "正在写入电路板。不再接收新板，写完后关闭？")));
    if (answer == QMessageBox::Yes) {
        m_closeWhenDone = true;
        m_stops = std::max(m_stops.load(), 1);
    }
    event->ignore();
}

void StationWindow::Says(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastLine = line;
    if (line.rfind("station: hashes as expected", 0) == 0) m_hashesChecked = true;
    if (m_refreshDue) return;
    m_refreshDue = true;
    QMetaObject::invokeMethod(
        this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void StationWindow::Shows(const station::StationView& view)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_view = view;
    m_viewShown = true;
    if (m_refreshDue) return;
    m_refreshDue = true;
    QMetaObject::invokeMethod(
        this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void StationWindow::Refresh()
{
    station::StationView view;
    std::string line;
    bool checked = false;
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        view = m_view;
        shown = m_viewShown;
        line = m_lastLine;
        checked = m_hashesChecked;
        m_refreshDue = false;
    }
    const shell::PanelText panel = shell::Describe(view, m_chinese);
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
    m_status->setText(QString::fromStdString(line));
    if (checked && m_running) {
        const std::string text = m_job->text().toStdString();
        const std::string confirm = T("hashes as expected", "哈希值符合预期");
        if (text.find(confirm) == std::string::npos)
            m_job->setText(m_job->text() + "\n" + QString::fromStdString(confirm));
    }
    if (!m_options.viewLog.empty() && shown) {
        const std::string json = station::ViewJson(view).dump();
        if (json != m_logged) {
            std::ofstream(m_options.viewLog, std::ios::app) << json << "\n";
            m_logged = json;
        }
    }
}

void StationWindow::Ended(int code)
{
    if (m_thread.joinable()) m_thread.join();
    m_running = false;
    m_exitCode = code;
    Refresh();
    m_start->setEnabled(true);
    m_stop->setEnabled(false);
    if (m_closeWhenDone || m_options.quitWhenDone) close();
}

}  // namespace qtshell
