// The hex-file reader attached to a memory image of the device's flash, made
// through the component manager: what the debug-module update and any look
// at a hex file start from.
#pragma once

#include <cstdint>
#include <string>

#include "components.h"
#include "icom_manager.h"
#include "platform/module.h"

namespace korvel {

// The image the reader fills: the device's 128 KiB of flash, unset bytes 0xFF.
inline constexpr std::uint32_t kImageBase = 0x08000000;
inline constexpr std::uint32_t kImageSize = 0x20000;
inline constexpr std::uint32_t kImageFill = 0xFF;

// The reader's own account of a failed load.
struct HexLoadFault {
    HRESULT code = S_OK;
    std::uint32_t line = 0;  // 1-based; 0 when no one line is at fault
    std::string text;        // "" when the reader gives none
    HexFaultFacts facts{};   // kind HEX_FAULT_NONE when the reader gives none
};

class HexImage {
public:
    HexImage() = default;
    // The reader goes first, then the image.
    ~HexImage();
    HexImage(const HexImage&) = delete;
    HexImage& operator=(const HexImage&) = delete;

    // Creates the reader and the image, attaches the one to the other and
    // defines the image's range. False with the failing call's own result in
    // `failure` (a success without an object counts as a failure).
    bool Create(IComManager* manager, HRESULT& failure);
    // LoadFile's own result. Throws CMemoryException when the name cannot be made.
    HRESULT Load(const plat::PathString& fileName);
    HexLoadFault Fault() const;

    IMemoryImage& image() const { return *m_image; }

private:
    IHexFileReader* m_reader = nullptr;
    IMemoryImage* m_image = nullptr;
    HRESULT m_loaded = S_OK;
};

}  // namespace korvel
