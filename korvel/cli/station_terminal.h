// The station as a terminal shows it: its lines (PASS and FAIL in colour on
// a terminal, broken between words at its edge) and, below them, a live
// block of the working ports, redrawn in place. Piped to a log, every line
// and note goes out plain and no block is drawn.
#pragma once

#include <cstdio>
#include <string>

#include "station/station.h"

namespace cli {

class StationTerminal final : public station::StationObserver {
public:
    // `quiet`: the summary only, and no block.
    explicit StationTerminal(bool quiet, std::FILE* out = stdout);

    void Says(const std::string& line) override;
    void Notes(const std::string& line) override;
    void Complains(const std::string& line) override;
    void Shows(const station::StationView& view) override;
    void Ends(const station::StationView& view) override;
    int Stops() override { return 0; }  // the terminal stops it with Ctrl-C

private:
    void Clear();

    std::FILE* m_out;
    const bool m_terminal;
    const bool m_colour;
    bool m_ended = false;
    int m_drawnLines = 0;
    std::string m_drawn;  // what the block shows now
};

}  // namespace cli
