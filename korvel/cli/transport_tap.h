// Stands between the program and the component manager: hands the device
// link a transport that is pinned to one USB port if asked, and that writes
// every frame it carries to a trace, in the emulated device's wire-log form.
#pragma once

#include <functional>
#include <string>

#include "components.h"
#include "icom_manager.h"

namespace cli {

struct TapOptions {
    std::string pinnedPort;                         // "" for the first matching device
    std::function<void(const std::string&)> trace;  // one line per frame; empty: no trace
    std::string expectedSerial;                     // "": any board; else another board's serial is not ours
    // Told just before a reset request goes out, with its target ('L', 'F'): the board is about to restart.
    std::function<void(char)> onReset;
};

// An IComManager that forwards everything to `inner` and taps the transport it makes.
class TappingManager final : public IComManager {
public:
    TappingManager(IComManager* inner, TapOptions options);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Initialize(void* reserved) override { return m_inner->Initialize(reserved); }
    HRESULT STDMETHODCALLTYPE InitializeEx(void* reserved, std::uintptr_t flags) override
    {
        return m_inner->InitializeEx(reserved, flags);
    }
    HRESULT STDMETHODCALLTYPE Uninitialize() override { return m_inner->Uninitialize(); }
    HRESULT STDMETHODCALLTYPE GetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid,
                                             void** ppv) override
    {
        return m_inner->GetClassObject(clsid, context, serverInfo, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                             void** ppv) override;
    HRESULT STDMETHODCALLTYPE CreateInstanceEx(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d,
                                               std::uintptr_t e, std::uintptr_t f) override
    {
        return m_inner->CreateInstanceEx(a, b, c, d, e, f);
    }

    // The last transport made, for its failure texts (null before one was made);
    // valid only while the link that holds it lives.
    IUsbPortControl* control() const { return m_control; }
    // The serial number of the device of the last connection ("" when none);
    // valid while the link holds the transport.
    std::string Serial() const;

private:
    IComManager* m_inner;
    TapOptions m_options;
    IUsbPortControl* m_control = nullptr;  // not owned: valid while the link holds the transport
};

}  // namespace cli
