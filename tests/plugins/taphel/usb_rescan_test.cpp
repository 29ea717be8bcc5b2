// The libusb transport built into the test itself, so that its one seam, the
// function that makes a libusb context, can fail on purpose.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "usb_emulator.h"
#include "usb_transport.h"

namespace {

int failures = 0;  // how many inits are still to fail

int FailingInit(libusb_context** context)
{
    if (failures > 0) {
        --failures;
        return -99;
    }
    return libusb_init(context);
}

// The emulated bus names each process's event socket after its descriptor
// number: an init fails while the descriptor it would take names a socket that
// another process holds.
std::vector<int> heldElsewhere;

// How many of this process's descriptors are open on /dev/null.
int NullDescriptors()
{
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code unread;
        if (std::filesystem::read_symlink(entry.path(), unread) == "/dev/null") ++count;
    }
    return count;
}

int CollidingInit(libusb_context** context)
{
    const int next = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(next);
    if (std::find(heldElsewhere.begin(), heldElsewhere.end(), next) != heldElsewhere.end()) return -99;
    return libusb_init(context);
}

}  // namespace

TEST(UsbRescanTest, AFailedReinitLeavesAWorkingContext)
{
    devsim::Options options;
    options.mode = devsim::Mode::Loader;
    devsim::UsbEmulator emulator({options});
    const auto original = taphel::UsbTransport::s_init;
    taphel::UsbTransport::s_init = &FailingInit;

    IPortFactory* factory = nullptr;
    ASSERT_EQ(taphel::CreateObject<taphel::UsbTransport>(IID_IPortFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->SelectDevice(0x0483, 0x5757);
    IPacketPort* port = nullptr;
    IUsbPortControl* control = nullptr;
    factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port));
    factory->QueryInterface(IID_IUsbPortControl, reinterpret_cast<void**>(&control));

    // No device on that port: the transport looks at the bus afresh, and the new context fails (each try).
    control->PinPort("1-9");
    failures = 1000;
    EXPECT_EQ(port->Open(), PORT_E_NO_DRIVER);
    // The old context is still there: the device is found without another init.
    control->PinPort("");
    failures = 1000;
    EXPECT_EQ(port->Open(), S_OK);

    failures = 0;
    control->Release();
    port->Release();
    factory->Release();
    taphel::UsbTransport::s_init = original;
}

TEST(UsbRescanTest, AnInitThatFailsIsTriedAgainAtOnce)
{
    // Workers started at the same instant: the first inits of one of them
    // fail, and its first Open still finds the device, with no pause between.
    devsim::Options options;
    options.mode = devsim::Mode::Loader;
    devsim::UsbEmulator emulator({options});
    const auto original = taphel::UsbTransport::s_init;
    taphel::UsbTransport::s_init = &FailingInit;
    failures = 2;
    IPortFactory* factory = nullptr;
    ASSERT_EQ(taphel::CreateObject<taphel::UsbTransport>(IID_IPortFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->SelectDevice(0x0483, 0x5757);
    IPacketPort* port = nullptr;
    factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port));
    EXPECT_EQ(port->Open(), S_OK);
    EXPECT_EQ(failures, 0);
    port->Release();
    factory->Release();
    taphel::UsbTransport::s_init = original;
}

TEST(UsbRescanTest, AnInitThatCollidesIsTriedOnAnotherDescriptor)
{
    // Two other processes hold the names of the next two descriptors: a retry
    // on the same number would fail every time.
    devsim::Options options;
    options.mode = devsim::Mode::Loader;
    devsim::UsbEmulator emulator({options});
    const int next = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(next);
    heldElsewhere = {next, next + 1};
    const int nullsBefore = NullDescriptors();
    const auto original = taphel::UsbTransport::s_init;
    taphel::UsbTransport::s_init = &CollidingInit;
    IPortFactory* factory = nullptr;
    ASSERT_EQ(taphel::CreateObject<taphel::UsbTransport>(IID_IPortFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The descriptors held for the retries are given back. (Asked of the
    // descriptors themselves, not of the lowest free number: libusb's own
    // thread may open one of its own meanwhile.)
    EXPECT_EQ(NullDescriptors(), nullsBefore);
    factory->SelectDevice(0x0483, 0x5757);
    IPacketPort* port = nullptr;
    factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&port));
    EXPECT_EQ(port->Open(), S_OK);
    port->Release();
    factory->Release();
    taphel::UsbTransport::s_init = original;
}
