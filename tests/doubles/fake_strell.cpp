// Stand-ins for Strell in the binding tests, built as "Strell" three ways:
// FAKE_STRELL_RECORDING records every manager call and its own unload,
// FAKE_STRELL_FAILING has an export that fails, FAKE_STRELL_NO_EXPORT lacks it.
// Events go to the recorder a test sets, and to the file FAKE_STRELL_LOG
// names, for tests that watch another process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "components.h"
#include "icom_manager.h"
#include "plugin_export.h"

using Recorder = void (*)(const char* event);

namespace {

// Gathers events for two listeners at once, the log file and the recorder in this process. It is
// defined ahead of g_manager, and both live as long as the library is loaded.
struct Log {
    Recorder recorder = nullptr;
    std::vector<std::string> pending;

    // The path is looked up at every event, and the file is opened for appending and closed again
    // each time, so a line has left this process's buffers before Add returns and another process
    // can read it at once.
    void Add(const std::string& event)
    {
        if (const char* path = std::getenv("FAKE_STRELL_LOG")) {
            if (FILE* file = std::fopen(path, "a")) {
                std::fprintf(file, "%s\n", event.c_str());
                std::fclose(file);
            }
        }
        if (recorder) {
            recorder(event.c_str());
        } else {
            // Without a recorder the event waits here in order, and FakeStrell_SetRecorder hands
            // it over later.
            pending.push_back(event);
        }
    }
    // Runs when the library's statics are destroyed, which makes the unload itself an event. The
    // members are still alive in the destructor body, so Add may use them; a recorder set by a
    // test must still be callable at that moment.
    ~Log() { Add("unload"); }
} g_log;

// A transport that reaches no device and says when it is let go.
class LoggingTransport final : public IPortFactory, public IPacketPort {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // The object has two interface bases, each at its own address. IUnknown is answered
        // through IPortFactory every time, so two queries for it compare equal, as COM identity
        // demands.
        if (IsEqualGUID(riid, IID_IPacketPort)) {
            *ppv = static_cast<IPacketPort*>(this);
        } else if (IsEqualGUID(riid, IID_IPortFactory) || IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<IPortFactory*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is copied first because m_refs is gone once the object has deleted itself.
        const ULONG left = --m_refs;
        if (left == 0) {
            g_log.Add("transport released");
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t, std::int32_t) override { return S_OK; }
    // Selecting, closing and purging succeed while opening and transfers fail, so a caller gets
    // through its set-up and stops at Open.
    HRESULT STDMETHODCALLTYPE Open() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Purge() override { return S_OK; }

private:
    // Starts at 0, so whoever creates the object must call AddRef before anything can call
    // Release.
    ULONG m_refs = 0;
};

// A static object that is never deleted: AddRef and Release only log and return the fixed values 2
// and 1, so the trace shows the calls, not a real count.
class RecordingManager final : public IComManager {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        g_log.Add("AddRef");
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        g_log.Add("Release");
        return 1;
    }
    HRESULT STDMETHODCALLTYPE Initialize(void* value) override
    {
        // The pointer is logged as a decimal number: a null argument gives "Initialize(0)", the
        // address 0x10 gives "Initialize(16)".
        g_log.Add("Initialize(" + std::to_string(reinterpret_cast<std::uintptr_t>(value)) + ")");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitializeEx(void*, std::uintptr_t) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override
    {
        g_log.Add("Uninitialize");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID, DWORD, void*, REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID riid, void** ppv) override
    {
        g_log.Add("CreateInstance");
        *ppv = nullptr;
        if (!IsEqualGUID(clsid, CLSID_PacketTransport)) return REGDB_E_CLASSNOTREG;
        auto* transport = new LoggingTransport;
        // A temporary reference guards the object during the query. On success the count goes 0,
        // 1, 2 and back to 1, which the caller owns; for an unknown interface it goes 0, 1, 0, so
        // Release deletes the transport and logs that.
        transport->AddRef();
        const HRESULT hr = transport->QueryInterface(riid, ppv);
        transport->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                               std::uintptr_t, std::uintptr_t) override
    {
        return E_NOTIMPL;
    }
} g_manager;

}  // namespace

// Events logged before a recorder is set are replayed to it.
PLUGIN_EXPORT void FakeStrell_SetRecorder(Recorder recorder)
{
    // The replay keeps the order of the events, and the list is then emptied so that a recorder
    // set later does not get them twice.
    g_log.recorder = recorder;
    for (const auto& event : g_log.pending) recorder(event.c_str());
    g_log.pending.clear();
}

#if defined(FAKE_STRELL_RECORDING)
// Hands out the static manager for whatever interface is asked, without calling its AddRef, so
// each AddRef in the trace comes from a caller.
PLUGIN_EXPORT HRESULT STDAPICALLTYPE GetComManager(REFIID, void** ppv)
{
    g_log.Add("GetComManager");
    *ppv = static_cast<IComManager*>(&g_manager);
    return S_OK;
}
#elif defined(FAKE_STRELL_FAILING)
PLUGIN_EXPORT HRESULT STDAPICALLTYPE GetComManager(REFIID, void** ppv)
{
    g_log.Add("GetComManager");
    *ppv = nullptr;
    return E_NOINTERFACE;
}
#endif
