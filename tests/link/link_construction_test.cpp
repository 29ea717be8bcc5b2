// How the link gets its port, with stand-ins for the manager and the
// transport: the failures here cannot be produced by a real plug-in on demand.
#include <gtest/gtest.h>

#include <vector>

#include "link/device_link.h"
#include "stub_com_manager.h"

namespace {

// The counts live outside the fakes and start at 0, so they show only the references taken and
// given back during the test. A balanced use ends at 0 and one Release too many at -1.
struct Counters {
    int factoryRefs = 0;
    int portRefs = 0;
    int closes = 0;
    std::vector<std::int32_t> selected;
};

// The test owns this object on its stack, so Release only counts and does not delete. Apart from
// Read and QueryInterface, the calls succeed with 0.
class FakePort final : public IPacketPort {
public:
    explicit FakePort(Counters& counters) : m_counters(counters) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_counters.portRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_counters.portRefs); }
    HRESULT STDMETHODCALLTYPE Open() override { return 0; }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        ++m_counters.closes;
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override { return -1; }
    HRESULT STDMETHODCALLTYPE Purge() override { return 0; }

private:
    Counters& m_counters;
};

// The port is reached by asking this object for IPacketPort, so one fake can fail at two separate
// steps: the selection of the device, or the query for the port.
class FakeFactory final : public IPortFactory {
public:
    FakeFactory(Counters& counters, FakePort& port, HRESULT selectResult, bool answersPort)
        : m_counters(counters), m_port(port), m_selectResult(selectResult), m_answersPort(answersPort)
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualGUID(riid, IID_IPacketPort) && m_answersPort) {
            // Under the COM rules a pointer handed out by QueryInterface carries a reference for
            // the caller. Without this the link's later Release would take the count to -1.
            m_port.AddRef();
            *ppv = &m_port;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_counters.factoryRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_counters.factoryRefs); }
    HRESULT STDMETHODCALLTYPE SelectDevice(std::int32_t vendor, std::int32_t product) override
    {
        // The numbers are noted before the result is returned, so they can also be checked in the
        // case where the selection fails.
        m_counters.selected = {vendor, product};
        return m_selectResult;
    }

private:
    Counters& m_counters;
    FakePort& m_port;
    HRESULT m_selectResult;
    bool m_answersPort;
};

class FakeManager final : public StubComManager {
public:
    FakeManager(HRESULT result, IPortFactory* object) : m_result(result), m_object(object) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                             void** ppv) override
    {
        // The request must name the right class and interface, with no outer object and a context
        // of 0. The answer does not depend on this, so a wrong request shows up only through the
        // flag.
        asked = IsEqualGUID(clsid, CLSID_PacketTransport) && IsEqualGUID(riid, IID_IPortFactory) && outer == nullptr &&
                context == 0;
        // The object and the result are independent, which allows a success code together with a
        // null pointer. A real object is given out with a reference that the link has to release.
        if (m_object) m_object->AddRef();
        *ppv = m_object;
        return m_result;
    }
    bool asked = false;

private:
    HRESULT m_result;
    IPortFactory* m_object;
};

}  // namespace

// Each row breaks one step in the order the link takes them: create, select, query for the port.
// S_FALSE is positive and so a success code for COM, which is why that row still ends with a port.
TEST(LinkConstructionTest, EachFailedStepLeavesALinkWithoutAPort)
{
    // clang-format off
    const struct {
        const char* name;
        HRESULT created;
        bool object;
        HRESULT selected;
        bool answersPort;
        bool port;
    } cases[] = {
        {"all steps succeed", S_OK, true, S_OK, true, true},
        {"CreateInstance fails", REGDB_E_CLASSNOTREG, false, S_OK, true, false},
        {"CreateInstance succeeds without an object", S_OK, false, S_OK, true, false},
        {"SelectDevice fails", S_OK, true, E_FAIL, true, false},
        {"SelectDevice answers a positive code", S_OK, true, S_FALSE, true, true},
        {"no packet port on the object", S_OK, true, S_OK, false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes keep references to the counters, which must therefore be declared first so
        // that they are destroyed last.
        Counters counters;
        FakePort port(counters);
        FakeFactory factory(counters, port, c.selected, c.answersPort);
        FakeManager manager(c.created, c.object ? &factory : nullptr);
        {
            // The inner block ends the link's life while the fakes and counters still exist, so
            // the counts can be checked both during it and after its destructor.
            CDeviceLink link(&manager);
            EXPECT_TRUE(manager.asked);
            EXPECT_EQ(link.HasPort(), c.port);
            EXPECT_EQ(counters.factoryRefs, 0) << "the factory reference is always given back";
            // Without an object there is nothing to call SelectDevice on, and the list of numbers
            // stays empty.
            if (c.object) {
                EXPECT_EQ(counters.selected, (std::vector<std::int32_t>{0x0483, 0x5757}));
            }
            // The one reference that remains is the one QueryInterface added for the link; a link
            // without a port must hold none.
            EXPECT_EQ(counters.portRefs, c.port ? 1 : 0);
        }
        EXPECT_EQ(counters.portRefs, 0) << "the link gives its port reference back";
        EXPECT_EQ(counters.closes, 0) << "destruction releases the port without closing it";
    }
}

// A null manager must be noticed before CreateInstance is called on it, and the result is the same
// portless link that a failed step leaves.
TEST(LinkConstructionTest, NoManagerNoPort)
{
    CDeviceLink link(nullptr);
    EXPECT_FALSE(link.HasPort());
}
