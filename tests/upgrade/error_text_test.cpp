// Every code Taphel's objects answer with has words of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "upgrade/error_text.h"

using namespace korvel;

// One set collects the texts of both lists, so a port text that repeats a hex text fails as well.
TEST(ErrorTextTest, EveryCodeHasATextOfItsOwn)
{
    const HRESULT hexCodes[] = {HEX_E_CANNOT_OPEN, HEX_E_MALFORMED, HEX_E_CHECKSUM, HEX_E_PAST_LINE,
                                HEX_E_OUTSIDE,     HEX_E_CONFLICT,  HEX_E_NO_END,   HEX_E_NO_IMAGE};
    const HRESULT portCodes[] = {PORT_E_NO_DEVICE, PORT_E_ACCESS, PORT_E_BUSY,     PORT_E_GONE,
                                 PORT_E_TIMEOUT,   PORT_E_IO,     PORT_E_NOT_OPEN, PORT_E_NO_DRIVER};
    // E_FAIL belongs to neither list and yields the common fallback text.
    const std::string unknown = HexErrorText(E_FAIL);
    EXPECT_EQ(unknown, PortErrorText(E_FAIL));
    std::set<std::string> seen;
    // insert() reports false in second when the text is already there.
    for (const HRESULT code : hexCodes) EXPECT_TRUE(seen.insert(HexErrorText(code)).second) << std::hex << code;
    for (const HRESULT code : portCodes) EXPECT_TRUE(seen.insert(PortErrorText(code)).second) << std::hex << code;
    // Guards against a listed code that has merely fallen through to the fallback.
    EXPECT_FALSE(seen.contains(unknown));
}

TEST(ErrorTextTest, AHexFaultNamesTheFileAndTheLine)
{
    EXPECT_EQ(DescribeHexFault("JTAG.hex", {HEX_E_CHECKSUM, 17, "the checksum is 0x00, the record needs 0xF2"}),
              "JTAG.hex line 17: the checksum is 0x00, the record needs 0xF2");
    EXPECT_EQ(DescribeHexFault("JTAG.hex", {HEX_E_NO_END, 0, ""}), "JTAG.hex: there is no end-of-file record");
}
