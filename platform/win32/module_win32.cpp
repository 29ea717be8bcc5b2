/*
 * Loads libraries, finds the files of loaded modules and converts paths between UTF-16 and UTF-8.
 * Module paths come from FullModulePath, which reports failure as an empty string; DirectoryOf
 * passes that emptiness on.
 */
#include "platform/module.h"

#include <windows.h>

namespace plat {

namespace {

// The whole path, however long: a buffer cut at MAX_PATH would name an ancestor directory.
PathString FullModulePath(HMODULE module)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A path that does not fit is cut and the return value equals the buffer size, so only a
        // smaller value proves it whole.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        // Sizes double from 260 to 33280, past the longest path Windows allows, so the loop ends.
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

// Only backslashes count: "C:/x" is refused, and so are "C:x" and "\x", which depend on the
// current directory or drive.
bool IsAbsolutePath(const PathString& path)
{
    // "C:\..." or a UNC path "\\server\...": nothing the loader would search for.
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
                       ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    const bool unc = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

ModuleHandle LoadModule(const PathString& fullPath)
{
    if (!IsAbsolutePath(fullPath)) return nullptr;
    return ::LoadLibraryW(fullPath.c_str());
}

void* ResolveExport(ModuleHandle module, const char* name)
{
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module)
{
    if (module) ::FreeLibrary(static_cast<HMODULE>(module));
}

PathString ModulePathOf(const void* address)
{
    HMODULE module = nullptr;
    // The reference count is left alone, so this handle is borrowed and must not be passed to
    // UnloadModule.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    return FullModulePath(module);
}

PathString ProgramDirectory() { return DirectoryOf(FullModulePath(nullptr)); }

std::string ToUtf8(const PathString& path)
{
    if (path.empty()) return {};
    // The length is passed explicitly, so `n` counts no terminator and the string gets exactly the
    // converted bytes.
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(), n, nullptr, nullptr);
    return text;
}

PathString FromUtf8(const std::string& text)
{
    if (text.empty()) return {};
    // With no flags set, invalid UTF-8 is replaced rather than refused, so such text does not
    // convert back to the same bytes.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

}  // namespace plat
