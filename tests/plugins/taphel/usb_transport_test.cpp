// Taphel's USB transport, created through Strell as the program creates it,
// against the loader device emulated through umockdev in this process.
#include <gtest/gtest.h>

#include <thread>

#include "components.h"
#include "device_bench.h"
#include "binding/module_manager.h"
#include "usb_emulator.h"

using namespace std::chrono_literals;

namespace {

devsim::Options Device(devsim::Mode mode = devsim::Mode::Firmware, const std::string& serial = "")
{
    devsim::Options options;
    options.mode = mode;
    options.restartMs = 100;
    options.serial = serial;
    return options;
}

// One transport object, as the link makes it, on the emulated bus.
struct Transport {
    // Three interfaces of one object, each holding its own reference. The port and the control
    // come from the factory by QueryInterface, so what is pinned or selected through one affects
    // Open through another.
    IPortFactory* factory = nullptr;
    IPacketPort* port = nullptr;
    IUsbPortControl* control = nullptr;

    // Tests declare their emulator before the transport, so that the bus exists when the object is
    // made and is still there when the object is released.
    Transport()
    {
        EXPECT_EQ(theModuleManager.m_pComManager->CreateInstance(CLSID_PacketTransport, nullptr, 0, IID_IPortFactory,
                                                                 reinterpret_cast<void**>(&factory)),
                  S_OK);
        EXPECT_EQ(factory->SelectDevice(0x0483, 0x5757), S_OK);
        factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port));
        factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&control));
    }
    ~Transport()
    {
        control->Release();
        port->Release();
        factory->Release();
    }

    // Takes the bytes as hex text and returns the result of Write unchanged, so tests can tell
    // S_OK from a positive value.
    HRESULT Send(const std::string& hex, std::uint32_t timeout = 1000)
    {
        const auto bytes = Bytes(hex);
        return port->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0, timeout);
    }
    // Returns the bytes as hex text, or "failed: " with the transport's error. One comparison
    // therefore checks success and content together, and a failed read shows its reason in the
    // test output.
    std::string Receive(std::uint32_t length, std::uint32_t timeout = 1000)
    {
        std::vector<std::uint8_t> bytes(length);
        const HRESULT hr = port->Read(bytes.data(), length, 0, timeout);
        return hr < 0 ? "failed: " + Error() : Hex(bytes.data(), bytes.size());
    }
    std::string Error()
    {
        char text[128];
        control->LastError(text, sizeof text);
        return text;
    }
    std::string Port()
    {
        char text[64];
        control->PortPath(text, sizeof text);
        return text;
    }
    std::string List()
    {
        char text[256];
        control->ListPorts(text, sizeof text);
        return text;
    }
};

// A ListDevices line's fields: port, address, serial, flags ("" when none).
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    const std::string text = line.substr(0, line.find('\n'));
    for (std::size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(text.substr(start, tab - start));
    }
    fields.push_back(text.substr(start));
    fields.resize(4);
    return fields;
}

// The transport as a station's bus thread holds it: its watch, and its listing.
struct Watched {
    Transport t;
    IUsbBusWatch* watch = nullptr;
    IUsbDeviceIdentity* identity = nullptr;
    Watched()
    {
        EXPECT_EQ(t.factory->QueryInterface(IID_IUsbBusWatch, reinterpret_cast<void**>(&watch)), S_OK);
        EXPECT_EQ(t.factory->QueryInterface(IID_IUsbDeviceIdentity, reinterpret_cast<void**>(&identity)), S_OK);
    }
    ~Watched()
    {
        identity->Release();
        watch->Release();
    }
    std::string Listed()
    {
        char text[512] = {};
        EXPECT_EQ(identity->ListDevices(text, sizeof text), S_OK);
        return text;
    }
};

// In the frames written here the first byte equals the frame's length and the last is the low byte
// of the sum of the others: 04 + 00 + 01 = 05. The emulated device answers this one with the same
// four bytes.
const std::string kPing = "04 00 01 05";
const std::string kResetL = "09 00 05 52 53 54 2d 4c 80";

}  // namespace

TEST(UsbTransportTest, OpensTheSelectedDeviceAndExchangesBytes)
{
    devsim::UsbEmulator emulator({Device()});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK) << t.Error();
    EXPECT_EQ(t.port->Open(), S_OK) << "already open";
    EXPECT_EQ(t.Port(), "1-1");
    EXPECT_EQ(t.List(), "1-1\n");
    EXPECT_EQ(t.Send(kPing), S_OK) << "exactly 0, never a byte count";
    EXPECT_EQ(t.Receive(2), "04 00");
    EXPECT_EQ(t.Receive(2), "01 05") << "the rest of the answer was kept";
    EXPECT_EQ(t.port->Read(nullptr, 0, 0, 10), S_OK) << "length 0 succeeds at once";
}

TEST(UsbTransportTest, ReadsTakeExactLengthsAcrossPackets)
{
    devsim::Options options = Device();
    std::vector<std::uint8_t> answer(150);
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i);
    // The first two bytes give the length with the low byte first, so 150 arrives as 96 00; the
    // third repeats the command that the answer is keyed by.
    answer[0] = 150;
    answer[1] = 0;
    answer[2] = 0x02;
    options.faults.scriptedAnswer[0x02] = answer;
    devsim::UsbEmulator emulator({options});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK);
    ASSERT_EQ(t.Send("04 00 02 06"), S_OK);
    EXPECT_EQ(t.Receive(2), "96 00");
    // The remaining 148 bytes must come back from one call, in order and without loss, however
    // many packets carried them.
    EXPECT_EQ(t.Receive(148), Hex(answer.data() + 2, 148));
}

TEST(UsbTransportTest, AReadThatTimesOutLeavesLaterDataIntact)
{
    devsim::Options options = Device();
    // The answer comes after 300 ms, so the first read with its 100 ms gives up and the second
    // with 1000 ms gets it. That one must see all four bytes: a read that times out may not
    // swallow the start of a late answer.
    options.faults.lateAnswer[0x02] = 300;
    devsim::UsbEmulator emulator({options});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK);
    ASSERT_EQ(t.Send("04 00 02 06"), S_OK);
    EXPECT_EQ(t.Receive(2, 100), "failed: no answer in time");
    EXPECT_EQ(t.Receive(4, 1000), "04 00 02 06");
}

TEST(UsbTransportTest, PurgeDropsWhatTheDeviceAlreadySent)
{
    devsim::UsbEmulator emulator({Device()});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK);
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(1), "04");  // the rest stays kept...
    // Gives anything still on its way time to arrive before the purge; a byte that came in
    // afterwards would satisfy the read that is expected to time out.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.port->Purge(), S_OK);  // ...until purged
    EXPECT_EQ(t.Receive(1, 100), "failed: no answer in time");
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(4), kPing);
}

TEST(UsbTransportTest, CloseReopenAndTheDeviceRestarting)
{
    devsim::UsbEmulator emulator({Device()});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK);
    EXPECT_EQ(t.port->Close(), S_OK);
    EXPECT_EQ(t.port->Close(), S_OK) << "closing twice is harmless";
    ASSERT_EQ(t.port->Open(), S_OK);
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(4), kPing);

    // Restarting between Close and Open: found again on its port.
    ASSERT_EQ(t.Send(kResetL), S_OK);
    // The results of Purge and Close are not checked, because the device may already be
    // restarting. The purge drops the answer to the reset command.
    t.port->Purge();
    t.port->Close();
    // Open looks at the bus as it is at that moment, so it has to wait until the restarted device
    // is back.
    ASSERT_TRUE(emulator.WaitSettled(5s));
    ASSERT_EQ(t.port->Open(), S_OK) << t.Error();
    EXPECT_EQ(t.Port(), "1-1");
    ASSERT_EQ(t.Send("05 00 04 05 0e"), S_OK);
    EXPECT_EQ(t.Receive(10), "0a 00 04 04 00 00 01 02 10 25") << "the loader's mode word";

    // Restarting while the port stays open: the next Open reconnects.
    const auto firmware = Bytes("09 00 05 52 53 54 2d 46 7a");
    // Sent without checking the result, and this time without a Close before the device goes away.
    t.port->Write(firmware.data(), 9, 0, 1000);
    ASSERT_TRUE(emulator.WaitSettled(5s));
    EXPECT_LT(t.Send(kPing), 0) << "the old connection is dead";
    // The port was never closed, yet Open may not return S_OK just for that, as it does on a live
    // connection: it has to notice the dead one and connect anew, which the exchange below proves.
    ASSERT_EQ(t.port->Open(), S_OK) << t.Error();
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(4), kPing);
}

TEST(UsbTransportTest, NoDeviceAttached)
{
    devsim::UsbEmulator emulator({});
    Transport t;  // selecting succeeds all the same: the device may come later
    EXPECT_EQ(t.port->Open(), PORT_E_NO_DEVICE);
    EXPECT_EQ(t.Error(), "no device attached");
    EXPECT_EQ(t.Send(kPing), PORT_E_NOT_OPEN);
    // The buffer is null although four bytes are asked for, so on a port that is not open the call
    // must fail before it touches the buffer.
    EXPECT_LT(t.port->Read(nullptr, 4, 0, 10), 0);
    // Purge and Close succeed on a port that was never opened, so cleanup code can call them
    // without asking first.
    EXPECT_EQ(t.port->Purge(), S_OK);
    EXPECT_EQ(t.port->Close(), S_OK);
    EXPECT_EQ(t.List(), "");
}

TEST(UsbTransportTest, PulledOutInTheMiddleOfTheWrites)
{
    devsim::Options options = Device(devsim::Mode::Loader);
    // The first block is still acknowledged and the device vanishes at the second, so the loss
    // falls in the middle of a running exchange.
    options.faults.disconnectAtBlock = 2;
    devsim::UsbEmulator emulator({options});
    Transport t;
    ASSERT_EQ(t.port->Open(), S_OK);
    const std::string block = "0e 00 c1 00 00 01 08 04 00 01 02 03 04 e6";
    ASSERT_EQ(t.Send(block), S_OK);
    EXPECT_EQ(t.Receive(4), "04 00 c1 c5");
    t.Send(block);  // the device goes while this one is under way
    EXPECT_LT(t.port->Read(nullptr, 4, 0, 200), 0) << "a negative result, not a hang";
    ASSERT_TRUE(emulator.WaitSettled(5s));
    // The lost connection is not reused: Open searches again and reports that nothing is there.
    EXPECT_EQ(t.port->Open(), PORT_E_NO_DEVICE);

    emulator.With(0, [](devsim::LoaderDevice& d) { d.Replug(); });
    ASSERT_TRUE(emulator.WaitSettled(5s));
    ASSERT_EQ(t.port->Open(), S_OK) << "found again once it is back";
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(4), kPing);
}

TEST(UsbTransportTest, AnOpenThatIsRefused)
{
    devsim::Options options = Device();
    options.faults.refuseOpen = true;
    devsim::UsbEmulator emulator({options});
    Transport t;
    // The device is present but will not be claimed, which is reported differently from an absent
    // one.
    EXPECT_EQ(t.port->Open(), PORT_E_BUSY);
    EXPECT_EQ(t.Error(), "interface busy");
}

TEST(UsbTransportTest, SeveralDevicesThePinnedPortAndThePortUsedLast)
{
    devsim::UsbEmulator emulator({Device(), Device()});
    Transport t;
    EXPECT_EQ(t.List(), "1-1\n1-2\n");
    t.control->PinPort("1-2");
    ASSERT_EQ(t.port->Open(), S_OK);
    EXPECT_EQ(t.Port(), "1-2");
    ASSERT_EQ(t.Send(kPing), S_OK);
    EXPECT_EQ(t.Receive(4), kPing);
    // Nothing may have reached the device on the other port; an empty wire log proves that the pin
    // was obeyed.
    EXPECT_TRUE(emulator.With(0, [](devsim::LoaderDevice& d) { return d.wire().empty(); }));

    // Unpinned, a device that restarts is found again on its own port, not its neighbour's.
    t.control->PinPort("");
    // With the pin gone, only the memory of the port used last can lead back to 1-2, as the device
    // on 1-1 is free and comes first in the list.
    ASSERT_EQ(t.Send(kResetL), S_OK);
    t.port->Close();
    ASSERT_TRUE(emulator.WaitSettled(5s));
    ASSERT_EQ(t.port->Open(), S_OK);
    EXPECT_EQ(t.Port(), "1-2");

    Transport other;
    // A pin is binding: with two devices present but none on 1-3, Open reports no device and does
    // not fall back on another.
    other.control->PinPort("1-3");
    EXPECT_EQ(other.port->Open(), PORT_E_NO_DEVICE);
}

// A station waits for boards on the transport's news of the bus: an arrival
// and a departure each end the wait, and the listing that follows shows them.
TEST(UsbTransportTest, TheBusWatchHearsArrivalsAndDepartures)
{
    devsim::Options late = Device();
    late.arriveAtMs = 1000;  // after the watch started, on a slow machine too
    devsim::UsbEmulator emulator({Device(), late});
    Transport t;
    IUsbBusWatch* watch = nullptr;
    ASSERT_EQ(t.factory->QueryInterface(IID_IUsbBusWatch, reinterpret_cast<void**>(&watch)), S_OK);
    // The first call also starts the watch, so it has to be made before the late device arrives. A
    // timeout of 0 only asks and does not wait.
    EXPECT_EQ(watch->WaitForChange(0), S_FALSE) << "started; nothing came yet";
    EXPECT_EQ(t.List(), "1-1\n");
    // The ten seconds are just an upper limit; the call returns when the change comes, about a
    // second after the start.
    EXPECT_EQ(watch->WaitForChange(10000), S_OK);
    EXPECT_EQ(t.List(), "1-1\n1-2\n");
    emulator.With(0, [](devsim::LoaderDevice& d) { d.Unplug(); });
    EXPECT_EQ(watch->WaitForChange(10000), S_OK);
    EXPECT_EQ(t.List(), "1-2\n");
    EXPECT_EQ(watch->WaitForChange(0), S_FALSE) << "each change is told once";
    watch->Release();
}

// A board that takes the address of the board before it on its port, the
// departure and the arrival between two looks: still another appearance, not
// the one before it with a stale serial number.
TEST(UsbTransportTest, ABoardAtItsPredecessorsAddressIsAnotherAppearance)
{
    devsim::UsbEmulator emulator({Device(devsim::Mode::Firmware, "A")});
    Watched w;
    IUsbBusWatch* watch = w.watch;
    const auto listed = [&] { return w.Listed(); };
    EXPECT_EQ(watch->WaitForChange(0), S_FALSE);  // the watch runs: its listings are its own
    const std::string before = listed();
    ASSERT_EQ(Fields(before)[2], "A") << before;
    devsim::Options next = Device(devsim::Mode::Firmware, "B");
    next.arriveAtMs = emulator.Now();
    emulator.Replace(0, next, true);
    ASSERT_TRUE(emulator.WaitSettled(5s));
    // No news handled in between: the listing alone must tell.
    std::string after = listed();
    for (int i = 0; i < 100 && Fields(after)[2] != "B"; ++i) {
        std::this_thread::sleep_for(20ms);
        after = listed();
    }
    EXPECT_EQ(Fields(after)[2], "B") << "the new board's own serial number: " << after;
    const auto address = [](const std::string& line) { return Fields(line)[1]; };
    EXPECT_EQ(address(before).substr(0, address(before).find('#')), address(after).substr(0, address(after).find('#')))
        << "the same bus address";
    EXPECT_NE(address(before), address(after)) << "yet another appearance";
}

// Back and lifted between two looks (an operator quick at the socket, a busy
// station): the watch heard it come, so the next listing still names it,
// once, as gone, its serial unread; a look after that does not.
TEST(UsbTransportTest, ABoardThatCameAndWentBetweenTwoLooksIsListedOnceAsGone)
{
    devsim::UsbEmulator emulator({Device(devsim::Mode::Firmware, "A")});
    Watched w;
    IUsbBusWatch* watch = w.watch;
    const auto listed = [&] { return w.Listed(); };
    EXPECT_EQ(watch->WaitForChange(0), S_FALSE);
    const std::string before = listed();
    ASSERT_NE(before.find("1-1\t"), std::string::npos) << before;
    // Its departure, its return and its departure again are heard, with no listing between.
    emulator.With(0, [](devsim::LoaderDevice& d) { d.Unplug(); });
    ASSERT_EQ(watch->WaitForChange(10000), S_OK);
    devsim::Options back = Device(devsim::Mode::Firmware, "A");
    back.arriveAtMs = emulator.Now();
    emulator.Replace(0, back);
    ASSERT_EQ(watch->WaitForChange(10000), S_OK);
    emulator.With(0, [](devsim::LoaderDevice& d) { d.Unplug(); });
    ASSERT_EQ(watch->WaitForChange(10000), S_OK);
    const std::string after = listed();
    const auto fields = Fields(after);
    EXPECT_EQ(fields[0], "1-1") << after;
    EXPECT_NE(fields[1], Fields(before)[1]) << "another appearance than the first, which left long before";
    EXPECT_EQ(fields[2], "") << after;
    EXPECT_EQ(fields[3].rfind("unread,gone,at=", 0), 0u) << "its serial was never read: " << after;
    EXPECT_EQ(after.find('\n'), after.size() - 1) << "one line: " << after;
    EXPECT_EQ(listed(), "") << "told once";
}
