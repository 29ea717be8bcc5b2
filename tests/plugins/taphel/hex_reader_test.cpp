// Taphel's Intel HEX reader and memory image, created the way the program
// creates them: through Strell from the Taphel beside the program.
#include <gtest/gtest.h>

#include <regex>

#include <map>

#include "components.h"
#include "platform/file.h"
#include "fixture.h"
#include "upgrade/error_text.h"
#include "binding/module_manager.h"
#include "test_files.h"

using testfiles::Record;

namespace {

// All that one load leaves behind, copied out of the COM objects so that a test can examine it
// after they are released. The E_FAIL at the start stays in place when the objects could not be
// created, so such a load cannot pass for a good one.
struct Loaded {
    HRESULT result = E_FAIL;
    std::uint32_t faultLine = 0;  // the reader's own account of the load
    std::string faultText;
    HexFaultFacts facts{};  // the same as numbers
    std::vector<SegmentDescriptor> segments;
    // The number of runs in the image, which can be larger than segments.size() when the caller
    // gave too little room.
    std::uint32_t segmentCount = 0;
    std::vector<std::uint8_t> bytes;  // the whole range
};

// A fresh reader and a fresh image, created through Strell; released with the pair.
struct ReaderAndImage {
    IHexFileReader* reader = nullptr;
    IMemoryImage* image = nullptr;
    ReaderAndImage()
    {
        IComManager* manager = theModuleManager.m_pComManager;
        EXPECT_EQ(manager->CreateInstance(CLSID_HexFileReader, nullptr, 0, IID_IHexFileReader,
                                          reinterpret_cast<void**>(&reader)),
                  S_OK);
        // ASSERT_ macros return from the function and cannot be used in a constructor, so a failed
        // creation is only recorded here. The pointer then stays null, and users of the pair test
        // it before the first call.
        EXPECT_EQ(
            manager->CreateInstance(CLSID_MemoryImage, nullptr, 0, IID_IMemoryImage, reinterpret_cast<void**>(&image)),
            S_OK);
    }
    ~ReaderAndImage()
    {
        // The reader holds its own reference to the image: either may go first.
        if (image) image->Release();
        if (reader) reader->Release();
    }
};

// Reads `text` through a fresh reader into a fresh image of 128 KiB from `base`.
Loaded Load(const std::string& text, std::uint32_t room = 8, std::uint32_t base = 0x08000000)
{
    ReaderAndImage pair;
    IHexFileReader* reader = pair.reader;
    IMemoryImage* image = pair.image;
    Loaded loaded;
    if (!reader || !image) return loaded;
    EXPECT_EQ(reader->AttachImage(image), S_OK);
    // 0x20000 bytes from the default base cover 0x08000000 to 0x0801FFFF. Bytes that the file does
    // not give keep the fill value 0xFF, which the tests rely on when they look into gaps.
    EXPECT_EQ(image->DefineRange(base, 0x20000, 0xFF), S_OK);

    fixture::TempDir dir;
    testfiles::Write(dir / "file.hex", text);
    BSTR name = SysAllocString(plat::WidenPath((dir / "file.hex").native()).c_str());
    loaded.result = reader->LoadFile(name);
    SysFreeString(name);
    IHexFileDiagnostics* diagnostics = nullptr;
    // Both fault interfaces are asked for on the same reader after LoadFile, since they describe
    // its last load. Each successful QueryInterface hands out a reference that is released once
    // the facts are copied.
    EXPECT_EQ(reader->QueryInterface(IID_IHexFileDiagnostics, reinterpret_cast<void**>(&diagnostics)), S_OK);
    if (diagnostics) {
        HRESULT code = S_OK;
        char text[256] = {};
        diagnostics->LastFault(&code, &loaded.faultLine, text, sizeof text);
        // The diagnostics must repeat the very code LoadFile returned, for good loads as well as
        // refused ones.
        EXPECT_EQ(code, loaded.result);
        loaded.faultText = text;
        diagnostics->Release();
    }
    IHexFileFaultFacts* facts = nullptr;
    EXPECT_EQ(reader->QueryInterface(IID_IHexFileFaultFacts, reinterpret_cast<void**>(&facts)), S_OK);
    if (facts) {
        EXPECT_EQ(facts->LastFaultFacts(&loaded.facts), S_OK);
        // Passing null is refused with an error code, which is checked on each load because it
        // costs nothing.
        EXPECT_EQ(facts->LastFaultFacts(nullptr), E_POINTER);
        facts->Release();
    }

    // The entries start with a recognisable filler, so a slot that GetSegments did not write
    // cannot be taken for a segment.
    loaded.segments.assign(room, SegmentDescriptor{0xAAAAAAAA, 0xAAAAAAAA, {0xAAAAAAAA, 0xAAAAAAAA}});
    // The count goes in as the room in the array and comes back as the number of runs in the
    // image. With room 4 and five runs it returns 5, while the array still has four entries.
    loaded.segmentCount = room;
    EXPECT_EQ(image->GetSegments(loaded.segments.data(), &loaded.segmentCount), S_OK);
    loaded.bytes.assign(0x20000, 0);
    // The whole range is read at once, so the byte for an address is found at index address -
    // base.
    EXPECT_EQ(image->ReadBytes(loaded.bytes.data(), base, 0x20000, 0), S_OK);
    return loaded;
}

}  // namespace

TEST(HexReaderTest, WellFormedFiles)
{
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        // Most rows are built by Record. The lower-case row is spelled out to control its letters
        // and line ends: its data record adds up to 03 + 01 + 02 + 0A = 0x10, so the checksum that
        // brings the sum to zero is 0xF0.
        std::string text;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;  // start, length
        std::map<std::uint32_t, std::uint8_t> bytes;
        // Rows that leave this out use the usual base. The type 02 row sets 0, because its address
        // is 0x1000 * 16 + 0x0010 = 0x00010010, far below 0x08000000 but inside the 128 KiB from
        // 0.
        std::uint32_t base = 0x08000000;
    } cases[] = {
        {"linear address, upper case",
         Record(0x04, 0, {0x08, 0x01}) + Record(0x00, 0x0000, {1, 2, 3}) + Record(0x01, 0, {}),
         {{0x08010000, 3}}, {{0x08010000, 1}, {0x08010002, 3}}},
        {"lower case and CRLF", ":020000040801F1\r\n:0300000001020AF0\r\n:00000001FF\r\n", {{0x08010000, 3}},
         {{0x08010001, 2}, {0x08010002, 0x0A}}},
        {"segment address (type 02), in the first megabyte",
         Record(0x02, 0, {0x10, 0x00}) + Record(0x00, 0x0010, {7, 7}) + Record(0x01, 0, {}),
         {{0x00010010, 2}}, {{0x00010010, 7}}, 0},
        {"start addresses (types 03 and 05) are skipped",
         Record(0x04, 0, {0x08, 0x00}) + Record(0x03, 0, {0, 0, 0, 0}) + Record(0x00, 0x0100, {9}) +
             Record(0x05, 0, {0x08, 0, 0, 0}) + Record(0x01, 0, {}),
         {{0x08000100, 1}}, {{0x08000100, 9}}},
        {"adjacent records make one segment, a gap makes two",
         Record(0x04, 0, {0x08, 0x00}) + Record(0x00, 0x0000, {1, 2}) + Record(0x00, 0x0002, {3}) +
             Record(0x00, 0x0010, {4}) + Record(0x01, 0, {}),
         {{0x08000000, 3}, {0x08000010, 1}}, {{0x08000002, 3}, {0x08000003, 0xFF}}},
        {"the same value twice is no conflict",
         Record(0x04, 0, {0x08, 0x00}) + Record(0x00, 0x0000, {1, 2}) + Record(0x00, 0x0001, {2, 3}) +
             Record(0x01, 0, {}),
         {{0x08000000, 3}}, {{0x08000001, 2}}},
        {"blank lines, and nothing read after the end record",
         "\n" + Record(0x04, 0, {0x08, 0x00}) + "\n" + Record(0x00, 0, {5}) + Record(0x01, 0, {}) + "garbage\n",
         {{0x08000000, 1}}, {{0x08000000, 5}}},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = Load(c.text, 8, c.base);
        ASSERT_EQ(loaded.result, S_OK);
        // This has to stop the test on a mismatch, because the loop below indexes loaded.segments
        // by the expected count.
        ASSERT_EQ(loaded.segmentCount, c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(loaded.segments[i].start, c.segments[i].first);
            EXPECT_EQ(loaded.segments[i].length, c.segments[i].second);
        }
        for (const auto& [address, value] : c.bytes) EXPECT_EQ(loaded.bytes[address - c.base], value) << address;
    }
}

TEST(HexReaderTest, MalformedFilesAreRefused)
{
    // Sets the upper half of the address to 0x0800, so a later data record with offset 0x0010
    // lands at 0x08000010.
    const std::string linear = Record(0x04, 0, {0x08, 0x00});
    const std::string end = Record(0x01, 0, {});
    // Each fault with the line it stands on (counting the linear-address record
    // as line 1) and the words the reader gives for it.
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        std::string text;
        HRESULT result;
        // Zero where no single line is to blame: a conflict names its two lines in the text, and a
        // missing end record stands on no line.
        std::uint32_t line;
        // Only a part of the reader's sentence, searched for inside the full text.
        const char* says;
    } cases[] = {
        {"bad checksum", linear + ":0100000001FF\n" + end, HEX_E_CHECKSUM, 2,
         "the checksum is 0xFF, the record needs 0xFE"},
        {"not a hex digit", linear + ":01000000G1FE\n" + end, HEX_E_MALFORMED, 2, "'G' is not a hex digit"},
        {"no colon", linear + "0100000001FE\n" + end, HEX_E_MALFORMED, 2, "does not start with ':'"},
        {"odd number of digits", linear + ":0100000001FE0\n" + end, HEX_E_MALFORMED, 2, "odd number of hex digits"},
        {"a record that runs past its line", linear + ":0400000001FE\n" + end, HEX_E_PAST_LINE, 2,
         "the count says 4 bytes of data, the line holds 1"},
        {"a record longer than its count", linear + ":0000000001FF\n" + end, HEX_E_MALFORMED, 2,
         "holds 1 bytes of data, its count says 0"},
        {"an unknown record type", linear + Record(0x06, 0, {1}) + end, HEX_E_MALFORMED, 2,
         "a record of type 0x06 is not Intel HEX"},
        {"data below the image", Record(0x04, 0, {0x07, 0xFF}) + Record(0x00, 0xFFFF, {1}) + end, HEX_E_OUTSIDE, 2,
         "address 0x07FFFFFF is outside 0x08000000..0x0801FFFF"},
        {"data running off the image's end", Record(0x04, 0, {0x08, 0x01}) + Record(0x00, 0xFFFF, {1, 2}) + end,
         HEX_E_OUTSIDE, 2, "address 0x08020000 is outside 0x08000000..0x0801FFFF"},
        {"one address, two values", linear + Record(0x00, 0, {1}) + Record(0x00, 0, {2}) + end, HEX_E_CONFLICT, 0,
         "bytes at 0x08000000 are given twice with different values (lines 2 and 3)"},
        {"a conflict inside a longer record",
         linear + Record(0x00, 0x10, {1, 2, 3, 4}) + Record(0x00, 0, {9}) + Record(0x00, 0x12, {3, 5}) + end,
         HEX_E_CONFLICT, 0, "bytes at 0x08000013 are given twice with different values (lines 2 and 4)"},
        {"no end record", linear + Record(0x00, 0, {1}), HEX_E_NO_END, 0, "no end-of-file record"},
        {"an end record with data", linear + Record(0x01, 0, {1}), HEX_E_MALFORMED, 2,
         "a record of type 0x01 carries 0 bytes, not 1"},
        {"an empty file", "", HEX_E_NO_END, 0, "no end-of-file record"},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = Load(c.text);
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_EQ(loaded.faultLine, c.line);
        EXPECT_NE(loaded.faultText.find(c.says), std::string::npos) << loaded.faultText;
        // The row without an end record holds a good data byte and still leaves no segment, so
        // data may reach the image only after the whole file has been accepted.
        EXPECT_EQ(loaded.segmentCount, 0u) << "nothing is written from a refused file";
        // The numbers say the same in English, and all of it in Chinese.
        EXPECT_EQ(loaded.facts.line, c.line);
        // The text field is left empty on purpose: the sentence can then come only from the code,
        // the line and the numeric facts, and it must match the reader's own wording exactly.
        const korvel::HexLoadFault fault{loaded.result, loaded.faultLine, "", loaded.facts};
        EXPECT_EQ(korvel::HexFaultText(fault, false), loaded.faultText);
        const std::string chinese = korvel::HexFaultText(fault, true);
        // The format's name is the one Latin phrase allowed and is removed first. Three lower-case
        // letters in a row then count as an English word, while a number such as 0xFE has just one
        // and passes.
        EXPECT_FALSE(
            std::regex_search(std::regex_replace(chinese, std::regex("Intel HEX"), ""), std::regex("[a-z]{3,}")))
            << "an English word in: " << chinese;
        EXPECT_NE(chinese, loaded.faultText);
    }
}

TEST(HexReaderTest, AFileReadsBackIntoTheBytesItWasWrittenFrom)
{
    // Four pieces, one crossing a 64 KiB boundary of the address, one long
    // enough that its lines straddle the pieces the file is read in.
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pieces = {
        {0x08000000, testfiles::Pattern(300, 1)},
        {0x08001000, testfiles::Pattern(0xE000, 4)},
        {0x0800FFF0, testfiles::Pattern(0x40, 2)},
        {0x0801F000, testfiles::Pattern(0x1000, 3)},
    };
    // The expected image starts as all 0xFF, the fill that Load gives the range, so the comparison
    // also proves that nothing was written between the pieces.
    std::vector<std::uint8_t> expected(0x20000, 0xFF);
    for (const auto& [address, bytes] : pieces) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + (address - 0x08000000));
    }
    const Loaded loaded = Load(testfiles::Hex(pieces));
    ASSERT_EQ(loaded.result, S_OK);
    EXPECT_EQ(loaded.bytes, expected);
    // The pieces are listed by rising address with gaps between them, so each becomes one segment
    // at the same index. The long one ends before 0x0800F000 and the next begins at 0x0800FFF0; if
    // two pieces touched, they would merge and the count would drop.
    ASSERT_EQ(loaded.segmentCount, pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(loaded.segments[i].start, pieces[i].first);
        EXPECT_EQ(loaded.segments[i].length, pieces[i].second.size());
    }
}

TEST(HexReaderTest, GetSegmentsWritesOnlyItsRoomButCountsEveryRun)
{
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pieces;
    // Two bytes every 0x20 leave a gap after each pair, which makes five separate runs.
    for (std::uint32_t i = 0; i < 5; ++i) pieces.push_back({0x08010000 + 0x20 * i, {1, 2}});
    const Loaded loaded = Load(testfiles::Hex(pieces), 4);
    ASSERT_EQ(loaded.result, S_OK);
    EXPECT_EQ(loaded.segmentCount, 5u);
    EXPECT_EQ(loaded.segments.size(), 4u);
    // The last slot that fits holds the fourth run, at 0x08010000 + 3 * 0x20 = 0x08010060.
    EXPECT_EQ(loaded.segments[3].start, 0x08010060u);
}

TEST(HexReaderTest, AMissingFileOrNoImage)
{
    ReaderAndImage pair;
    ASSERT_TRUE(pair.reader && pair.image);
    BSTR name = SysAllocString(L"/nonexistent/JTAG.hex");
    // The file does not exist either, but the missing image is reported first. Once an image is
    // attached, the same name gives HEX_E_CANNOT_OPEN.
    EXPECT_EQ(pair.reader->LoadFile(name), HEX_E_NO_IMAGE);
    EXPECT_EQ(pair.reader->AttachImage(nullptr), E_POINTER);
    ASSERT_EQ(pair.reader->AttachImage(pair.image), S_OK);
    pair.image->DefineRange(0x08000000, 0x20000, 0xFF);
    EXPECT_EQ(pair.reader->LoadFile(name), HEX_E_CANNOT_OPEN);
    SysFreeString(name);
}
