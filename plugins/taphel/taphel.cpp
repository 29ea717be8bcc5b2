// Taphel: the plug-in library behind the transport, the hex-file reader and
// the memory image. Its classes arrive with the parts that need them; until
// then every class answers "class not available".
#include "components.h"
#include "plugin_export.h"

PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID, void** ppv)
{
    if (ppv != nullptr) *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Nothing of ours registers anywhere, and Strell never asks to unload us.
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return S_OK; }
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return S_OK; }
