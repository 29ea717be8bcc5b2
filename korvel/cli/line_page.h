// The supervisor's page: one HTML file whose script draws the line's
// figures, either live from `korvel-cli line` (figures, stations, events)
// or from figures written into it (`korvel-cli report --html`).
#pragma once

#include <string>

namespace cli {

// `figures`: the figures' JSON to show as they stand; "": live from the server that serves the page.
std::string LinePage(bool chinese, const std::string& figures);

}  // namespace cli
