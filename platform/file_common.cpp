#include "platform/file.h"

namespace plat {

const char* FileErrorText(FileError error)
{
    switch (error) {
    case FileError::None: return "";
    case FileError::Unopenable: return "cannot be opened (missing, no access, or held by another program)";
    case FileError::NotRegular: return "is not a regular file";
    case FileError::TooLarge: return "is larger than 64 MiB";
    case FileError::ReadFailed: return "could not be read";
    }
    return "";
}

}  // namespace plat
