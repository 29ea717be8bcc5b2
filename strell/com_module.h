// One row of Strell's class table: a class id bound to a plug-in library file.
#pragma once

#include "components.h"
#include "platform/module.h"

class CXxxComModule {
public:
    CXxxComModule() = default;
    CXxxComModule(const CXxxComModule&) = delete;
    CXxxComModule& operator=(const CXxxComModule&) = delete;
    // Frees the path only: a library this entry loaded stays loaded.
    virtual ~CXxxComModule();

    // Maps the library once; a failed load leaves the entry to try again next time.
    bool Load();
    // Looks up all four exports on every call; a library missing any is freed.
    bool ResolveExports();

    CLSID m_clsid{};
    plat::PathString m_path;
    plat::ModuleHandle m_hModule = nullptr;
    PFN_DllGetClassObject m_pfnDllGetClassObject = nullptr;
    PFN_DllCanUnloadNow m_pfnDllCanUnloadNow = nullptr;
    PFN_DllRegisterServer m_pfnDllRegisterServer = nullptr;
    PFN_DllUnregisterServer m_pfnDllUnregisterServer = nullptr;
};
