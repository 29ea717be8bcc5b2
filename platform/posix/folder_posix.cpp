/*
 * Answers folder questions with direct system calls. Failures come back as an empty path or false,
 * except that AbsolutePath returns its input.
 */
#include "platform/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace plat {

PathString CurrentDirectory()
{
    // A path can be longer than PATH_MAX: grow until it fits.
    for (std::size_t size = 256; size <= (1u << 20); size *= 4) {
        std::vector<char> buffer(size);
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        // ERANGE alone means the buffer was too small; another error would not go away with a
        // larger one.
        if (errno != ERANGE) return {};
    }
    return {};
}

bool ChangeDirectory(const PathString& path) { return !path.empty() && ::chdir(path.c_str()) == 0; }

bool IsDirectory(const PathString& path)
{
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

PathString AbsolutePath(const PathString& path)
{
    if (path.empty() || IsAbsolutePath(path)) return path;
    const PathString current = CurrentDirectory();
    // The result can therefore still be relative.
    if (current.empty()) return path;
    // At the root, "x" becomes "/x", not "//x".
    return current.back() == '/' ? current + path : current + '/' + path;
}

}  // namespace plat
