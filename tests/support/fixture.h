// Files on disk laid out the way an install lays them out, and questions
// about what the dynamic loader holds.
#pragma once

#include <filesystem>
#include <string>

namespace fixture {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }
    // Copies `source` into this directory as `name`, replacing what is there.
    fs::path Put(const fs::path& source, const std::string& name) const;

private:
    fs::path m_path;
};

// Runs in `directory` until destroyed.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& directory);
    ~ScopedCwd();

private:
    fs::path m_previous;
};

// Whether the loader has the library at `path` mapped right now.
bool IsLoaded(const fs::path& path);

// A shipped library's file name on this platform: "Strell" -> "Strell.so" / "Strell.DLL".
inline std::string LibraryFile(const std::string& base)
{
#if defined(_WIN32)
    return base + ".DLL";
#else
    return base + ".so";
#endif
}

// How many loads of `path` the loader counts. Destructive: it undoes them all,
// so the library is unmapped afterwards.
int DrainLoadCount(const fs::path& path);

// An export of an already loaded library, without loading it.
void* ExportOf(const fs::path& path, const char* name);

}  // namespace fixture
