#include "shell/work_folder.h"

#include <system_error>

namespace korvel {

bool EnterWorkFolder(const std::filesystem::path& argument)
{
    namespace fs = std::filesystem;
    if (argument.empty()) return false;
    std::error_code error;
    fs::path folder = fs::is_directory(argument, error) ? argument : fs::absolute(argument, error).parent_path();
    if (folder.empty() || !fs::is_directory(folder, error)) return false;
    fs::current_path(folder, error);
    return !error;
}

}  // namespace korvel
