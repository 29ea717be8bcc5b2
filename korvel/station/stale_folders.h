// A station's work folder (its copies of the files, its workers' errors),
// and the folders of stations that died without removing theirs.
#pragma once

#include <filesystem>

namespace station {

inline constexpr char kWorkPrefix[] = "korvel-station-";

// Work folders of stations that died without removing theirs: this user's
// own, their station's process gone, and older than any job runs (a worker
// orphaned by its station may still read its module from one). Another
// user's folder is never touched.
void RemoveStaleWorkFolders(const std::filesystem::path& temp);

}  // namespace station
