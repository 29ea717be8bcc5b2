/*
 * Wraps the dynamic loader and finds where code lives on disk. Both path lookups go through
 * RealPath, so they yield a resolved path or an empty one.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace plat {

namespace {
PathString RealPath(const char* path)
{
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path, nullptr), &::free);
    return resolved ? PathString(resolved.get()) : PathString();
}
}  // namespace

bool IsAbsolutePath(const PathString& path) { return !path.empty() && path.front() == '/'; }

ModuleHandle LoadModule(const PathString& fullPath)
{
    if (!IsAbsolutePath(fullPath)) return nullptr;
    // RTLD_NOW makes an unresolved symbol fail the load here, not a later call; RTLD_LOCAL keeps
    // the library's symbols from satisfying libraries loaded afterwards.
    return ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ResolveExport(ModuleHandle module, const char* name) { return module ? ::dlsym(module, name) : nullptr; }

void UnloadModule(ModuleHandle module)
{
    if (module) ::dlclose(module);
}

PathString ModulePathOf(const void* address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
    return RealPath(info.dli_fname);
}

PathString ProgramDirectory()
{
    // /proc/self/exe is the executable the kernel started, symlinks resolved.
    const PathString exe = RealPath("/proc/self/exe");
    return DirectoryOf(exe);
}

std::string ToUtf8(const PathString& path) { return path; }
PathString FromUtf8(const std::string& text) { return text; }

}  // namespace plat
