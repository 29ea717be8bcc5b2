#include "upgrade/error_text.h"

#include <cstdio>

#include "platform/file.h"

namespace korvel {

// The last source HexFaultText turns to. S_OK has no case, so a fault that was never filled in
// would read "unknown error"; FailureDetail tests for that before it asks.
const char* HexErrorText(HRESULT code)
{
    switch (code) {
    case HEX_E_CANNOT_OPEN: return "the file cannot be opened or read";
    case HEX_E_MALFORMED: return "a line is no Intel HEX record";
    case HEX_E_CHECKSUM: return "a record's checksum is wrong";
    case HEX_E_PAST_LINE: return "a record is longer than its line";
    case HEX_E_OUTSIDE: return "data lies outside the image's range";
    case HEX_E_CONFLICT: return "one address is given two values";
    case HEX_E_NO_END: return "there is no end-of-file record";
    case HEX_E_NO_IMAGE: return "no memory image is attached to the reader";
    default: return "unknown error";
    }
}

// Returns a literal, as HexErrorText does: the pointer stays valid for the whole run and nobody
// frees it.
const char* PortErrorText(HRESULT code)
{
    switch (code) {
    case PORT_E_NO_DEVICE: return "no such device is attached";
    case PORT_E_ACCESS: return "access to the device is denied";
    case PORT_E_BUSY: return "the device's interface is held by another program";
    case PORT_E_GONE: return "the device went away";
    case PORT_E_TIMEOUT: return "the device did not answer in time";
    case PORT_E_IO: return "a transfer failed";
    case PORT_E_NOT_OPEN: return "the port is not open";
    case PORT_E_NO_DRIVER: return "the system offers no USB access (libusb or WinUSB)";
    default: return "unknown error";
    }
}

std::string Hex32(std::uint32_t value)
{
    // "0x", eight digits and the terminator take 11 bytes. Small values are padded, so 0x100
    // becomes 0x00000100.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

namespace {

// All three numbers are passed each time; a format with fewer conversions leaves the rest unread,
// which printf allows. The conversions take a, b and c in that order, so the English and Chinese
// forms of a message must name their numbers in the same order.
std::string Format(const char* format, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0)
{
    char text[200];
    // The casts match the ll in the formats, since uint64_t is plain unsigned long on some
    // platforms. A result over 199 bytes is cut, not overrun.
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                  static_cast<unsigned long long>(c));
    return text;
}

// Why a file cannot be opened, in Chinese (plat::FileErrorText says it in English).
const char* FileErrorChinese(std::uint64_t why)
{
    // The cases are numeric values of plat::FileError, which FileErrorWords casts to get here, so
    // renumbering that enum means changing them too. A value without a case gets the general
    // words.
    switch (why) {
    case 2: return "无法打开：文件不存在";
    case 3: return "无法打开：当前用户无权读取";
    case 4: return "无法打开：被其他程序占用";
    case 5: return "不是普通文件（文件夹、管道或设备）";
    case 6: return "大于 64 MiB";
    case 7: return "读取失败";
    default: return "无法打开";
    }
}

// The facts in words; "" for a kind this build does not know.
std::string FactsText(const HexFaultFacts& f, bool zh)
{
    const std::uint64_t* v = f.values;
    switch (f.kind) {
    case HEX_FAULT_NO_COLON: return zh ? "不是以 ':' 开头" : "does not start with ':'";
    case HEX_FAULT_ODD_DIGITS: return zh ? "十六进制数字的个数为奇数" : "holds an odd number of hex digits";
    case HEX_FAULT_NO_RECORD: return zh ? "':' 之后没有记录" : "holds no record after ':'";
    case HEX_FAULT_NOT_HEX_DIGIT: {
        const char c = static_cast<char>(v[0] & 0xFF);
        // Printable ASCII stands for itself and other bytes are escaped: 0x47 shows as G, 0x09 as
        // \x09. Bytes from 0x80 up fail the first test where char is signed and the second where
        // it is not.
        const std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, c) : Format("\\x%02llX", v[0] & 0xFF);
        return zh ? "'" + shown + "' 不是十六进制数字" : "'" + shown + "' is not a hex digit";
    }
    case HEX_FAULT_COUNT_PAST_LINE:
        return Format(zh ? "长度字段为 %llu 字节数据，该行只有 %llu 字节"
                         : "the count says %llu bytes of data, the line holds %llu",
                      v[0], v[1]);
    // The values stand the other way round from the case above: v[0] is what the line holds, v[1]
    // what the count says. {4, 2} reads "holds 4 bytes of data, its count says 2".
    case HEX_FAULT_COUNT_SHORT:
        return Format(zh ? "该行有 %llu 字节数据，长度字段为 %llu" : "holds %llu bytes of data, its count says %llu",
                      v[0], v[1]);
    case HEX_FAULT_CHECKSUM:
        return Format(
            zh ? "校验和为 0x%02llX，该记录应为 0x%02llX" : "the checksum is 0x%02llX, the record needs 0x%02llX", v[0],
            v[1]);
    case HEX_FAULT_PAST_ADDRESS_SPACE:
        return Format(
            zh ? "位于 0x%08llX 的数据超出了 32 位地址空间" : "data at 0x%08llX runs past the 32-bit address space",
            v[0]);
    case HEX_FAULT_UNKNOWN_TYPE:
        return Format(zh ? "类型为 0x%02llX 的记录不属于 Intel HEX" : "a record of type 0x%02llX is not Intel HEX",
                      v[0]);
    // Type, bytes found, bytes expected: {4, 3, 2} reads "a record of type 0x04 carries 3 bytes,
    // not 2".
    case HEX_FAULT_TYPE_COUNT:
        return Format(zh ? "类型为 0x%02llX 的记录带有 %llu 字节，而不是 %llu 字节"
                         : "a record of type 0x%02llX carries %llu bytes, not %llu",
                      v[0], v[1], v[2]);
    case HEX_FAULT_CONFLICT:
        return Format(zh ? "地址 0x%08llX 的字节被赋予了两个不同的值（第 %llu 行和第 %llu 行）"
                         : "bytes at 0x%08llX are given twice with different values (lines %llu and %llu)",
                      v[0], v[1], v[2]);
    case HEX_FAULT_NO_END: return zh ? "没有文件结束记录（类型 0x01）" : "no end-of-file record (type 0x01)";
    case HEX_FAULT_NO_RANGE: return zh ? "内存映像没有地址范围" : "the image has no range";
    case HEX_FAULT_OUTSIDE:
        return Format(
            zh ? "地址 0x%08llX 不在 0x%08llX..0x%08llX 范围内" : "address 0x%08llX is outside 0x%08llX..0x%08llX",
            v[0], v[1], v[2]);
    case HEX_FAULT_IMAGE_REFUSED:
        return Format(
            zh ? "内存映像拒绝了 0x%08llX..0x%08llX 的字节" : "the image refused the bytes at 0x%08llX..0x%08llX", v[0],
            v[1]);
    case HEX_FAULT_CANNOT_OPEN:
        return zh ? FileErrorChinese(v[0]) : plat::FileErrorText(static_cast<plat::FileError>(v[0]));
    case HEX_FAULT_NO_IMAGE: return zh ? "没有连接内存映像" : "no memory image is attached";
    case HEX_FAULT_NO_MEMORY: return zh ? "内存不足，无法读取文件" : "not enough memory to read the file";
    case HEX_FAULT_READ_FAILED: return zh ? "无法读取该文件" : "the file could not be read";
    case HEX_FAULT_NO_FILE_NAME: return zh ? "没有文件名" : "no file name";
    // Empty sends HexFaultText on to its next source; HEX_FAULT_NONE ends here as well.
    default: return {};
    }
}

}  // namespace

std::string HexFaultText(const HexLoadFault& fault, bool chinese)
{
    // The facts go first because only they can be put into Chinese; the later sources stay English
    // whatever `chinese` says.
    if (std::string text = FactsText(fault.facts, chinese); !text.empty()) return text;
    return fault.text.empty() ? HexErrorText(fault.code) : fault.text;
}

std::string DescribeHexFault(const std::string& fileName, const HexLoadFault& fault)
{
    // Leaves `chinese` at its default, so the text agrees with the English "line" added below.
    const std::string text = HexFaultText(fault);
    if (fault.line == 0) return fileName + ": " + text;
    return fileName + " line " + std::to_string(fault.line) + ": " + text;
}

std::string FileErrorWords(plat::FileError why, bool chinese)
{
    return chinese ? FileErrorChinese(static_cast<std::uint64_t>(why)) : plat::FileErrorText(why);
}

Outcome PackageOutcome(PackageError error)
{
    switch (error) {
    case PackageError::None: return Outcome::Success;
    case PackageError::Unopenable: return Outcome::PackageUnopenable;
    case PackageError::TooShort: return Outcome::PackageTooShort;
    case PackageError::OutsideFile: return Outcome::PackageOutsideFile;
    }
    return Outcome::PackageUnopenable;
}

std::string PackageErrorWords(const PackageLoad& load, bool chinese)
{
    if (load.error == PackageError::Unopenable) return FileErrorWords(load.fileError, chinese);
    const OutcomeRow& row = Row(PackageOutcome(load.error));
    return chinese ? row.reasonZh : row.reasonEn;
}

}  // namespace korvel
