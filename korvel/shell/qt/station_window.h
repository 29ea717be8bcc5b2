// korvel-station's window (Qt): a tile per port, the batch, the last
// failures and the job, over the station run in a thread of its own.
#pragma once

#include <QWidget>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/station.h"
#include "station/station_view.h"

class QGridLayout;
class QLabel;
class QListWidget;
class QPushButton;

namespace qtshell {

class TileWidget;

struct StationWindowOptions {
    std::string job;            // the job file ("": none yet)
    std::string viewLog;        // a file that gets the view as JSON lines, each time it changes ("": none)
    bool quitWhenDone = false;  // close once the station ended (automation)
};

class StationWindow final : public QWidget, private station::StationObserver {
public:
    explicit StationWindow(StationWindowOptions options);
    ~StationWindow() override;

    void Start();
    void Stop();
    bool Running() const { return m_running; }
    int ExitCode() const { return m_exitCode; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // From the station's thread.
    void Says(const std::string& line) override;
    void Shows(const station::StationView& view) override;
    int Stops() override { return m_stops.load(); }

    void Refresh();  // on the window's thread, with the latest view
    void Ended(int code);
    std::string T(const char* en, const char* zh) const { return m_chinese ? zh : en; }

    StationWindowOptions m_options;
    bool m_chinese;
    QLabel* m_job = nullptr;
    QLabel* m_batch = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QGridLayout* m_grid = nullptr;
    QListWidget* m_failures = nullptr;
    std::vector<TileWidget*> m_tiles;

    std::thread m_thread;
    std::atomic<int> m_stops{0};
    bool m_running = false;
    bool m_closeWhenDone = false;
    int m_exitCode = 0;
    station::StationOptions m_station;

    std::mutex m_mutex;  // guards what the station's thread hands over
    station::StationView m_view;
    std::string m_lastLine;
    bool m_hashesChecked = false;
    bool m_viewShown = false;  // the station has shown a view
    bool m_refreshDue = false;
    std::string m_logged;  // the view last written to the view log
};

}  // namespace qtshell
