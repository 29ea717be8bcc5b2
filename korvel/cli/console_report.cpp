#include "cli/console_report.h"

#include "station/interrupt.h"

#include <algorithm>
#include <string>

#include "platform/pause.h"

namespace cli {

ConsoleReport::ConsoleReport(std::FILE* out, bool terminal, bool quiet)
    : m_out(out), m_terminal(terminal), m_quiet(quiet), m_started(std::chrono::steady_clock::now())
{
}

ConsoleReport::~ConsoleReport()
{
    StopCount();
    ClearBar();
}

void ConsoleReport::StopCount()
{
    if (!m_counter.joinable()) return;
    {
        std::lock_guard lock(m_countLock);
        m_countStop = true;
    }
    m_countWake.notify_all();
    m_counter.join();
}

std::string ConsoleReport::Counted(const std::string& what, std::uint64_t elapsedMs, std::uint32_t pauseMs)
{
    const std::uint64_t shown = std::min<std::uint64_t>(elapsedMs, pauseMs);
    char line[64];
    std::snprintf(line, sizeof line, ": %llu.%llu s of %u.%u s", static_cast<unsigned long long>(shown / 1000),
                  static_cast<unsigned long long>(shown % 1000 / 100), pauseMs / 1000, pauseMs % 1000 / 100);
    return what + line;
}

void ConsoleReport::ClearBar()
{
    if (!m_barShown) return;
    std::fputs("\r\033[K", m_out);
    m_barShown = false;
}

void ConsoleReport::Line(const std::string& text)
{
    StopCount();
    ClearBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
    if (m_terminal && m_upper > m_lower && m_position > m_lower) DrawBar();
}

void ConsoleReport::Waiting(const std::string& what, std::uint32_t pauseMs)
{
    StopCount();
    if (m_quiet || !m_terminal) return;
    const std::uint64_t start = plat::NowMilliseconds();
    std::fprintf(m_out, "\r%s\033[K", (pauseMs ? Counted(what, 0, pauseMs) : what).c_str());
    std::fflush(m_out);
    m_barShown = true;  // cleared as the bar is
    if (pauseMs == 0) return;
    m_countStop = false;
    m_counter = std::thread([this, what, pauseMs, start] {
        std::unique_lock lock(m_countLock);
        // A tenth of a second is what the count shows.
        while (!m_countWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_countStop; })) {
            std::fprintf(m_out, "\r%s\033[K", Counted(what, plat::NowMilliseconds() - start, pauseMs).c_str());
            std::fflush(m_out);
        }
    });
}

void ConsoleReport::SetStatusText(std::string text)
{
    if (!m_quiet) Line(text);
}

void ConsoleReport::SetProgressRange(std::int32_t lower, std::int32_t upper)
{
    StopCount();
    m_lower = lower;
    m_upper = upper;
    m_started = std::chrono::steady_clock::now();
    m_lastReported = -1;
}

void ConsoleReport::SetProgressPosition(std::int32_t position)
{
    StopCount();
    m_position = position;
    if (m_progress) m_progress(position);
    if (m_quiet || m_upper <= m_lower) return;
    if (position <= m_lower) {
        ClearBar();  // the procedure set the bar back: the writing is over
        return;
    }
    if (m_terminal) {
        DrawBar();
        return;
    }
    // Off a terminal: a plain line every tenth of the way, and at the end.
    const std::int64_t span = std::int64_t{m_upper} - m_lower;
    const std::int64_t tenth = (std::int64_t{position} - m_lower) * 10 / span;
    if (tenth == m_lastReported) return;
    m_lastReported = static_cast<std::int32_t>(tenth);
    std::fprintf(m_out, "  %d of %d bytes (%lld%%)\n", position - m_lower, m_upper - m_lower,
                 static_cast<long long>((std::int64_t{position} - m_lower) * 100 / span));
    std::fflush(m_out);
}

void ConsoleReport::DrawBar()
{
    // Both callers have checked that upper is above lower, so span is not zero. In 64 bits the
    // products below cannot overflow: 1024 of 4096 gives 25 percent and 7 of the 30 cells.
    const std::int64_t span = std::int64_t{m_upper} - m_lower;
    const std::int64_t done = std::int64_t{m_position} - m_lower;
    const int percent = static_cast<int>(done * 100 / span);
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(done * kWidth / span);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done) / 1024.0 / seconds : 0.0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(m_out, "\r[%s] %lld/%lld bytes %3d%% %7.1f KiB/s\033[K", bar.c_str(), static_cast<long long>(done),
                 static_cast<long long>(span), percent, rate);
    std::fflush(m_out);
    m_barShown = true;
}

bool ConsoleReport::StopRequested() { return station::StopBetweenBlocks(); }

}  // namespace cli
