// The WinUSB transport in the test's own process, over the fake WinUSB and
// SetupAPI: what each failing step of Open leaves open, a stalled pipe, and
// what Purge drops.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "components.h"
#include "taphel_classes.h"
#include "winusb_fake.h"

namespace {

// A transport selected for 0483:5757, as the link makes one.
class Port {
public:
    explicit Port(const char* fake)
    {
        winusbfake::Configure(fake);
        IPortFactory* factory = nullptr;
        EXPECT_EQ(taphel::TransportCreator()(IID_IPortFactory, reinterpret_cast<void**>(&factory)), S_OK);
        factory->SelectDevice(0x0483, 0x5757);
        factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&m_port));
        factory->Release();
    }
    ~Port() { m_port->Release(); }
    IPacketPort* operator->() const { return m_port; }

private:
    IPacketPort* m_port = nullptr;
};

const std::uint8_t kPing[] = {0x04, 0x00, 0x01, 0x05};

}  // namespace

TEST(WinUsbTransportTest, EveryFailingStepOfOpenLeavesNothingOpen)
{
    // clang-format off
    const struct {
        const char* fake;
        HRESULT result;
    } cases[] = {
        {"count=0", PORT_E_NO_DEVICE},
        {"detail-gone=1", PORT_E_NO_DEVICE},
        {"deny-open", PORT_E_BUSY},
        {"init-error=not-connected", PORT_E_GONE},
        {"init-error=no-such-device", PORT_E_GONE},
        {"init-error=not-winusb", PORT_E_BUSY},
        {"no-settings", PORT_E_IO},
        {"no-bulk", PORT_E_IO},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fake);
        Port port(c.fake);
        EXPECT_EQ(port->Open(), c.result);
        EXPECT_EQ(winusbfake::Open(), winusbfake::Handles{}) << "handles left open";
    }
    Port port("mode=loader");
    ASSERT_EQ(port->Open(), S_OK);
    EXPECT_EQ(winusbfake::Open(), (winusbfake::Handles{1, 1, 0})) << "the count sees an open device";
    port->Close();
    EXPECT_EQ(winusbfake::Open(), winusbfake::Handles{});
}

TEST(WinUsbTransportTest, AStalledPipeLosesTheExchangeNotTheDevice)
{
    Port port("mode=loader;stall=1");
    ASSERT_EQ(port->Open(), S_OK);
    const std::uint8_t block[] = {0x06, 0x00, 0xC1, 0x00, 0x00, 0xC7};
    EXPECT_EQ(port->Write(block, sizeof block, 0, 1000), PORT_E_IO);
    // The transport reset the pipe: the next exchange goes through.
    port->Purge();
    ASSERT_EQ(port->Write(kPing, sizeof kPing, 0, 1000), S_OK);
    std::uint8_t answer[4] = {};
    EXPECT_EQ(port->Read(answer, sizeof answer, 0, 1000), 4);
    EXPECT_EQ(answer[2], 0x01);
    port->Close();
}

TEST(WinUsbTransportTest, PurgeDropsWhatTheDeviceQueuedNotOnlyTheHostCache)
{
    Port port("mode=loader");
    ASSERT_EQ(port->Open(), S_OK);
    // An answer nobody read, still queued in the device on a fresh connection.
    ASSERT_EQ(port->Write(kPing, sizeof kPing, 0, 1000), S_OK);
    ::Sleep(50);
    port->Purge();
    std::uint8_t answer[4] = {};
    EXPECT_EQ(port->Read(answer, sizeof answer, 0, 100), PORT_E_TIMEOUT) << "a stale answer survived Purge";
    port->Close();
}
