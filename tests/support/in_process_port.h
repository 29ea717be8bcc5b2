// The shape of a packet port that lives in the test's own process: both
// interfaces on one object the caller owns, and a component manager that
// hands it out as the transport.
#pragma once

#include "components.h"
#include "icom_manager.h"
#include "stub_com_manager.h"

class InProcessPort : public IPortFactory, public IPacketPort {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualGUID(riid, IID_IPacketPort)) {
            *ppv = static_cast<IPacketPort*>(this);
        } else if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPortFactory)) {
            *ppv = static_cast<IPortFactory*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t, std::int32_t) override { return S_OK; }

protected:
    ~InProcessPort() = default;
};

class PortManager final : public StubComManager {
public:
    explicit PortManager(InProcessPort& port) : m_port(port) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID riid, void** ppv) override
    {
        if (!IsEqualGUID(clsid, CLSID_PacketTransport)) return CLASS_E_CLASSNOTAVAILABLE;
        return m_port.QueryInterface(riid, ppv);
    }

private:
    InProcessPort& m_port;
};
