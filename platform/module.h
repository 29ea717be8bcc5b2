// Loading shared libraries, and finding where the running code lives.
#pragma once

#include <string>

namespace plat {

#if defined(_WIN32)
using PathChar = wchar_t;
#define PLAT_TEXT(s) L##s
#define PLAT_LIBRARY(base) L##base L".DLL"
inline constexpr PathChar kDirSeparator = L'\\';
#else
using PathChar = char;
#define PLAT_TEXT(s) s
#define PLAT_LIBRARY(base) base ".so"
inline constexpr PathChar kDirSeparator = '/';
#endif

using PathString = std::basic_string<PathChar>;
using ModuleHandle = void*;

// Directory part of a path: everything up to and including the last separator,
// when that separator is not the first character; otherwise empty.
PathString DirectoryOf(const PathString& path);

bool IsAbsolutePath(const PathString& path);

// Loads a library by absolute path only. A bare or relative name would let the
// loader search (the working directory among others), so it is refused: null.
ModuleHandle LoadModule(const PathString& fullPath);
void* ResolveExport(ModuleHandle module, const char* name);
void UnloadModule(ModuleHandle module);

// Full real path of the loaded module that contains `address`; empty if unknown.
PathString ModulePathOf(const void* address);

// Directory of the running executable, from the system (never argv[0]),
// symlinks resolved, with its trailing separator; empty if unknown.
PathString ProgramDirectory();

// A path as UTF-8 text (for messages and command lines), and back.
std::string ToUtf8(const PathString& path);
PathString FromUtf8(const std::string& text);

}  // namespace plat
