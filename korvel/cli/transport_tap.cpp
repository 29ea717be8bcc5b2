#include "cli/transport_tap.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "station/attached.h"

namespace cli {

namespace {

// Bytes 05 00 after '>' become "> 05 00"; each takes a space and two hex digits, which with the
// terminator fill digits exactly.
std::string WireLine(char direction, const std::vector<std::uint8_t>& bytes)
{
    std::string line(1, direction);
    char digits[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, " %02x", b);
        line += digits;
    }
    return line;
}

// The transport seen through the tap: both interfaces forwarded, frames traced.
class TappedTransport final : public IPortFactory, public IPacketPort {
public:
    TappedTransport(IPortFactory* factory, IPacketPort* port, IUsbDeviceIdentity* identity, BoardEvidence& evidence,
                    const TapOptions& options)
        : m_factory(factory),
          m_port(port),
          m_identity(identity),
          m_evidence(evidence),
          m_pinned(options.pinnedPort),
          m_trace(options.trace),
          m_onReset(options.onReset)
    {
    }
    ~TappedTransport()
    {
        if (m_identity) m_identity->Release();
        m_port->Release();
        m_factory->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPortFactory)) {
            *ppv = static_cast<IPortFactory*>(this);
        } else if (IsEqualGUID(riid, IID_IPacketPort)) {
            *ppv = static_cast<IPacketPort*>(this);
        } else {
            return m_factory->QueryInterface(riid, ppv);  // the transport's own extras
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override
    {
        return m_factory->SelectDevice(vendorId, productId);
    }
    // Each connection is checked against what the job saw of its board in
    // the mode it meets, and adds to it.
    HRESULT STDMETHODCALLTYPE Open() override
    {
        const std::optional<std::string> expected = Expected();
        if (m_identity) m_identity->ExpectSerial(expected ? expected->c_str() : nullptr);
        const HRESULT result = m_port->Open();
        if (result == S_OK) {
            Seen(Serial());
        } else if (result == PORT_E_GONE && expected) {
            NoteRefused(*expected);
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        FlushAnswer();
        return m_port->Close();
    }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override
    {
        // A reset is "RST-" and its target after the length and the command code 0x05.
        const bool reset = length == 9 && buffer[2] == 0x05 && std::memcmp(buffer + 3, "RST-", 4) == 0;
        // Told before it goes out, so the board's leaving is never news to whoever
        // listens; a reset that did not go out is taken back.
        if (reset && m_onReset) m_onReset(static_cast<char>(buffer[7]));
        const HRESULT result = m_port->Write(buffer, length, reserved, timeoutMs);
        if (result == 0 && m_trace) m_trace(WireLine('>', {buffer, buffer + length}));
        if (reset && result != 0 && m_onReset) m_onReset(0);
        if (result == 0 && length >= 3) Sent(buffer[2], reset ? static_cast<char>(buffer[7]) : 0);
        return result;
    }
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                   std::uint32_t timeoutMs) override
    {
        const HRESULT result = m_port->Read(buffer, length, reserved, timeoutMs);
        if (result >= 0 && m_trace) {
            m_answer.insert(m_answer.end(), buffer, buffer + length);
            // An answer is complete when its own length field says so.
            if (m_answer.size() >= 2) {
                const std::size_t declared = m_answer[0] | (m_answer[1] << 8);
                if (m_answer.size() >= declared) FlushAnswer();
            }
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE Purge() override
    {
        FlushAnswer();
        return m_port->Purge();
    }

private:
    static constexpr std::uint8_t kPrepare = 0x02;
    static constexpr std::uint8_t kProgram = 0xC0;
    static constexpr std::uint8_t kWriteBlock = 0xC1;

    std::string Serial() const
    {
        char text[128] = {};
        if (m_identity) m_identity->Serial(text, sizeof text);
        return text;
    }
    // The serial the board must show in the mode this connection meets; none: any board.
    std::optional<std::string> Expected() const
    {
        const BoardEvidence& e = m_evidence;
        if (e.next == 0) return e.first ? e.first : e.chosen;  // before any restart: the board as chosen
        if (e.serialsChange) return std::nullopt;
        return e.next == 'L' ? e.loader : e.firmware;
    }
    void Seen(const std::string& serial)
    {
        BoardEvidence& e = m_evidence;
        if (e.next == 0 && !e.first) e.first = serial;
        std::optional<std::string>& mode = e.next == 'L' ? e.loader : e.firmware;
        if (e.next == 0) return;
        if (!mode) mode = serial;
        e.changed = e.changed || *mode != serial;
    }
    // The first connection's mode shows in what the procedure does on it:
    // programming is the loader's, a reset into the loader before anything
    // else leaves the firmware. A prepare first (the module's way) tells nothing.
    void Sent(std::uint8_t code, char resetTarget)
    {
        BoardEvidence& e = m_evidence;
        if (e.next == 0 && e.first && !m_firstTold) {
            if ((code == kProgram || code == kWriteBlock) && !e.loader) e.loader = e.first;
            if (resetTarget == 'L' && !e.firmware) e.firmware = e.first;
            m_firstTold = code == kPrepare || code == kProgram || code == kWriteBlock || resetTarget != 0;
        }
        if (resetTarget != 0) e.next = resetTarget;
    }
    // Who is on the port instead, for the station: it gets a job of its own.
    void NoteRefused(const std::string& expected)
    {
        IUsbPortControl* control = nullptr;
        if (m_factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&control)) != S_OK || !control) {
            return;
        }
        for (const station::Attached& device : station::ListAttached(control)) {
            const bool here = m_pinned.empty() || device.port == m_pinned;
            if (here && !device.serialUnread && !device.gone && device.serial != expected) {
                m_evidence.refused = device.serial;
            }
        }
        control->Release();
    }
    void FlushAnswer()
    {
        if (!m_answer.empty() && m_trace) m_trace(WireLine('<', m_answer));
        m_answer.clear();
    }

    IPortFactory* m_factory;
    IPacketPort* m_port;
    IUsbDeviceIdentity* m_identity;  // null: a transport that cannot tell boards apart
    BoardEvidence& m_evidence;
    bool m_firstTold = false;  // the first connection's mode is known, or cannot be
    std::string m_pinned;
    std::function<void(const std::string&)> m_trace;
    std::function<void(char)> m_onReset;
    std::vector<std::uint8_t> m_answer;
    ULONG m_refs = 0;
};

}  // namespace

TappingManager::TappingManager(IComManager* inner, TapOptions options) : m_inner(inner), m_options(std::move(options))
{
    if (m_options.evidence == nullptr) m_options.evidence = &m_ownEvidence;
}

HRESULT TappingManager::QueryInterface(REFIID riid, void** ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IComManager)) {
        *ppv = static_cast<IComManager*>(this);
        // No AddRef: this object's count is fixed, so its creator must keep it alive while it is
        // in use.
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

std::string TappingManager::Serial() const
{
    IUsbDeviceIdentity* identity = nullptr;
    if (m_control == nullptr ||
        m_control->QueryInterface(IID_IUsbDeviceIdentity, reinterpret_cast<void**>(&identity)) != S_OK || !identity) {
        return {};
    }
    // Zero-filled, so the result is "" if the call writes nothing.
    char text[128] = {};
    identity->Serial(text, sizeof text);
    identity->Release();
    return text;
}

HRESULT TappingManager::CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv)
{
    if (!IsEqualGUID(clsid, CLSID_PacketTransport)) return m_inner->CreateInstance(clsid, outer, context, riid, ppv);

    IPortFactory* factory = nullptr;
    HRESULT hr = m_inner->CreateInstance(clsid, outer, context, IID_IPortFactory, reinterpret_cast<void**>(&factory));
    if (hr < 0 || factory == nullptr) {
        *ppv = nullptr;
        return hr < 0 ? hr : E_NOINTERFACE;
    }
    IUsbPortControl* control = nullptr;
    IUsbDeviceIdentity* identity = nullptr;
    if (factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&control)) == S_OK && control) {
        if (!m_options.pinnedPort.empty()) control->PinPort(m_options.pinnedPort.c_str());
        if (control->QueryInterface(IID_IUsbDeviceIdentity, reinterpret_cast<void**>(&identity)) != S_OK) {
            identity = nullptr;
        }
        m_control = control;
        control->Release();  // the transport holds it; we only borrow
    }
    IPacketPort* port = nullptr;
    if (factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port)) != S_OK || port == nullptr) {
        if (identity) identity->Release();
        factory->Release();
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    auto* tapped = new TappedTransport(factory, port, identity, *m_options.evidence, m_options);
    tapped->AddRef();
    hr = tapped->QueryInterface(riid, ppv);
    tapped->Release();
    return hr;
}

}  // namespace cli
