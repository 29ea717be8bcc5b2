// The shipped table: winusb.dll and setupapi.dll loaded by full path from the
// system directory, never by bare name (a DLL planted beside the program or
// in the working directory must not run), once, on first use.
#include <string>

#include "taphel_classes.h"
#include "winusb_api.h"

namespace taphel {

namespace {

// On success GetSystemDirectoryW returns the length without the terminator; when the buffer is too
// small it returns the size needed. Either 0 or a value of MAX_PATH or more therefore means the
// buffer holds no usable directory.
HMODULE LoadSystemLibrary(const wchar_t* name)
{
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    const std::wstring path = std::wstring(directory, length) + L"\\" + name;
    // With a full path this flag makes the loader look for the DLL's own dependencies in that
    // DLL's directory first, not in the program's.
    return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Function is deduced from the table field, so the cast takes whatever type the field declares.
// Nothing checks that the name and the field belong together.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return out != nullptr;
}

// Stops at the first missing export and leaves the later fields unset, so a false result means a
// half-filled table.
bool Resolved(HMODULE setup, HMODULE winusb, HMODULE kernel, WinUsbApi& api)
{
    return Resolve(setup, "SetupDiGetClassDevsW", api.GetClassDevs) &&
           Resolve(setup, "SetupDiEnumDeviceInterfaces", api.EnumDeviceInterfaces) &&
           Resolve(setup, "SetupDiGetDeviceInterfaceDetailW", api.GetDeviceInterfaceDetail) &&
           Resolve(setup, "SetupDiGetDeviceRegistryPropertyW", api.GetDeviceRegistryProperty) &&
           Resolve(setup, "SetupDiDestroyDeviceInfoList", api.DestroyDeviceInfoList) &&
           Resolve(kernel, "CreateFileW", api.CreateFile) && Resolve(kernel, "CloseHandle", api.CloseHandle) &&
           Resolve(winusb, "WinUsb_Initialize", api.Initialize) && Resolve(winusb, "WinUsb_Free", api.Free) &&
           Resolve(winusb, "WinUsb_QueryInterfaceSettings", api.QueryInterfaceSettings) &&
           Resolve(winusb, "WinUsb_QueryPipe", api.QueryPipe) &&
           Resolve(winusb, "WinUsb_SetPipePolicy", api.SetPipePolicy) &&
           Resolve(winusb, "WinUsb_WritePipe", api.WritePipe) && Resolve(winusb, "WinUsb_ReadPipe", api.ReadPipe) &&
           Resolve(winusb, "WinUsb_AbortPipe", api.AbortPipe) && Resolve(winusb, "WinUsb_FlushPipe", api.FlushPipe) &&
           Resolve(winusb, "WinUsb_ResetPipe", api.ResetPipe) &&
           Resolve(winusb, "WinUsb_QueryDeviceInformation", api.QueryDeviceInformation);
}

bool Load(WinUsbApi& api)
{
    const HMODULE setup = LoadSystemLibrary(L"setupapi.dll");
    const HMODULE winusb = LoadSystemLibrary(L"winusb.dll");
    // kernel32 is already mapped and this call takes no reference, so the failure path must not
    // free it.
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (setup != nullptr && winusb != nullptr && kernel != nullptr && Resolved(setup, winusb, kernel, api)) return true;
    // Without the whole table neither DLL is of use: release what did load.
    if (winusb != nullptr) ::FreeLibrary(winusb);
    if (setup != nullptr) ::FreeLibrary(setup);
    // Some fields may already point into the libraries just freed.
    api = {};
    return false;
}

}  // namespace

const WinUsbApi* WinUsbCalls()
{
    static WinUsbApi api{};
    // Runs once, even with several threads calling at first use. A failure is remembered too:
    // later calls return null without another try.
    static const bool loaded = Load(api);
    return loaded ? &api : nullptr;
}

}  // namespace taphel
