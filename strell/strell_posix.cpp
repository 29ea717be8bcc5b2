// Strell as a shared object: one static object stands for the library's
// attach and detach notifications, so the manager is built before the attach
// handling runs and torn down only after the detach handling.
#include "com_manager.h"
#include "platform/module.h"
#include "plugin_export.h"

PLUGIN_EXPORT HRESULT STDAPICALLTYPE GetComManager(REFIID riid, void** ppv);

namespace {

struct StrellLibrary {
    CComManager manager;

    StrellLibrary() { manager.OnProcessAttach(plat::ModulePathOf(reinterpret_cast<const void*>(&GetComManager))); }
    ~StrellLibrary() { manager.OnProcessDetach(); }
};

StrellLibrary g_library;

}  // namespace

extern "C" HRESULT STDAPICALLTYPE GetComManager(REFIID riid, void** ppv)
{
    return g_library.manager.QueryInterface(riid, ppv);
}
