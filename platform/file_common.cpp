/*
 * Turns a FileError into a phrase to follow a file's name; None, or a value outside the
 * enumeration, gives an empty string.
 */
#include "platform/file.h"

namespace plat {

const char* FileErrorText(FileError error)
{
    switch (error) {
    case FileError::None: return "";
    case FileError::Unopenable: return "cannot be opened";
    case FileError::Missing: return "cannot be opened: there is no such file";
    case FileError::NoAccess: return "cannot be opened: no permission to read it";
    case FileError::Held: return "cannot be opened: another program holds it (another run writing it?)";
    case FileError::NotRegular: return "is not a regular file";
    // The figure repeats kInputFileLimit; a caller's own limit does not alter it.
    case FileError::TooLarge: return "is larger than 64 MiB";
    case FileError::ReadFailed: return "could not be read";
    }
    return "";
}

}  // namespace plat
