// Records what a procedure shows, in order: "text:…", "range:0..N", "pos:N".
#pragma once

#include <string>
#include <vector>

#include "upgrade/procedures.h"

// Keeps status, range and position calls as tagged strings in one list, so a test can check their
// order across kinds. Texts and Progress split that list by tag, both in call order. Nothing here
// clears the lists, so a reused object accumulates.
class RecordingReport final : public korvel::IProgressReport {
public:
    void SetStatusText(std::string text) override { events.push_back("text:" + text); }
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override
    {
        events.push_back("range:" + std::to_string(lower) + ".." + std::to_string(upper));
    }
    void SetProgressPosition(std::int32_t position) override { events.push_back("pos:" + std::to_string(position)); }
    void Waiting(const std::string& what, std::uint32_t pauseMs) override
    {
        // A zero pause leaves the text bare: ("x", 1500) gives "x 1500 ms", ("x", 0) gives "x".
        waits.push_back(pauseMs ? what + " " + std::to_string(pauseMs) + " ms" : what);
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& e : events) {
            // rfind from position 0 can match only at the start; 5 is the tag's length.
            if (e.rfind("text:", 0) == 0) texts.push_back(e.substr(5));
        }
        return texts;
    }
    std::vector<std::string> Progress() const
    {
        std::vector<std::string> progress;
        for (const auto& e : events) {
            // Takes whatever lacks the text tag, prefix kept, so a new kind of event would land
            // here too.
            if (e.rfind("text:", 0) != 0) progress.push_back(e);
        }
        return progress;
    }

    std::vector<std::string> events;
    std::vector<std::string> waits;  // the pauses it said it makes, apart from the events
};
