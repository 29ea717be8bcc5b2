// Strell as a Windows DLL. The static manager is constructed by the runtime
// before DllMain sees the attach notification and destroyed after the detach.
#include <type_traits>

#include "com_manager.h"
#include "platform/module.h"
#include "plugin_export.h"

PLUGIN_EXPORT HRESULT STDAPICALLTYPE GetComManager(REFIID riid, void** ppv);

// The export must have the COM calling convention (__stdcall on 32-bit x86).
static_assert(std::is_same_v<decltype(&GetComManager), PFN_GetComManager>);

namespace {
CComManager g_manager;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_manager.OnProcessAttach(plat::ModulePathOf(reinterpret_cast<const void*>(&GetComManager)));
        break;
    case DLL_PROCESS_DETACH: g_manager.OnProcessDetach(); break;
    default: break;
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE GetComManager(REFIID riid, void** ppv) { return g_manager.QueryInterface(riid, ppv); }
