#include "cli/station_terminal.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/file.h"
#include "station/attached.h"
#include "station/station_view.h"

namespace cli {

StationTerminal::StationTerminal(bool quiet, std::FILE* out)
    : m_out(out), m_terminal(plat::IsTerminal(out)), m_colour(std::getenv("NO_COLOR") == nullptr), m_ended(quiet)
{
}

void StationTerminal::Says(const std::string& line)
{
    Clear();
    // On a terminal the verdict is seen from a metre away: PASS green, FAIL
    // red, ALARM in reverse red (NO_COLOR leaves them plain).
    const char* paint = nullptr;
    std::size_t word = 0;
    for (const auto& [verdict, code] :
         {std::pair{"PASS", "1;32"}, std::pair{"FAIL", "1;31"}, std::pair{"ALARM", "1;7;31"}}) {
        if (line.rfind(std::string(verdict) + " ", 0) == 0) {
            paint = code;
            word = std::strlen(verdict);
        }
    }
    // A long line breaks between words at the terminal's edge, not inside one.
    const std::string shown = m_terminal ? station::Wrap(line, plat::TerminalColumns(m_out)) : line;
    if (m_terminal && m_colour && paint) {
        std::fprintf(m_out, "\x1b[%sm%s\x1b[0m%s\n", paint, shown.substr(0, word).c_str(), shown.substr(word).c_str());
    } else {
        std::fprintf(m_out, "%s\n", shown.c_str());
    }
    std::fflush(m_out);
}

void StationTerminal::Notes(const std::string& line)
{
    // A log keeps the whole account; the operator at a terminal sees what is news.
    if (m_terminal) return;
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void StationTerminal::Complains(const std::string& line)
{
    Clear();
    std::fprintf(stderr, "%s\n", line.c_str());
}

// One line per working port under the counts, redrawn when it changed.
void StationTerminal::Shows(const station::StationView& view)
{
    if (!m_terminal || m_ended) return;
    char line[200];
    const std::string ledger = station::LedgerText(view, false);
    std::snprintf(line, sizeof line, "  passed %d, failed %d, working %d, waiting %d%s%s\n", view.passed, view.failed,
                  view.working, view.waiting, ledger.empty() ? "" : "; ", ledger.c_str());
    std::string block = line;
    int lines = 1;
    for (const station::Tile& tile : view.tiles) {
        if (tile.state != station::Tile::State::Working) continue;
        std::snprintf(line, sizeof line, "  %-10s %-16s %3u%%  %s\n", tile.port.c_str(),
                      station::SerialText(tile.serial).c_str(),
                      tile.total ? static_cast<unsigned>(100.0 * tile.bytes / tile.total) : 0u, tile.doing.c_str());
        block += line;
        ++lines;
    }
    if (block == m_drawn && lines == m_drawnLines) return;
    Clear();
    std::fputs(block.c_str(), m_out);
    std::fflush(m_out);
    m_drawn = block;
    m_drawnLines = lines;
}

void StationTerminal::Ends(const station::StationView&)
{
    Clear();
    m_ended = true;
}

void StationTerminal::Clear()
{
    m_drawn.clear();
    if (m_drawnLines == 0) return;
    std::fprintf(m_out, "\x1b[%dA\x1b[J", m_drawnLines);
    m_drawnLines = 0;
}

}  // namespace cli
