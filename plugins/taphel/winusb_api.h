// Every SetupAPI, WinUSB and file call the WinUSB transport makes, as one
// table: filled from the system's own DLLs in the shipped Taphel, from a fake
// in the test build. Taphel imports neither DLL, so it loads where WinUSB is
// missing (the hex reader and image still work; Open says why not).
#pragma once

#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

namespace taphel {

struct WinUsbApi {
    decltype(&::SetupDiGetClassDevsW) GetClassDevs;
    decltype(&::SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailW) GetDeviceInterfaceDetail;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) GetDeviceRegistryProperty;
    decltype(&::SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList;
    decltype(&::CreateFileW) CreateFile;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::WinUsb_Initialize) Initialize;
    decltype(&::WinUsb_Free) Free;
    decltype(&::WinUsb_QueryInterfaceSettings) QueryInterfaceSettings;
    decltype(&::WinUsb_QueryPipe) QueryPipe;
    decltype(&::WinUsb_SetPipePolicy) SetPipePolicy;
    decltype(&::WinUsb_WritePipe) WritePipe;
    decltype(&::WinUsb_ReadPipe) ReadPipe;
    decltype(&::WinUsb_AbortPipe) AbortPipe;
    decltype(&::WinUsb_FlushPipe) FlushPipe;
    decltype(&::WinUsb_ResetPipe) ResetPipe;
    decltype(&::WinUsb_QueryDeviceInformation) QueryDeviceInformation;
};

// The table this build of Taphel uses; null when WinUSB is not on the system.
const WinUsbApi* WinUsbCalls();

}  // namespace taphel
