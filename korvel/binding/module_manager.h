// The program's binding to Strell: the library, its one export, and the
// IComManager every device-side object is created through.
#pragma once

#include "icom_manager.h"
#include "platform/module.h"

inline constexpr plat::PathChar kStrellLibrary[] = PLAT_LIBRARY("Strell");

class CModuleManager {
public:
    CModuleManager() = default;
    CModuleManager(const CModuleManager&) = delete;
    CModuleManager& operator=(const CModuleManager&) = delete;
    // At process exit: frees Strell only if nothing unloaded it before. The
    // manager pointer is left alone; Strell's static manager is not ours to free.
    virtual ~CModuleManager();

    // Loads Strell from `libraryPath` and obtains its manager. S_FALSE when
    // already loaded, E_FAIL when the library or its export is missing,
    // otherwise the export's own result.
    HRESULT Bind(const plat::PathString& libraryPath);
    // Shutdown: Uninitialize and Release the manager, then unload Strell.
    void Unbind();

    plat::ModuleHandle m_hModule = nullptr;
    PFN_GetComManager m_pfnGetComManager = nullptr;
    IComManager* m_pComManager = nullptr;
};

// The program-wide binding.
extern CModuleManager theModuleManager;

// Binds Strell from the program's own directory, by full path: a Strell
// planted in the working directory is never loaded.
HRESULT LoadComManager();
// Start-up, as the window and the command line have it: binds Strell and,
// when a manager came back, initialises it. The manager, or null.
IComManager* StartComManager();
// The shutdown half of the program-wide binding.
void UnloadComManager();
