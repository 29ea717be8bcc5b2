/*
 * Loads one plug-in library on demand and looks up its four COM entry points. Load has to succeed
 * before ResolveExports; when that fails, the entry is back in its unloaded state and both can be
 * called again.
 */
#include "com_module.h"

CXxxComModule::~CXxxComModule() = default;

bool CXxxComModule::Load()
{
    if (m_hModule != nullptr) return true;
    // Only a full path reaches the loader: an entry without a directory would
    // otherwise be searched for, the working directory included.
    m_hModule = plat::LoadModule(m_path);
    return m_hModule != nullptr;
}

namespace {
template <typename Fn>
Fn Export(plat::ModuleHandle module, const char* name)
{
    return reinterpret_cast<Fn>(plat::ResolveExport(module, name));
}
}  // namespace

bool CXxxComModule::ResolveExports()
{
    if (m_hModule == nullptr) return false;
    m_pfnDllGetClassObject = Export<PFN_DllGetClassObject>(m_hModule, "DllGetClassObject");
    m_pfnDllCanUnloadNow = Export<PFN_DllCanUnloadNow>(m_hModule, "DllCanUnloadNow");
    m_pfnDllRegisterServer = Export<PFN_DllRegisterServer>(m_hModule, "DllRegisterServer");
    m_pfnDllUnregisterServer = Export<PFN_DllUnregisterServer>(m_hModule, "DllUnregisterServer");
    if (m_pfnDllGetClassObject && m_pfnDllCanUnloadNow && m_pfnDllRegisterServer && m_pfnDllUnregisterServer) {
        return true;
    }
    // All four or none: the pointers found would lead into the freed library, so they are cleared.
    // Clearing the handle makes the next Load map the file again instead of returning early.
    plat::UnloadModule(m_hModule);
    m_hModule = nullptr;
    m_pfnDllGetClassObject = nullptr;
    m_pfnDllCanUnloadNow = nullptr;
    m_pfnDllRegisterServer = nullptr;
    m_pfnDllUnregisterServer = nullptr;
    return false;
}
