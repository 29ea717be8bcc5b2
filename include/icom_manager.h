// The component manager interface handed out by Strell's one export, and
// what each of its operations does.
#pragma once

#include "comtypes.h"

// {874AA4B8-C116-464C-AE10-D19C3F2DFA40}
inline constexpr IID IID_IComManager = {0x874AA4B8, 0xC116, 0x464C, {0xAE, 0x10, 0xD1, 0x9C, 0x3F, 0x2D, 0xFA, 0x40}};

// Slots 3..8 mirror CoInitialize, CoInitializeEx, CoUninitialize, CoGetClassObject,
// CoCreateInstance and CoCreateInstanceEx in order and arity. Slot order is
// binding; so is the id.
//
// One manager lives inside Strell for as long as the library is loaded; every
// GetComManager call hands out the same pointer. Its reference count is not
// kept: AddRef answers 2 and Release 1, and neither changes anything. The
// caller's order: GetComManager(IID_IComManager), Initialize(0), any number of
// CreateInstance calls, Uninitialize, Release, then the library is unloaded;
// but no call depends on another having been made, and none but the loading of
// plug-in libraries inside GetClassObject changes the manager's state.
// Every result is a status code, negative for failure.
struct IComManager : IUnknown {
    // S_OK, and nothing else: creation works whether or not it was called.
    virtual HRESULT STDMETHODCALLTYPE Initialize(void* reserved) = 0;
    // E_NOTIMPL, and nothing else.
    virtual HRESULT STDMETHODCALLTYPE InitializeEx(void* reserved, std::uintptr_t flags) = 0;
    // S_OK, and nothing else: plug-in libraries stay loaded, the class table usable.
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    // Routes the class id through Strell's class table to the plug-in library
    // that serves it (loaded on first use, by full path, from Strell's own
    // directory) and returns that library's DllGetClassObject answer; the
    // class activation codes when the id is unknown (REGDB_E_CLASSNOTREG), the
    // library cannot be loaded (CO_E_DLLNOTFOUND) or lacks an export
    // (CO_E_ERRORINDLL). The context and the server information are ignored.
    virtual HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid,
                                                     void** ppv) = 0;
    // GetClassObject(clsid, 0, null, IID_IClassFactory), then the factory's
    // CreateInstance(outer, riid, ppv), then the factory's Release. A result of
    // GetClassObject other than S_OK (positive ones too) is returned as it is,
    // and ppv is then not written; otherwise the factory's result. The object
    // belongs to the caller; Strell keeps no reference to it. The context is
    // ignored.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                                     void** ppv) = 0;
    // E_NOTIMPL; writes through none of its arguments.
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                                       std::uintptr_t, std::uintptr_t) = 0;
};

// Strell's export: GetComManager(interface id, out location), its only one.
// QueryInterface on the one manager: IID_IUnknown or IID_IComManager give the
// manager's pointer and S_OK; any other id stores null and gives E_NOINTERFACE.
using PFN_GetComManager = HRESULT(STDAPICALLTYPE*)(REFIID riid, void** ppv);
inline constexpr const char kGetComManagerExport[] = "GetComManager";
