// korvel-hex-bench: loads an Intel HEX file the way Korvel does (the reader
// and an image from Taphel, made through Strell), into an image from
// 0x08000000 large enough for it; exit 0 when it loaded.
//   korvel-hex-bench FILE IMAGE_BYTES
#include <cstdio>
#include <cstdlib>

#include "binding/module_manager.h"
#include "components.h"
#include "platform/file.h"
#include "upgrade/hex_image.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: korvel-hex-bench FILE IMAGE_BYTES\n");
        return 64;
    }
    IComManager* manager = StartComManager();
    if (manager == nullptr) return 69;
    int rc = 0;
    {
        IHexFileReader* reader = nullptr;
        IMemoryImage* image = nullptr;
        if (manager->CreateInstance(CLSID_HexFileReader, nullptr, 0, IID_IHexFileReader,
                                    reinterpret_cast<void**>(&reader)) < 0 ||
            manager->CreateInstance(CLSID_MemoryImage, nullptr, 0, IID_IMemoryImage, reinterpret_cast<void**>(&image)) <
                0 ||
            reader->AttachImage(image) < 0 ||
            image->DefineRange(korvel::kImageBase, static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                               0xFF) < 0) {
            rc = 69;
        } else {
            BSTR name = SysAllocString(plat::WidenPath(argv[1]).c_str());
            rc = reader->LoadFile(name) == S_OK ? 0 : 65;
            SysFreeString(name);
        }
        if (reader) reader->Release();
        if (image) image->Release();
    }
    UnloadComManager();
    return rc;
}
