// What the station window does, without a toolkit: it reads the job, runs
// the station in a thread of its own as its observer, stops it as Ctrl-C
// does, and says what the window shows now. The Qt and Win32 windows only
// draw what Take() returns and hand the clicks over, so both behave alike.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shell/station_panel.h"
#include "station/station.h"
#include "station/station_view.h"

namespace shell {

struct StationWindowOptions {
    std::string job;            // the job file ("": none yet)
    std::string viewLog;        // a file that gets the view as JSON lines, each time it changes ("": none)
    bool quitWhenDone = false;  // close once the station ended (automation)
    std::string screenshot;     // save the window here when it closes ("": none)
};

// The window now, as words.
struct StationScreen {
    PanelText panel;
    std::string job;     // which job, its files and hashes
    std::string status;  // the station's last line, or why it did not start
    std::string start;   // the buttons' words
    std::string stop;
    bool startEnabled = true;
    bool stopEnabled = false;
    bool closeNow = false;  // the station ended and the window was asked to close then
};

class StationControl final : private station::StationObserver {
public:
    // `wake` is called from the station's thread when there is news; the
    // window then calls Take() on its own thread.
    StationControl(StationWindowOptions options, bool chinese, std::function<void()> wake);
    ~StationControl();
    StationControl(const StationControl&) = delete;
    StationControl& operator=(const StationControl&) = delete;

    bool HasJob() const { return !m_options.job.empty(); }
    void ChooseJob(const std::string& path) { m_options.job = path; }
    // Starts the job; false when it cannot (the reason is the status).
    bool Start();
    // As Ctrl-C: first no new board, then each running board stops between blocks.
    void Stop();
    // The close box: true when the window may close now. Else the window asks
    // CloseQuestion(); a yes is CloseWhenDone().
    bool MayClose() const { return !m_running; }
    void CloseWhenDone();
    StationScreen Take();

    bool Running() const { return m_running; }
    int ExitCode() const { return m_exitCode; }
    bool Chinese() const { return m_chinese; }
    const StationWindowOptions& Options() const { return m_options; }
    std::string Title() const { return T("Korvel station", "Korvel 工位"); }
    std::string CloseQuestion() const
    {
        return T("Boards are being written. Take no new board and close once they are done?",
                 "正在写入电路板。不再接收新板，写完后关闭？");
    }
    std::string T(const char* en, const char* zh) const { return m_chinese ? zh : en; }

private:
    // From the station's thread.
    void Says(const std::string& line) override;
    void Notes(const std::string& line) override;
    void Complains(const std::string& line) override;
    void Shows(const station::StationView& view) override;
    void Ends(const station::StationView& view) override { Shows(view); }
    int Stops() override { return m_stops.load(); }
    void Wake();

    StationWindowOptions m_options;
    bool m_chinese;
    std::function<void()> m_wake;

    std::thread m_thread;
    std::atomic<int> m_stops{0};
    bool m_running = false;
    bool m_closeWhenDone = false;
    bool m_endedOnce = false;  // the station ran to its end at least once
    int m_exitCode = 0;
    std::string m_jobText;
    std::string m_jobTextChecked;  // the same, confirming the hashes
    std::string m_refused;         // why the last Start did not start
    station::StationOptions m_station;

    std::mutex m_mutex;  // guards what the station's thread hands over
    station::StationView m_view;
    std::string m_lastLine;
    bool m_hashesChecked = false;
    bool m_viewShown = false;
    bool m_wakeDue = false;
    bool m_ended = false;
    int m_endedCode = 0;
    std::string m_logged;  // the view last written to the view log
};

}  // namespace shell
