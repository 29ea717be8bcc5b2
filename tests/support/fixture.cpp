/*
 * Gives tests a scratch directory and a working directory that destructors undo, and asks the
 * dynamic loader about libraries already loaded. The loader questions are written once for Windows
 * and once for dlopen. They differ in counting: the Windows lookup takes no reference, while
 * dlopen with RTLD_NOLOAD takes one that must be given back.
 */
#include "fixture.h"

#include <random>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fixture {

TempDir::TempDir()
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("korvel-test-" + std::to_string(random()));
        // A name already taken returns false and the loop tries another number; other failures
        // throw.
        if (fs::create_directory(candidate)) {
            m_path = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ignored);
}

fs::path TempDir::Put(const fs::path& source, const std::string& name) const
{
    const fs::path target = m_path / name;
    // A fresh inode, so that the loader never mistakes it for a mapped copy.
    fs::remove(target);
    fs::copy_file(source, target);
    return target;
}

// The working directory belongs to the whole process, so nested objects must end in reverse order.
ScopedCwd::ScopedCwd(const fs::path& directory) : m_previous(fs::current_path()) { fs::current_path(directory); }
ScopedCwd::~ScopedCwd() { fs::current_path(m_previous); }

#if defined(_WIN32)

bool IsLoaded(const fs::path& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

int DrainLoadCount(const fs::path& path)
{
    for (int count = 0; count < 1000; ++count) {
        const HMODULE module = ::GetModuleHandleW(path.c_str());
        if (module == nullptr) return count;
        ::FreeLibrary(module);
    }
    throw std::runtime_error("library never unloads: " + path.string());
}

void* ExportOf(const fs::path& path, const char* name)
{
    const HMODULE module = ::GetModuleHandleW(path.c_str());
    return module ? reinterpret_cast<void*>(::GetProcAddress(module, name)) : nullptr;
}

#else

bool IsLoaded(const fs::path& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

int DrainLoadCount(const fs::path& path)
{
    int count = 0;
    for (; count < 1000; ++count) {
        // Each round closes twice, once for this probe and once for a load being counted: two
        // loads give two rounds, then null, and the result is 2.
        void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) return count;
        ::dlclose(handle);
        ::dlclose(handle);
    }
    throw std::runtime_error("library never unloads: " + path.string());
}

void* ExportOf(const fs::path& path, const char* name)
{
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    // The address stays valid after the close below only while another load still holds the
    // library.
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return symbol;
}

#endif

}  // namespace fixture
