// What a procedure shows, on a console: each status text on a line of its
// own; on a terminal, a progress bar (bytes, percentage, rate) redrawn in
// place; elsewhere no control characters at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "upgrade/procedures.h"

namespace cli {

class ConsoleReport final : public korvel::IProgressReport {
public:
    ConsoleReport(std::FILE* out, bool terminal, bool quiet);
    ~ConsoleReport();

    void SetStatusText(std::string text) override;
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override;
    void SetProgressPosition(std::int32_t position) override;
    // A second Ctrl-C stops the write between blocks.
    bool StopRequested() override;
    // On a terminal, in place of the bar until the next report; elsewhere
    // nothing. A pause of `pauseMs` is counted as it passes, on the clock
    // the pauses use ("waiting for the loader: 0.4 s of 2.0 s").
    void Waiting(const std::string& what, std::uint32_t pauseMs = 0) override;
    // The count's text `elapsedMs` into a pause of `pauseMs`.
    static std::string Counted(const std::string& what, std::uint64_t elapsedMs, std::uint32_t pauseMs);

    // Also tells `progress` of every position (a station's worker reports it).
    void OnProgress(std::function<void(std::int32_t)> progress) { m_progress = std::move(progress); }

    // A line of our own (a reason, a result), kept clear of the bar.
    void Line(const std::string& text);

private:
    void DrawBar();
    void ClearBar();
    // Ends the count of a pause before anything else is written.
    void StopCount();

    std::FILE* m_out;
    bool m_terminal;
    bool m_quiet;
    std::int32_t m_lower = 0;
    std::int32_t m_upper = 0;
    std::int32_t m_position = 0;
    bool m_barShown = false;
    std::chrono::steady_clock::time_point m_started;
    std::int32_t m_lastReported = -1;  // off a terminal: the last position written as a line
    std::function<void(std::int32_t)> m_progress;
    // The count of a pause: its own thread redraws the line while the
    // procedure's thread sleeps in the pause.
    std::thread m_counter;
    std::mutex m_countLock;
    std::condition_variable m_countWake;
    bool m_countStop = false;
};

}  // namespace cli
