/*
 * Keeps one loaded copy of Strell and the manager got from its export. LoadComManager builds the
 * full path and Bind does the loading; StartComManager adds Initialize, and UnloadComManager
 * undoes it through Unbind.
 */
#include "binding/module_manager.h"

CModuleManager theModuleManager;

CModuleManager::~CModuleManager()
{
    if (m_hModule != nullptr) plat::UnloadModule(m_hModule);
}

HRESULT CModuleManager::Bind(const plat::PathString& libraryPath)
{
    // A loaded library ends the call here, even if the export gave no manager the first time: the
    // export is not asked again until Unbind has run.
    if (m_hModule != nullptr) return S_FALSE;
    m_hModule = nullptr;
    m_pfnGetComManager = nullptr;
    m_hModule = plat::LoadModule(libraryPath);
    if (m_hModule == nullptr) return E_FAIL;
    m_pfnGetComManager = reinterpret_cast<PFN_GetComManager>(plat::ResolveExport(m_hModule, kGetComManagerExport));
    if (m_pfnGetComManager == nullptr) {
        plat::UnloadModule(m_hModule);
        m_hModule = nullptr;
        return E_FAIL;
    }
    // The library stays loaded whatever the export answers.
    return m_pfnGetComManager(IID_IComManager, reinterpret_cast<void**>(&m_pComManager));
}

void CModuleManager::Unbind()
{
    // The manager goes before the library, since its code lives in there; clearing the pointers
    // makes a second call do nothing.
    if (m_pComManager != nullptr) {
        m_pComManager->Uninitialize();
        m_pComManager->Release();
        m_pComManager = nullptr;
    }
    if (m_hModule != nullptr) {
        m_pfnGetComManager = nullptr;
        plat::UnloadModule(m_hModule);
        m_hModule = nullptr;
    }
}

HRESULT LoadComManager()
{
    // Without a known directory the bare name is left, which the loader refuses.
    return theModuleManager.Bind(plat::ProgramDirectory() + kStrellLibrary);
}

IComManager* StartComManager()
{
    LoadComManager();  // only whether a manager came back counts
    if (theModuleManager.m_pComManager != nullptr) theModuleManager.m_pComManager->Initialize(nullptr);
    return theModuleManager.m_pComManager;
}

void UnloadComManager() { theModuleManager.Unbind(); }
