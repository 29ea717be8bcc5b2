// Reference counting and QueryInterface for Taphel's objects.
#pragma once

#include <atomic>
#include <new>

#include "components.h"

namespace taphel {

// The interface id of each interface an object can answer to.
template <typename I>
struct InterfaceId;
template <> struct InterfaceId<IPortFactory> { static const IID& Get() { return IID_IPortFactory; } };
template <> struct InterfaceId<IPacketPort> { static const IID& Get() { return IID_IPacketPort; } };
template <> struct InterfaceId<IHexFileReader> { static const IID& Get() { return IID_IHexFileReader; } };
template <> struct InterfaceId<IMemoryImage> { static const IID& Get() { return IID_IMemoryImage; } };
template <> struct InterfaceId<IUsbPortControl> { static const IID& Get() { return IID_IUsbPortControl; } };

// Answers QueryInterface for IUnknown and each listed interface; the object
// deletes itself when the last reference goes.
template <typename Derived, typename First, typename... Rest>
class ComObject : public First, public Rest... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<First*>(this);
        } else {
            Find<First, Rest...>(riid, ppv);
        }
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    ComObject() = default;
    ~ComObject() = default;

private:
    template <typename I, typename... More>
    void Find(REFIID riid, void** ppv)
    {
        if (IsEqualGUID(riid, InterfaceId<I>::Get())) {
            *ppv = static_cast<I*>(this);
            return;
        }
        if constexpr (sizeof...(More) > 0) Find<More...>(riid, ppv);
    }

    std::atomic<ULONG> m_refs{0};
};

// Makes a new object and hands out the asked-for interface (or nothing).
template <typename T>
HRESULT CreateObject(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T* object = new (std::nothrow) T();
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace taphel
