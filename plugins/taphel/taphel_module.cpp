// Taphel's four exports and its class factories. Which classes a build
// serves is decided by the creators it links in.
#include "components.h"
#include "hex_reader.h"
#include "memory_image.h"
#include "plugin_export.h"
#include "taphel_classes.h"

namespace {

// One static factory per class: it lives as long as the library, so its
// reference count is not kept.
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(taphel::Creator create) : m_create(create) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return m_create(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    taphel::Creator m_create;
};

}  // namespace

PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    static ClassFactory transport(taphel::TransportCreator());
    static ClassFactory reader(&taphel::CreateObject<taphel::HexFileReader>);
    static ClassFactory image(&taphel::CreateObject<taphel::MemoryImage>);
    ClassFactory* factory = nullptr;
    if (IsEqualGUID(clsid, CLSID_PacketTransport) && taphel::TransportCreator() != nullptr) factory = &transport;
    if (IsEqualGUID(clsid, CLSID_HexFileReader)) factory = &reader;
    if (IsEqualGUID(clsid, CLSID_MemoryImage)) factory = &image;
    if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(riid, ppv);
}

// Nothing of ours registers anywhere, and Strell never asks to unload us.
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return S_OK; }
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return S_OK; }
