// A plug-in library for the component-manager tests. Built several times:
// as "Taphel" and "Brisken" (TEST_PLUGIN_TAG), and without one of the four
// exports (TEST_PLUGIN_WITHOUT_REGISTER).
#include "components.h"
#include "plugin_export.h"
#include "test_probe.h"

namespace {

// Carries the class id its factory was asked for and the tag of the library it was built into, so
// a test can tell which library served which class.
class Probe final : public ITestProbe {
public:
    explicit Probe(REFCLSID clsid) : m_clsid(clsid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ITestProbe)) {
            *ppv = static_cast<ITestProbe*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    const char* STDMETHODCALLTYPE ModuleTag() override { return TEST_PLUGIN_TAG; }
    HRESULT STDMETHODCALLTYPE RequestedClass(CLSID* clsid) override
    {
        *clsid = m_clsid;
        return S_OK;
    }

private:
    ULONG m_refs = 0;
    CLSID m_clsid;
};

// One static object serves every class id. Its Release never deletes; refs is a plain tally that a
// test reads to see whether references were given back.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        // Counted before the refusals below, so failed creations count too.
        ++calls;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (IsEqualGUID(m_clsid, CLSID_TestFactoryFails)) {
            *ppv = nullptr;
            return E_OUTOFMEMORY;
        }
        auto* probe = new Probe(m_clsid);
        // Holds the probe during the query: a known interface leaves one reference for the caller,
        // an unknown one lets Release delete the probe.
        probe->AddRef();
        const HRESULT hr = probe->QueryInterface(riid, ppv);
        probe->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // Overwritten by every DllGetClassObject that returns the factory. After asking for class A
    // and then B, a factory pointer obtained for A also creates probes that report B.
    CLSID m_clsid{};
    int refs = 0;
    int calls = 0;
};

Factory g_factory;

}  // namespace

PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (IsEqualGUID(clsid, CLSID_TestNoClassObject)) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    g_factory.m_clsid = clsid;
    const HRESULT hr = g_factory.QueryInterface(riid, ppv);
    // S_FALSE is a success code other than S_OK: the pointer is valid and holds a reference, which
    // a caller comparing with S_OK alone would miss.
    if (hr == S_OK && IsEqualGUID(clsid, CLSID_TestPositiveClassObject)) return S_FALSE;
    return hr;
}

// S_FALSE tells the host that the library is still in use.
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
#if !defined(TEST_PLUGIN_WITHOUT_REGISTER)
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return S_OK; }
#endif
PLUGIN_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return S_OK; }

PLUGIN_EXPORT int TestPlugin_FactoryCalls() { return g_factory.calls; }
// The references still held on the factory; 0 once each one handed out has been released.
PLUGIN_EXPORT int TestPlugin_FactoryRefs() { return g_factory.refs; }
