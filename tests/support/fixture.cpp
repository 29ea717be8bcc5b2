#include "fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <stdexcept>

namespace fixture {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    std::error_code ignored;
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

ScopedCwd::ScopedCwd(const fs::path& directory) : m_previous(fs::current_path()) { fs::current_path(directory); }
ScopedCwd::~ScopedCwd() { fs::current_path(m_previous); }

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
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return symbol;
}

}  // namespace fixture
