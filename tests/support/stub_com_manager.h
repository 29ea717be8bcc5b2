// A component manager for tests that stand in for Strell in-process: the
// fixed answers of every operation but CreateInstance, which a test supplies.
#pragma once

#include "icom_manager.h"

class StubComManager : public IComManager {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Initialize(void*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE InitializeEx(void*, std::uintptr_t) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID, DWORD, void*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                               std::uintptr_t, std::uintptr_t) override
    {
        return E_NOTIMPL;
    }
};
