// The boards a station leaves in place after their jobs passed, kept in a
// folder of this user's own, one file a port, so that the next station on
// this bus does not write them again until they are lifted, whether the
// station that wrote them still runs or not.
#pragma once

#include <string>
#include <vector>

#include "station/station_core.h"

namespace station {

class BoardNotes {
public:
    // Notes in `folder` ("": none are kept, and none are read).
    explicit BoardNotes(std::string folder) : m_folder(std::move(folder)) {}

    // The boards left in place, as their notes say; a note of an earlier
    // boot of the computer (whose clock and addresses are past) or one it
    // cannot read is no evidence, and is skipped.
    std::vector<LeftBoard> All() const;
    // Replaces the port's note; false when it could not be written.
    bool Put(const LeftBoard& board) const;
    void Clear(const std::string& port) const;
    const std::string& folder() const { return m_folder; }

private:
    std::string FileOf(const std::string& port) const;
    std::string m_folder;
};

}  // namespace station
