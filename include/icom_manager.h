// The component manager interface handed out by Strell's one export.
#pragma once

#include "comtypes.h"

// {874AA4B8-C116-464C-AE10-D19C3F2DFA40}
inline constexpr IID IID_IComManager = {0x874AA4B8, 0xC116, 0x464C, {0xAE, 0x10, 0xD1, 0x9C, 0x3F, 0x2D, 0xFA, 0x40}};

// Slots 3..8 mirror CoInitialize, CoInitializeEx, CoUninitialize, CoGetClassObject,
// CoCreateInstance and CoCreateInstanceEx in order and arity.
struct IComManager : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(void* reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeEx(void* reserved, std::uintptr_t flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid,
                                                     void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                                     void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                                       std::uintptr_t, std::uintptr_t) = 0;
};

// Strell's export: GetComManager(interface id, out location).
using PFN_GetComManager = HRESULT(STDAPICALLTYPE*)(REFIID riid, void** ppv);
inline constexpr const char kGetComManagerExport[] = "GetComManager";
