#include "shell/station_control.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "binding/module_manager.h"
#include "station/job.h"
#include "station/record.h"
#include "upgrade/outcome.h"

namespace shell {

StationControl::StationControl(StationWindowOptions options, bool chinese, std::function<void()> wake)
    : m_options(std::move(options)), m_chinese(chinese), m_wake(std::move(wake))
{
    m_jobText = m_options.job.empty() ? T("no job: Start asks for one", "无作业：开始时选择")
                                      : T("job ", "作业 ") + m_options.job;
}

StationControl::~StationControl()
{
    // The station ends on its own once no board is being written; a window
    // that goes before must not leave it writing.
    if (m_thread.joinable()) {
        m_stops = std::max(m_stops.load(), 1);
        m_thread.join();
    }
}

bool StationControl::Start()
{
    if (m_running || m_options.job.empty()) return false;  // a second click while it starts
    m_refused.clear();
    station::StationJob job;
    if (std::string why; !station::ReadJob(m_options.job, job, why)) {
        // As korvel-cli station --job says it; a window run for automation ends with it.
        m_refused = why;
        m_exitCode = korvel::kExitBadInput;
        std::fprintf(stderr, "korvel-station: %s\n", why.c_str());
        return false;
    }
    m_station = station::StationOptions{};
    station::ApplyJob(job, m_station);
    m_jobText = JobText(job.path, job.package, job.packageSha256, job.module, job.moduleSha256, false, m_chinese);
    m_jobTextChecked = JobText(job.path, job.package, job.packageSha256, job.module, job.moduleSha256, true, m_chinese);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hashesChecked = false;
        m_ended = false;
        m_lastLine.clear();
    }
    m_stops = 0;
    m_running = true;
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
            code = station::RunStation(m_station, manager, log, *this);
            UnloadComManager();
        } else {
            Says("station: cannot write records to " + file + ": " + why);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            m_endedCode = code;
        }
        Wake();
    });
    return true;
}

void StationControl::Stop()
{
    if (!m_running) return;
    ++m_stops;
}

void StationControl::CloseWhenDone()
{
    m_closeWhenDone = true;
    m_stops = std::max(m_stops.load(), 1);
}

void StationControl::Says(const std::string& line)
{
    // Standard output keeps the run's account, as the command line's does.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastLine = line;
        if (line.rfind("station: hashes as expected", 0) == 0) m_hashesChecked = true;
    }
    Wake();
}

void StationControl::Notes(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void StationControl::Complains(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void StationControl::Shows(const station::StationView& view)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_view = view;
        m_viewShown = true;
    }
    Wake();
}

void StationControl::Wake()
{
    // One wake-up until the window took what is new: a busy station does not flood its queue.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wakeDue) return;
        m_wakeDue = true;
    }
    if (m_wake) m_wake();
}

StationScreen StationControl::Take()
{
    station::StationView view;
    bool checked = false;
    bool shown = false;
    bool ended = false;
    StationScreen screen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        view = m_view;
        shown = m_viewShown;
        screen.status = m_lastLine;
        checked = m_hashesChecked;
        ended = m_ended;
        m_ended = false;
        m_wakeDue = false;
        if (ended) m_exitCode = m_endedCode;
    }
    if (ended) {
        if (m_thread.joinable()) m_thread.join();
        m_running = false;
        m_endedOnce = true;
    }
    // Asked to close once it ended, or run for automation and done (or refused).
    screen.closeNow = !m_running && (m_closeWhenDone || m_options.quitWhenDone) && (m_endedOnce || !m_refused.empty());
    if (!m_refused.empty()) screen.status = m_refused;
    screen.panel = Describe(view, m_chinese);
    screen.job = checked ? m_jobTextChecked : m_jobText;
    screen.start = T("Start", "开始");
    const int presses = m_stops.load();
    screen.stop = !m_running || presses == 0 ? T("Stop", "停止")
                  : presses == 1             ? T("Stop now", "立即停止")
                                             : T("Stopping", "正在停止");
    screen.startEnabled = !m_running;
    screen.stopEnabled = m_running && presses < 2;
    if (!m_options.viewLog.empty() && shown) {
        const std::string json = station::ViewJson(view).dump();
        if (json != m_logged) {
            std::ofstream(m_options.viewLog, std::ios::app) << json << "\n";
            m_logged = json;
        }
    }
    return screen;
}

}  // namespace shell
