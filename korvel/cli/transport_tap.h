// Stands between the program and the component manager: hands the device
// link a transport that is pinned to one USB port if asked, and that writes
// every frame it carries to a trace, in the emulated device's wire-log form.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "components.h"
#include "icom_manager.h"

namespace cli {

// What a job has seen of its board, mode by mode: what each connection after
// its own restarts is checked against. A serial number is compared only with
// the one the board showed in the same mode, so a loader with a serial of its
// own, or none, is still the board; a mode not seen yet vouches for nothing.
// A board without a serial number is never one that showed one, nor the
// other way round. Shared by the runs of one job.
struct BoardEvidence {
    std::optional<std::string> chosen;    // --serial: the first connection's, as the board was chosen
    bool serialsChange = false;           // a new serial at each power-up: none is evidence
    std::optional<std::string> firmware;  // the serial in its firmware ("": none)
    std::optional<std::string> loader;    // the serial in its loader
    std::optional<std::string> refused;   // the serial of a board on the port not taken for this one
    bool changed = false;                 // serialsChange: a mode met again showed another serial

    // The tap's own reckoning: the mode the next connection meets ('L', 'F'
    // after a reset; 0 before any), and the first connection's serial until
    // its frames tell which mode it was.
    char next = 0;
    std::optional<std::string> first;
};

struct TapOptions {
    std::string pinnedPort;                         // "" for the first matching device
    std::function<void(const std::string&)> trace;  // one line per frame; empty: no trace
    // The job's evidence, kept across its runs; null: the tap keeps its own, for this run.
    BoardEvidence* evidence = nullptr;
    // Told when a reset request went out, with its target ('L', 'F'): the board restarts.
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
    const BoardEvidence& evidence() const { return *m_options.evidence; }

private:
    IComManager* m_inner;
    TapOptions m_options;
    IUsbPortControl* m_control = nullptr;  // not owned: valid while the link holds the transport
    BoardEvidence m_ownEvidence;
};

}  // namespace cli
