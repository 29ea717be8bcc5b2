// Strell's component manager: creates objects by class id from the plug-in
// libraries beside Strell, through a fixed class table instead of a registry.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "com_module.h"
#include "icom_manager.h"

struct ClassTableRow {
    CLSID clsid;
    const plat::PathChar* moduleFile;
};

// The rows registered at attach, in order. Unlisted class ids go to row 0.
extern const ClassTableRow kClassTable[8];

class CComManager final : public IComManager {
public:
    CComManager() = default;
    CComManager(const CComManager&) = delete;
    CComManager& operator=(const CComManager&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize(void* reserved) override;
    HRESULT STDMETHODCALLTYPE InitializeEx(void* reserved, std::uintptr_t flags) override;
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid,
                                             void** ppv) override;
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                             void** ppv) override;
    HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                               std::uintptr_t, std::uintptr_t) override;
    virtual ~CComManager();

    // Library attach: the module directory from Strell's own file path, then the table.
    void OnProcessAttach(const plat::PathString& ownPath);
    void OnProcessDetach();

    void RegisterClasses();
    void AddModule(REFCLSID clsid, const plat::PathString& path);
    std::size_t FindModule(REFCLSID clsid) const;

    const plat::PathString& ModuleDirectory() const { return m_moduleDirectory; }
    const std::vector<std::unique_ptr<CXxxComModule>>& Modules() const { return m_modules; }

private:
    plat::PathString m_moduleDirectory;
    std::vector<std::unique_ptr<CXxxComModule>> m_modules;
};
