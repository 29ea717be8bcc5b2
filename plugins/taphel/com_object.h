// Reference counting and QueryInterface for Taphel's objects.
#pragma once

#include <atomic>
#include <new>

#include "components.h"

namespace taphel {

// Taphel's own question to its memory image, for the reader's messages: the
// range it holds. Not part of the plug-in contract.
// {2F8A6D13-7C5E-4B90-A1D4-3E9F0B6C8A27}
inline constexpr IID IID_IImageRange = {0x2F8A6D13, 0x7C5E, 0x4B90, {0xA1, 0xD4, 0x3E, 0x9F, 0x0B, 0x6C, 0x8A, 0x27}};
struct IImageRange : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRange(std::uint32_t* base, std::uint32_t* size) = 0;
};

// The interface id of each interface an object can answer to.
// clang-format off
template <typename I>
struct InterfaceId;
template <> struct InterfaceId<IPortFactory> { static const IID& Get() { return IID_IPortFactory; } };
template <> struct InterfaceId<IPacketPort> { static const IID& Get() { return IID_IPacketPort; } };
template <> struct InterfaceId<IHexFileReader> { static const IID& Get() { return IID_IHexFileReader; } };
template <> struct InterfaceId<IMemoryImage> { static const IID& Get() { return IID_IMemoryImage; } };
template <> struct InterfaceId<IHexFileDiagnostics> { static const IID& Get() { return IID_IHexFileDiagnostics; } };
template <> struct InterfaceId<IHexFileFaultFacts> { static const IID& Get() { return IID_IHexFileFaultFacts; } };
template <> struct InterfaceId<IImageRange> { static const IID& Get() { return IID_IImageRange; } };
template <> struct InterfaceId<IUsbPortControl> { static const IID& Get() { return IID_IUsbPortControl; } };
template <> struct InterfaceId<IUsbDeviceIdentity> { static const IID& Get() { return IID_IUsbDeviceIdentity; } };
template <> struct InterfaceId<IUsbBusWatch> { static const IID& Get() { return IID_IUsbBusWatch; } };
// clang-format on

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

// Runs the body of a method: nothing may cross the object's boundary but a code.
template <typename Body>
HRESULT Guarded(Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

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
