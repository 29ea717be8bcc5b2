/*
 * Wraps the packet transport in a COM object that passes calls through and turns the frames into
 * text lines. CreateInstance obtains the real transport, applies the port pin and expected serial,
 * and only then hands out the wrapper, so both are set before the caller can open the port.
 * Successful writes are traced at once; bytes read collect until the answer is complete, or until
 * Purge or Close ends it early. The manager keeps only a borrowed pointer to the port control,
 * which Serial relies on.
 */
#include "cli/transport_tap.h"

#include <cstdio>
#include <cstring>
#include <vector>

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
    TappedTransport(IPortFactory* factory, IPacketPort* port, std::function<void(const std::string&)> trace,
                    std::function<void(char)> onReset)
        : m_factory(factory), m_port(port), m_trace(std::move(trace)), m_onReset(std::move(onReset))
    {
    }
    // Gives back the two references that CreateInstance obtained and passed in.
    ~TappedTransport()
    {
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
            // Returns before the AddRef below: the reference handed out here is counted by the
            // transport, not by the tap.
            return m_factory->QueryInterface(riid, ppv);  // the transport's own extras
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local because m_refs is gone once the object deletes itself.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendorId, std::int32_t productId) override
    {
        return m_factory->SelectDevice(vendorId, productId);
    }
    HRESULT STDMETHODCALLTYPE Open() override { return m_port->Open(); }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        FlushAnswer();
        return m_port->Close();
    }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t reserved,
                                    std::uint32_t timeoutMs) override
    {
        // A reset is "RST-" and its target after the length and the command code 0x05.
        if (m_onReset && length == 9 && buffer[2] == 0x05 && std::memcmp(buffer + 3, "RST-", 4) == 0) {
            // Called before the write, so the listener knows of the restart before the board can
            // drop off the bus, and hears of it even if the write then fails.
            m_onReset(static_cast<char>(buffer[7]));
        }
        const HRESULT result = m_port->Write(buffer, length, reserved, timeoutMs);
        if (result == 0 && m_trace) m_trace(WireLine('>', {buffer, buffer + length}));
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
                // Little-endian, and it counts its own two bytes. The link reads those first: 04
                // 00 declares 4, so the line waits until the next read brings the other two.
                const std::size_t declared = m_answer[0] | (m_answer[1] << 8);
                if (m_answer.size() >= declared) FlushAnswer();
            }
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE Purge() override
    {
        // What came of an unfinished answer is traced now; otherwise its bytes would run into the
        // next answer and spoil the length check in Read.
        FlushAnswer();
        return m_port->Purge();
    }

private:
    void FlushAnswer()
    {
        if (!m_answer.empty() && m_trace) m_trace(WireLine('<', m_answer));
        m_answer.clear();
    }

    IPortFactory* m_factory;
    IPacketPort* m_port;
    std::function<void(const std::string&)> m_trace;
    std::function<void(char)> m_onReset;
    std::vector<std::uint8_t> m_answer;
    ULONG m_refs = 0;
};

}  // namespace

TappingManager::TappingManager(IComManager* inner, TapOptions options) : m_inner(inner), m_options(std::move(options))
{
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
    // Asks for the factory interface whatever riid is; the wrapper answers riid at the end.
    HRESULT hr = m_inner->CreateInstance(clsid, outer, context, IID_IPortFactory, reinterpret_cast<void**>(&factory));
    if (hr < 0 || factory == nullptr) {
        *ppv = nullptr;
        return hr < 0 ? hr : E_NOINTERFACE;
    }
    IUsbPortControl* control = nullptr;
    if (factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&control)) == S_OK && control) {
        if (!m_options.pinnedPort.empty()) control->PinPort(m_options.pinnedPort.c_str());
        IUsbDeviceIdentity* identity = nullptr;
        if (!m_options.expectedSerial.empty() &&
            control->QueryInterface(IID_IUsbDeviceIdentity, reinterpret_cast<void**>(&identity)) == S_OK && identity) {
            identity->ExpectSerial(m_options.expectedSerial.c_str());
            identity->Release();
        }
        m_control = control;
        control->Release();  // the transport holds it; we only borrow
    }
    IPacketPort* port = nullptr;
    if (factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port)) != S_OK || port == nullptr) {
        factory->Release();
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The wrapper takes over both references, so neither is released here.
    auto* tapped = new TappedTransport(factory, port, m_options.trace, m_options.onReset);
    // The count starts at 0. This temporary reference keeps the wrapper alive through the query;
    // if the query fails, the Release below deletes it and lets the transport go.
    tapped->AddRef();
    hr = tapped->QueryInterface(riid, ppv);
    tapped->Release();
    return hr;
}

}  // namespace cli
