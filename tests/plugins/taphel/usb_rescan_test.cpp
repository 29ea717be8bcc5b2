// The libusb transport built into the test itself, so that its one seam, the
// function that makes a libusb context, can fail on purpose.
#include <gtest/gtest.h>
#include <libusb.h>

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
