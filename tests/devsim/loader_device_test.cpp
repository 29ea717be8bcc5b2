// The device model, driven through the program's own link and the test
// transport: a plain session, each fault, and the port across restarts.
#include <gtest/gtest.h>

#include "binding/module_manager.h"
#include "device_bench.h"
#include "link/device_link.h"
#include "test_files.h"

using devsim::BlockFault;
using devsim::Mode;

namespace {

// Into the loader the way the procedures do it.
void EnterLoader(CDeviceLink& link)
{
    // The reset goes out over the open port, so it comes before Disconnect. Connect then opens the
    // restarted device anew. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    link.Reset('L');
    link.Disconnect();
    plat::Pause(2000);
    ASSERT_TRUE(link.Connect());
}

}  // namespace

TEST(LoaderDeviceTest, APlainSessionWritesTheFlash)
{
    // Locals are destroyed in reverse order, so the link goes while the bench still stands.
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    EXPECT_FALSE(link.CheckLoaderMode()) << "it starts in its firmware";
    const auto data = testfiles::Pattern(300);
    // The same address and length are accepted in loader mode, so the mode alone causes this
    // refusal.
    EXPECT_FALSE(link.WriteBlock(0x08000000, data.data(), 16)) << "no writes in firmware mode";
    EXPECT_FALSE(link.ProgramBegin());

    EnterLoader(link);
    EXPECT_TRUE(link.CheckLoaderMode());
    EXPECT_TRUE(link.ProgramBegin());
    EXPECT_TRUE(link.ProgramSetAddress(0x08004000));
    // The announced length must equal what the blocks bring: 256 + 44 = 300.
    EXPECT_TRUE(link.ProgramSetLength(300));
    EXPECT_TRUE(link.ProgramSetParam(1, 1));
    EXPECT_TRUE(link.ProgramSetParam(2, 2));
    EXPECT_TRUE(link.ProgramSetParam(3, 4));
    EXPECT_TRUE(link.WriteBlock(0x08004000, data.data(), 256));
    EXPECT_TRUE(link.WriteBlock(0x08004100, data.data() + 256, 44));
    EXPECT_TRUE(link.ProgramFinish());
    EXPECT_TRUE(link.Reset('F'));

    // flash() is indexed from 0x08000000, so address 0x08004000 is offset 0x4000.
    const auto& flash = bench.device.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x4000));
    // The neighbours on both sides, 0x3FFF and 0x412C, must still hold the erased value.
    EXPECT_EQ(flash[0x3FFF], 0xFF);
    EXPECT_EQ(flash[0x4000 + 300], 0xFF);
    EXPECT_EQ(bench.device.mode(), Mode::Firmware);
    // One restart for 'L' in EnterLoader and one for 'F' above.
    EXPECT_EQ(bench.device.resets(), 2u);
}

TEST(LoaderDeviceTest, WhatTheLoaderRefuses)
{
    DeviceBench bench(InLoader());
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    const auto data = testfiles::Pattern(16);
    // The last byte falls on 0x07FFFFFF, so the block ends just short of the flash.
    EXPECT_FALSE(link.WriteBlock(0x07FFFFF0, data.data(), 16)) << "below the flash";
    // The block runs to 0x08020007. Its start is inside the flash, so a test of the start address
    // alone would let it through.
    EXPECT_FALSE(link.WriteBlock(0x0801FFF8, data.data(), 16)) << "across its end";
    EXPECT_FALSE(link.ProgramSetAddress(0x08000000)) << "no session open";
    // A finish is acknowledged only when the announced bytes all came.
    EXPECT_TRUE(link.ProgramBegin());
    // 32 bytes are announced and 16 written, which leaves the finish 16 short.
    EXPECT_TRUE(link.ProgramSetLength(32));
    EXPECT_TRUE(link.WriteBlock(0x08000000, data.data(), 16));
    EXPECT_FALSE(link.ProgramFinish());
    // The debug-module area is plain flash, written without a session.
    EXPECT_TRUE(link.WriteBlock(0x08013FF0, data.data(), 16));
    EXPECT_EQ(bench.device.flash()[0x13FF0], 1);
    // A request with a wrong checksum is refused, not acted on.
    std::uint8_t bad[] = {0x04, 0x00, 0x02, 0x07};
    // The last byte is the sum of those before it: 04 + 00 + 02 gives 06, not 07. The expected
    // result is the device's own status, so a mere time-out would not pass.
    EXPECT_EQ(link.SendFrame(bad, nullptr, 0, nullptr, 1000), FromStatus(devsim::kStatusRefused));
}

TEST(LoaderDeviceTest, EachFaultDoesWhatItSays)
{
    // Each scope below has its own bench and link, so a fault set in one does not carry over to
    // the next.
    const auto data = testfiles::Pattern(64);
    {
        SCOPED_TRACE("silence for the first pings");
        DeviceBench bench;
        // Three failures and then a success hold only if each failed Connect uses up exactly one
        // ping.
        bench.device.faults().silentPings = 3;
        CDeviceLink link(theModuleManager.m_pComManager);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(link.Connect());
        EXPECT_TRUE(link.Connect());
    }
    {
        SCOPED_TRACE("never entering the loader");
        DeviceBench bench;
        bench.device.faults().neverEnterLoader = true;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        // The Connect inside the helper succeeds here too: an answering device is no proof of
        // loader mode, which is why CheckLoaderMode is asked separately.
        EnterLoader(link);
        EXPECT_FALSE(link.CheckLoaderMode());
    }
    {
        SCOPED_TRACE("a restart slower than the pause");
        DeviceBench bench;
        bench.device.options().restartMs = 2500;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        // EnterLoader's steps are written out because its Connect must succeed, while here the one
        // after 2000 ms must fail. The further 500 ms reach the 2500 of the restart.
        link.Reset('L');
        link.Disconnect();
        plat::Pause(2000);
        EXPECT_FALSE(link.Connect()) << "still restarting";
        plat::Pause(500);
        EXPECT_TRUE(link.Connect());
    }
    for (const auto fault : {BlockFault::Silent, BlockFault::Refuse}) {
        SCOPED_TRACE(fault == BlockFault::Silent ? "silence at block 2" : "refusal at block 2");
        DeviceBench bench(InLoader());
        // Blocks count from 1: the write at 0x08000000 is block 1, the one at 0x08000040 block 2.
        bench.device.faults().blockNumber = 2;
        bench.device.faults().blockFault = fault;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_TRUE(link.WriteBlock(0x08000000, data.data(), 64));
        const auto before = bench.simulation.now;
        EXPECT_FALSE(link.WriteBlock(0x08000040, data.data(), 64));
        // Comparing two truth values tests both ways: silence must cost at least the 1000 ms wait,
        // and a refusal must return sooner.
        EXPECT_EQ(bench.simulation.now - before >= 1000, fault == BlockFault::Silent);
        EXPECT_EQ(bench.device.flash()[0x40], 0xFF) << "the faulty block was not written";
        // After a silent block a ping goes first: its answer shows that the
        // silent block's will not come, so the next acknowledgement is the block's own.
        EXPECT_TRUE(link.WriteBlock(0x08000080, data.data(), 64));
        EXPECT_EQ(bench.device.flash()[0x80], data[0]) << "the device took it all the same";
    }
    for (const auto fault : {BlockFault::Silent, BlockFault::Refuse}) {
        SCOPED_TRACE(fault == BlockFault::Silent ? "silence at the finish" : "refusal of the finish");
        DeviceBench bench(InLoader());
        bench.device.faults().finishFault = fault;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        ASSERT_TRUE(link.ProgramBegin());
        const auto before = bench.simulation.now;
        EXPECT_FALSE(link.ProgramFinish());
        // The finish is given longer than a block: at least 3000 ms pass before silence counts as
        // failure.
        EXPECT_EQ(bench.simulation.now - before >= 3000, fault == BlockFault::Silent);
    }
    {
        SCOPED_TRACE("a disconnect in the middle of the writes");
        DeviceBench bench(InLoader());
        bench.device.faults().disconnectAtBlock = 2;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_TRUE(link.WriteBlock(0x08000000, data.data(), 64));
        EXPECT_FALSE(link.WriteBlock(0x08000040, data.data(), 64));
        // The fault names block 2 only, but the device stays away until Replug, so this write and
        // the Connect after it fail as well.
        EXPECT_FALSE(link.WriteBlock(0x08000080, data.data(), 64));
        EXPECT_FALSE(link.Connect()) << "the device is gone";
        bench.device.Replug();
        EXPECT_TRUE(link.Connect());
    }
    {
        SCOPED_TRACE("an open that is refused");
        DeviceBench bench;
        bench.device.faults().refuseOpen = true;
        CDeviceLink link(theModuleManager.m_pComManager);
        EXPECT_FALSE(link.Connect());
        // A single recorded call means Connect stopped at the refused open, with no retry. The
        // ASSERT also guards the index below.
        ASSERT_EQ(bench.simulation.calls.size(), 1u);
        EXPECT_LT(bench.simulation.calls[0].result, 0);
    }
}

TEST(LoaderDeviceTest, APortLeftOpenAcrossARestartOpensAgain)
{
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    link.Reset('L');  // and no Disconnect, as the debug-module update leaves it
    plat::Pause(2000);
    EXPECT_TRUE(link.Connect()) << "the stale connection is dropped and the device opened afresh";
    // Loader mode shows that the restart really took place and Connect did not just reuse the old
    // connection.
    EXPECT_TRUE(link.CheckLoaderMode());
    // Purge and Close on a dead port are harmless.
    bench.device.Unplug();
    link.Disconnect();
    // The second call finds the port already given up, so Disconnect may be repeated.
    link.Disconnect();
}

TEST(LoaderDeviceTest, RequestsMayArriveInPiecesAndAnswersAreLogged)
{
    devsim::Options options = InLoader();
    options.answerLatencyMs = 5;
    // The model is driven directly here, and the first argument of each call is the time in ms.
    devsim::LoaderDevice device(options);
    // One whole ping, 04 00 01 05, and the first two bytes of the next frame, 04 00 02 06.
    const std::uint8_t ping[] = {0x04, 0x00, 0x01, 0x05, 0x04, 0x00};
    device.Receive(10, ping, 3);
    // Three of four bytes make no request, so no answer comes however late one asks.
    EXPECT_EQ(device.Readable(100), 0u);
    device.Receive(11, ping + 3, 3);  // the rest of the ping and half of the next
    EXPECT_EQ(device.Readable(15), 0u);
    // The latency runs from the byte that completes the frame: 11 + 5 = 16, not from the first
    // piece at 10.
    EXPECT_EQ(device.ReadableAt(4), std::optional<devsim::Millis>(16));
    EXPECT_EQ(device.Readable(16), 4u);
    const std::uint8_t rest[] = {0x02, 0x06};
    device.Receive(20, rest, 2);
    std::uint8_t out[8];
    // The second frame is complete at 20 and answered at 25. The first answer was never taken, so
    // 4 + 4 bytes wait at 30.
    EXPECT_EQ(device.Take(30, out, sizeof out), 8u);
    // The log holds whole frames, not pieces: three Receive calls give two requests, each followed
    // by its answer.
    ASSERT_EQ(device.wire().size(), 4u);
    EXPECT_EQ(devsim::WireLine(device.wire()[0]), "> 04 00 01 05");
    EXPECT_EQ(devsim::WireLine(device.wire()[1]), "< 04 00 01 05");
    EXPECT_EQ(devsim::WireLine(device.wire()[3]), "< 04 00 02 06");
}
