// The link and the loader commands against the simulated device, through
// the real Strell and the test Taphel, on the virtual clock.
#include <gtest/gtest.h>

#include <functional>

#include "binding/module_manager.h"
#include "device_bench.h"
#include "link/device_link.h"

using devsim::Mode;
using Calls = std::vector<sim::PortCall>;
using sim::PortCall;

namespace {

// The time-outs the port was given for each call of one kind, in order.
std::vector<std::uint32_t> Timeouts(const sim::Simulation& simulation, PortCall::Kind kind)
{
    // The list holds the reads of an answer and also the 1 ms look made before a request such as
    // Prepare, so a caller that wants only the answer's reads has to cut that one off.
    std::vector<std::uint32_t> timeouts;
    for (const auto& call : simulation.calls) {
        if (call.kind == kind) timeouts.push_back(call.timeout);
    }
    return timeouts;
}

}  // namespace

// No Connect is made here, so the vendor and product numbers seen by the simulation come from the
// link's constructor, and LoaderMode is 0 because no query has set it yet.
TEST(DeviceLinkTest, TheProgramsLinkAddressesTheLoaderDevice)
{
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.HasPort());
    EXPECT_EQ(bench.simulation.selectedVendor, 0x0483);
    EXPECT_EQ(bench.simulation.selectedProduct, 0x5757);
    EXPECT_EQ(link.LoaderMode(), 0);
}

// Each case gets a fresh bench and link, so one command's late answers, owed entries and faults
// cannot reach the next.
TEST(DeviceLinkTest, EveryCommandSendsItsExactFrame)
{
    // The block cases capture this array by reference. The empty block passes the same pointer
    // with a count of 0, which shows that the count decides what is sent: its frame has the count
    // field 00 00 and no data.
    const std::uint8_t four[] = {1, 2, 3, 4};
    // clang-format off
    const struct {
        const char* name;
        // A case may send more than one command. The program steps after the begin call
        // ProgramBegin first and ignore its result, since only the last request is compared.
        std::function<bool(CDeviceLink&)> command;
        // A frame is a 16-bit length, low byte first, then the code, the operands and a checksum.
        // The length counts the whole frame, and the checksum is the low byte of the sum of all
        // bytes before it. QueryInfo's 05 00 04 05 sums to 14, hence 0e; the bytes of Reset L sum
        // to 0x180, hence 80. Numbers such as 0x12345678 travel low byte first, as 78 56 34 12.
        const char* frame;
        // Two reads make one answer, first the two length bytes and then the rest, both with the
        // command's own limit: 200 ms for Ping, 3000 ms for ProgramFinish and 1000 ms for the
        // other commands listed with reads.
        std::vector<std::uint32_t> readTimeouts;  // each read of the answer
    } cases[] = {
        {"Ping", [](CDeviceLink& l) { return l.Ping(); }, "04 00 01 05", {200, 200}},
        {"Prepare", [](CDeviceLink& l) { return l.Prepare(); }, "04 00 02 06", {1000, 1000}},
        {"QueryInfo", [](CDeviceLink& l) { std::uint32_t n = 4; std::uint8_t d[4]; return l.QueryInfo(d, &n); },
         "05 00 04 05 0e", {1000, 1000}},
        {"CheckLoaderMode", [](CDeviceLink& l) { return l.CheckLoaderMode(); }, "05 00 04 05 0e", {1000, 1000}},
        {"Reset L", [](CDeviceLink& l) { return l.Reset('L'); }, "09 00 05 52 53 54 2d 4c 80", {}},
        {"Reset F", [](CDeviceLink& l) { return l.Reset('F'); }, "09 00 05 52 53 54 2d 46 7a", {}},
        {"ProgramBegin", [](CDeviceLink& l) { return l.ProgramBegin(); }, "05 00 c0 01 c6", {1000, 1000}},
        {"ProgramFinish", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramFinish(); }, "05 00 c0 02 c7",
         {3000, 3000}},
        {"ProgramSetAddress", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramSetAddress(0x08010000); },
         "09 00 c0 03 00 00 01 08 d5", {1000, 1000}},
        {"ProgramSetLength", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramSetLength(0x12345678); },
         "09 00 c0 04 78 56 34 12 e1", {1000, 1000}},
        {"ProgramSetParam kind 1", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramSetParam(1, 1); },
         "09 00 c0 05 01 00 00 00 cf", {1000, 1000}},
        {"ProgramSetParam kind 2", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramSetParam(0xFFFFFFFF, 2); },
         "09 00 c0 06 ff ff ff ff cb", {1000, 1000}},
        {"ProgramSetParam kind 4", [](CDeviceLink& l) { l.ProgramBegin(); return l.ProgramSetParam(0x01020304, 4); },
         "09 00 c0 07 04 03 02 01 da", {1000, 1000}},
        {"WriteBlock of four bytes", [&](CDeviceLink& l) { return l.WriteBlock(0x08010000, four, 4); },
         "0e 00 c1 00 00 01 08 04 00 01 02 03 04 e6", {1000, 1000}},
        {"WriteBlock of no bytes", [&](CDeviceLink& l) { return l.WriteBlock(0x08000000, four, 0); },
         "0a 00 c1 00 00 00 08 00 00 d3", {1000, 1000}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBench bench(InLoader());
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        // Connect has already pinged the device. Forgetting that keeps the ping's write and its
        // two 200 ms reads out of what is examined below.
        bench.Forget();

        EXPECT_TRUE(c.command(link));
        // This has to stop the test rather than only note a failure, because back() on an empty
        // list is undefined.
        ASSERT_FALSE(bench.Requests().empty());
        EXPECT_EQ(bench.Requests().back(), c.frame);
        // Every write gets 1000 ms; only the command under test is looked at.
        for (const auto timeout : Timeouts(bench.simulation, PortCall::Write)) EXPECT_EQ(timeout, 1000u);
        auto reads = Timeouts(bench.simulation, PortCall::Read);
        // Only as many reads as the case expects are kept, counted from the end. ProgramFinish
        // leaves the reads of its begin and the 1 ms looks before its own two, and only 3000, 3000
        // remain. The min keeps the range valid when fewer reads were made than expected, so the
        // comparison fails instead of the erase running off the front.
        reads.erase(reads.begin(), reads.end() - std::min(reads.size(), c.readTimeouts.size()));
        EXPECT_EQ(reads, c.readTimeouts);
        EXPECT_TRUE(bench.pauses.empty());
    }
}

// Ping makes neither the look nor the purge, so an answer that is already waiting stays there for
// it to read. The other commands clear the input first, and the exact order of port calls is fixed
// here.
TEST(DeviceLinkTest, PingWritesStraightToThePortAndOthersPurgeFirst)
{
    DeviceBench bench(InLoader());
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    // Each entry is the kind, the length, the time-out and the result. Connect is Open followed by
    // a ping, whose 4-byte answer is read as 2 length bytes and then the 4 - 2 = 2 that remain.
    EXPECT_EQ(bench.simulation.calls, (Calls{{PortCall::Open, 0, 0, 0},
                                             {PortCall::Write, 4, 1000, 0},
                                             {PortCall::Read, 2, 200, 2},
                                             {PortCall::Read, 2, 200, 2}}));
    bench.Forget();
    ASSERT_TRUE(link.Prepare());
    // A moment's look for answers nobody asked for comes before the purge.
    EXPECT_EQ(bench.simulation.calls, (Calls{{PortCall::Read, 2, 1, static_cast<std::int32_t>(0x800705B4)},
                                             {PortCall::Purge, 0, 0, 0},
                                             {PortCall::Write, 4, 1000, 0},
                                             {PortCall::Read, 2, 1000, 2},
                                             {PortCall::Read, 2, 1000, 2}}));
    bench.Forget();
    link.Disconnect();
    // The purge has to come before the close, while the port is still open, so that bytes which
    // arrived late are not left for the next connection.
    EXPECT_EQ(bench.simulation.calls, (Calls{{PortCall::Purge, 0, 0, 0}, {PortCall::Close, 0, 0, 0}}));
}

// The length field alone decides how much is read and where the payload ends. The checksum is read
// along with the rest but not compared, and a payload too large for the caller is cut short
// without making the exchange fail.
TEST(DeviceLinkTest, AnswersAreTakenAsTheyCome)
{
    // The answer's length field counts itself, so the second read asks for the length minus 2, and
    // the payload is that minus the status and the checksum. Length 0x0A gives a read of 8 and 6
    // payload bytes, of which a capacity of 3 takes 3. A length of 5000 is held to 4096, which
    // gives a read of 4094 and 4092 payload bytes. Lengths 0 and 1 leave nothing sensible to ask
    // for, so no second read is made.
    struct Case {
        const char* name;
        std::function<void(devsim::Faults&)> fault;  // applied to Prepare's answer (code 0x02)
        // This limits the payload bytes copied to the caller, not the bytes read from the port:
        // with 100 here the second read is still 4094 long.
        std::uint32_t capacity;
        ExchangeResult result;
        std::uint32_t copied;  // 99: payloadLength left alone
        // These are the lengths asked for, not the bytes received. Silence still shows the 2 of
        // the first read, and a frame that breaks off after its status shows the full 6 it
        // announced.
        std::vector<std::uint32_t> readLengths;
    };
    // A device acknowledges a command by answering with the command's own code as the status.
    constexpr ExchangeResult kAck = FromStatus(0x02);  // Prepare acknowledged
    // clang-format off
    const Case cases[] = {
        {"length 3: status only", [](auto& f) { f.scriptedAnswer[0x02] = {0x03, 0x00, 0x02}; }, 64, kAck, 99, {2, 1}},
        {"length 4: status and checksum", [](auto& f) { f.scriptedAnswer[0x02] = {0x04, 0x00, 0x02, 0x06}; }, 64, kAck,
         99, {2, 2}},
        {"wrong checksum taken as right", [](auto& f) { f.badChecksum[0x02] = true; }, 64, kAck, 99, {2, 2}},
        {"payload beyond the capacity",
         [](auto& f) { f.scriptedAnswer[0x02] = {0x0A, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 0x00}; }, 3, kAck, 3, {2, 8}},
        {"length field above 4096", [](auto& f) { f.answerLength[0x02] = 5000; }, 8192, kAck, 4092, {2, 4094}},
        {"length field above 4096, small buffer", [](auto& f) { f.answerLength[0x02] = 5000; }, 100, kAck, 100,
         {2, 4094}},
        {"length field 0", [](auto& f) { f.answerLength[0x02] = 0; }, 64, ExchangeResult::BadAnswer, 99, {2}},
        {"length field 1", [](auto& f) { f.answerLength[0x02] = 1; }, 64, ExchangeResult::BadAnswer, 99, {2}},
        {"length field 2", [](auto& f) { f.answerLength[0x02] = 2; }, 64, ExchangeResult::BadAnswer, 99, {2, 0}},
        {"silence", [](auto& f) { f.scriptedAnswer[0x02] = {}; }, 64, ExchangeResult::ReadFailed, 99, {2}},
        {"length without the rest", [](auto& f) { f.scriptedAnswer[0x02] = {0x08, 0x00, 0x02}; }, 64,
         ExchangeResult::ReadFailed, 99, {2, 6}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBench bench(InLoader());
        // Faults are keyed by the request's code. These touch only 0x02, so they can be set before
        // Connect, whose ping has code 0x01.
        c.fault(bench.device.faults());
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        bench.Forget();

        // The buffer is larger than the largest copy, 4092 bytes, so the byte just past the copied
        // part can be looked at in each case. The fill value shows whether it was written.
        std::vector<std::uint8_t> buffer(8192, 0xAA);
        // No case copies 99 bytes, so finding this value afterwards means that the count was not
        // written at all, which differs from a count of 0.
        std::uint32_t copied = 99;
        std::uint8_t request[] = {0x04, 0x00, 0x02, 0x06};
        // SendFrame is called directly because Prepare would reduce the outcome to true or false
        // and hide the payload count.
        EXPECT_EQ(link.SendFrame(request, buffer.data(), c.capacity, &copied, 1000), c.result);
        EXPECT_EQ(copied, c.copied);
        if (c.copied != 99) {
            EXPECT_EQ(buffer[c.copied], 0xAA) << "nothing beyond what was copied";
        }
        std::vector<std::uint32_t> reads;
        for (const auto& call : bench.simulation.calls) {
            if (call.kind == PortCall::Read && call.timeout != 1) reads.push_back(call.length);  // not the look
        }
        EXPECT_EQ(reads, c.readLengths);
    }
}

// Status 1 is Ping's own code and so its acknowledgement. To another command it is a failure,
// handed back as an ordinary status after a pause of 100 ms.
TEST(DeviceLinkTest, StatusOneIsReturnedAfterAPauseThatPingDoesNotMake)
{
    DeviceBench bench(InLoader());
    bench.device.faults().statusOne[0x02] = true;
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(bench.pauses.empty()) << "Ping's own acknowledgement is status 1, with no pause";
    std::uint8_t request[] = {0x04, 0x00, 0x02, 0x06};
    EXPECT_EQ(link.SendFrame(request, nullptr, 0, nullptr, 1000), FromStatus(1));
    EXPECT_EQ(bench.pauses, (std::vector<std::uint32_t>{100}));
    EXPECT_FALSE(link.Prepare());
    // The list of pauses was not cleared in between, so the second entry is the one Prepare added.
    EXPECT_EQ(bench.pauses, (std::vector<std::uint32_t>{100, 100}));
}

TEST(DeviceLinkTest, NoAnswerAskedOrAWriteThatIsNotExactlyZero)
{
    DeviceBench bench(InLoader());
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    bench.Forget();
    std::uint8_t request[] = {0x04, 0x00, 0x02, 0x06};
    // A time-out of 0 means that no answer is wanted. The frame is written, but nothing is read,
    // not even the 1 ms look, and the result is the same NotAnswered that a failed write gives.
    EXPECT_EQ(link.SendFrame(request, nullptr, 0, nullptr, 0), ExchangeResult::NotAnswered);
    EXPECT_EQ(bench.Requests(), (std::vector<std::string>{"04 00 02 06"})) << "it was sent all the same";
    EXPECT_TRUE(Timeouts(bench.simulation, PortCall::Read).empty());

    // A transport that reports a byte count: every command fails, only Ping goes on.
    plat::Pause(5);     // the answer nobody read arrives
    link.Disconnect();  // and is dropped
    // The tests of the write result differ: the other commands accept exactly 0, while Ping
    // rejects only negative values. So 4 lets Connect succeed but stops SendFrame and Prepare, and
    // the -1 set further down stops Ping as well.
    bench.simulation.writeResult = 4;
    EXPECT_TRUE(link.Connect());
    bench.Forget();
    EXPECT_EQ(link.SendFrame(request, nullptr, 0, nullptr, 1000), ExchangeResult::NotAnswered);
    EXPECT_EQ(Timeouts(bench.simulation, PortCall::Read), std::vector<std::uint32_t>{1}) << "only the look before it";
    EXPECT_FALSE(link.Prepare());
    bench.simulation.writeResult = -1;
    EXPECT_FALSE(link.Ping());
}

// Connect passes on its ping's failure, so both ways of failing can be seen through Connect alone.
TEST(DeviceLinkTest, PingFailsOnAWrongStatusOrALateAnswer)
{
    {
        DeviceBench bench(InLoader());
        // The scripted frame is well formed and carries Prepare's code. Ping must therefore
        // compare the status and not accept just any answer.
        bench.device.faults().scriptedAnswer[0x01] = {0x04, 0x00, 0x02, 0x06};
        CDeviceLink link(theModuleManager.m_pComManager);
        EXPECT_FALSE(link.Connect());
    }
    {
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0x01] = 250;
        CDeviceLink link(theModuleManager.m_pComManager);
        const auto before = bench.simulation.now;
        EXPECT_FALSE(link.Connect());
        // The clock is virtual, so the elapsed time can be compared exactly. The answer is due at
        // 250 ms, after the single 200 ms wait for the length bytes has run out.
        EXPECT_EQ(bench.simulation.now - before, 200u) << "the read waits its 200 ms and no more";
    }
}

// A null manager gives a link without a port. Its methods must still be callable in that state,
// and none of them may touch the simulated transport or pause.
TEST(DeviceLinkTest, ALinkWithoutAPortFailsEverythingButReset)
{
    DeviceBench bench(InLoader());
    CDeviceLink link(nullptr);
    EXPECT_FALSE(link.HasPort());
    // The buffer holds a valid Prepare frame, so the missing port is the only reason left for
    // SendFrame to fail.
    std::uint8_t buffer[16] = {0x04, 0x00, 0x02, 0x06};
    std::uint32_t n = 4;
    EXPECT_EQ(link.SendFrame(buffer, buffer, sizeof buffer, &n, 1000), ExchangeResult::NoPort);
    EXPECT_EQ(link.ReadAnswer(1000, buffer, sizeof buffer, &n), ExchangeResult::NoPort);
    EXPECT_FALSE(link.Connect());
    link.Disconnect();
    EXPECT_FALSE(link.Ping());
    EXPECT_FALSE(link.Prepare());
    EXPECT_FALSE(link.QueryInfo(buffer, &n));
    EXPECT_FALSE(link.CheckLoaderMode());
    EXPECT_FALSE(link.ProgramBegin());
    EXPECT_FALSE(link.ProgramFinish());
    EXPECT_FALSE(link.ProgramSetAddress(1));
    EXPECT_FALSE(link.ProgramSetLength(1));
    EXPECT_FALSE(link.ProgramSetParam(1, 1));
    EXPECT_FALSE(link.WriteBlock(0x08000000, buffer, 4));
    // Reset reports true whether or not there is a port, so its result does not tell that a reset
    // was sent.
    EXPECT_TRUE(link.Reset('L'));
    EXPECT_TRUE(link.Reset('F'));
    EXPECT_TRUE(bench.simulation.calls.empty());
    EXPECT_TRUE(bench.pauses.empty());
}

TEST(DeviceLinkTest, ResultsKeepTheirNumbersAndSayWhatHappened)
{
    // The numbers are the ones traces and older logs show.
    const struct {
        ExchangeResult result;
        std::int32_t value;
        const char* text;
    } cases[] = {
        {ExchangeResult::NoPort, -1, "no transport: the link has no port"},
        {ExchangeResult::NotAnswered, 0x80FF, "the request could not be sent"},
        {ExchangeResult::BadAnswer, 0x80F0, "an answer too short to hold a status"},
        {ExchangeResult::ReadFailed, 258, "no answer in time"},
        {ExchangeResult::Unproven, 0x80F1, "its acknowledgement could not be told from an earlier request's late one"},
        {ExchangeResult::ExtraAnswer, 0x80F2, "the device answered more often than it was asked"},
        {FromStatus(0xC1), 0xC1, "status 0xC1"},
        {FromStatus(0), 0, "status 0x00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::int32_t>(c.result), c.value);
        EXPECT_EQ(ExchangeText(c.result), c.text);
        // Statuses take up 0 to 0xFF, and the link's own results lie outside that range, at -1 or
        // above 0xFF. One number can therefore carry either kind without confusion.
        EXPECT_EQ(IsStatus(c.result), c.value >= 0 && c.value <= 0xFF);
    }
    EXPECT_TRUE(Acknowledges(FromStatus(0xC1), 0xC1));
    // 258 is 0x102, whose low byte equals Prepare's code. A comparison that cut the result down to
    // a byte would take a time-out for an acknowledgement.
    EXPECT_FALSE(Acknowledges(ExchangeResult::ReadFailed, 0x02));  // 258 is no status byte, whatever its low byte

    // The last command's exchange is kept for the line that says why it failed.
    DeviceBench bench(InLoader());
    // An empty scripted answer makes the device stay silent to Prepare, while Connect's ping is
    // still answered.
    bench.device.faults().scriptedAnswer[0x02] = {};
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    EXPECT_FALSE(link.Prepare());
    EXPECT_EQ(link.LastExchange(), ExchangeResult::ReadFailed);
}

// The payload is a 16-bit count n, low byte first, and four data bytes, whatever n says. A frame
// of 0x0A bytes has 10 - 4 = 6 of them; lengths 9 and 0x0B give 5 and 7 and are refused. At most
// four bytes are copied, so n = 8 yields 4.
TEST(DeviceLinkTest, QueryInfoTakesExactlySixPayloadBytes)
{
    const std::uint8_t untouched = 0xAA;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer;
        bool destGiven;
        bool result;
        // On success this is the number of bytes that count, even when no destination was given.
        // On failure the caller's 4 stays as it was, so the count alone does not show success.
        std::uint32_t count;  // after the call; capacity 4 before
        std::vector<std::uint8_t> dest;
    };
    // clang-format off
    const Case cases[] = {
        {"n = 4", Bytes("0a 00 04 04 00 00 00 00 10 22"), true, true, 4, {0x00, 0x00, 0x00, 0x10}},
        {"n = 2 copies two bytes", Bytes("0a 00 04 02 00 34 12 00 10 00"), true, true, 2,
         {0x34, 0x12, untouched, untouched}},
        {"n = 8 copies four", Bytes("0a 00 04 08 00 01 02 03 04 00"), true, true, 4, {1, 2, 3, 4}},
        {"no dest still counts", Bytes("0a 00 04 02 00 01 02 03 04 00"), false, true, 2, {}},
        {"five payload bytes", Bytes("09 00 04 04 00 01 02 03 00"), true, false, 4,
         {untouched, untouched, untouched, untouched}},
        {"seven payload bytes", Bytes("0b 00 04 04 00 01 02 03 04 05 00"), true, false, 4,
         {untouched, untouched, untouched, untouched}},
        {"another status", Bytes("0a 00 05 04 00 01 02 03 04 00"), true, false, 4,
         {untouched, untouched, untouched, untouched}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBench bench(InLoader());
        bench.device.faults().scriptedAnswer[0x04] = c.answer;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        // Dest starts out filled with the marker, so bytes beyond n, and the whole array after a
        // refused answer, can be shown to be untouched.
        std::vector<std::uint8_t> dest(4, untouched);
        std::uint32_t count = 4;
        EXPECT_EQ(link.QueryInfo(c.destGiven ? dest.data() : nullptr, &count), c.result);
        EXPECT_EQ(count, c.count);
        if (c.destGiven) {
            EXPECT_EQ(dest, c.dest);
        }
    }

    DeviceBench bench(InLoader());
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    bench.Forget();
    std::uint8_t dest[4];
    EXPECT_FALSE(link.QueryInfo(dest, nullptr));
    EXPECT_FALSE(link.ProgramSetParam(7, 3));
    // Both calls are refused on their arguments alone, before the look and the purge, so the port
    // sees nothing. The parameter kinds that are sent are 1, 2 and 4.
    EXPECT_TRUE(bench.simulation.calls.empty()) << "nothing is sent for a missing count or kind 3";
}

// The four data bytes form a number, low byte first, and the mode is 1 only when its top four bits
// equal 1. 0x1FFFFFFF shifted right by 28 gives 1 and 0x20000000 gives 2, so the cases sit on both
// edges of the range.
TEST(DeviceLinkTest, CheckLoaderModeReadsTheTopFourBits)
{
    // clang-format off
    const struct {
        const char* answer;  // QueryInfo's answer, or "" for silence
        int mode;
    } cases[] = {
        {"0a 00 04 04 00 00 00 00 10 00", 1},  // 0x10000000
        {"0a 00 04 04 00 ff ff ff 1f 00", 1},  // 0x1FFFFFFF
        {"0a 00 04 04 00 00 00 00 20 00", 0},  // 0x20000000
        {"0a 00 04 04 00 ff ff ff 0f 00", 0},  // 0x0FFFFFFF
        {"0a 00 04 04 00 00 00 01 08 00", 0},  // 0x08010000
        {"0a 00 04 02 00 00 00 00 10 00", 0},  // only two bytes count: 0x0000
        {"", 0},                                // no answer
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        DeviceBench bench(InLoader());
        bench.device.faults().scriptedAnswer[0x04] = Bytes(c.answer);
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_EQ(link.CheckLoaderMode(), c.mode != 0);
        // LoaderMode repeats what the last check found without asking the device again, so it has
        // to agree with the returned value.
        EXPECT_EQ(link.LoaderMode(), c.mode);
    }
}

// The length field has 16 bits, and a block frame adds 10 bytes to its data: 2 for the length, 1
// code, 4 address, 2 count and 1 checksum. 65526 + 10 = 65536 would wrap to 0, while 65525 + 10 =
// 65535 just fits.
TEST(DeviceLinkTest, ABlockTooLargeForTheFrameIsRefusedBeforeSending)
{
    DeviceBench bench(InLoader());
    CDeviceLink link(theModuleManager.m_pComManager);
    ASSERT_TRUE(link.Connect());
    bench.Forget();
    std::vector<std::uint8_t> data(65526, 0x5A);
    EXPECT_FALSE(link.WriteBlock(0x08000000, data.data(), 65526));
    EXPECT_TRUE(bench.simulation.calls.empty());
    // The largest block that fits goes out whole.
    EXPECT_TRUE(link.WriteBlock(0x08000000, data.data(), 65525));
    ASSERT_EQ(bench.Requests().size(), 1u);
    EXPECT_EQ(bench.device.wire().front().bytes.size(), 65535u);
}

TEST(DeviceLinkTest, NoAnswerIsTakenForALaterRequest)
{
    {
        // Every program answer 1.1 s late and the end refused: the finish must
        // read the refusal, not a stale acknowledgement of an earlier command.
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0xC0] = 1100;
        bench.device.faults().finishFault = devsim::BlockFault::Refuse;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.ProgramBegin());
        EXPECT_FALSE(link.ProgramSetAddress(0x08000000));
        EXPECT_FALSE(link.ProgramSetLength(0));
        EXPECT_FALSE(link.ProgramFinish()) << "a stale acknowledgement taken for the finish";
        EXPECT_EQ(link.LastExchange(), FromStatus(0xEE));
    }
    {
        // The same without the refusal: the begin's late answer is counted
        // off, the finish's own comes within its 3 s.
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0xC0] = 1100;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.ProgramBegin());
        EXPECT_EQ(link.OwedAnswers(), 1u);
        EXPECT_TRUE(link.ProgramFinish());
        EXPECT_EQ(link.OwedAnswers(), 0u);
        EXPECT_TRUE(link.Confirm());
    }
    {
        // Pings 250 ms late: any ping's answer shows the device is there, and
        // one ping answer stays owed, so it is never the query's.
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0x01] = 250;
        CDeviceLink link(theModuleManager.m_pComManager);
        EXPECT_FALSE(link.Connect());
        plat::Pause(200);
        EXPECT_TRUE(link.Connect()) << "the first ping's answer came during the second";
        EXPECT_EQ(link.OwedAnswers(), 1u) << "the second ping's answer is still owed";
        EXPECT_TRUE(link.CheckLoaderMode()) << "the late ping answer is counted off, the query's is its own";
        EXPECT_EQ(link.OwedAnswers(), 0u);
        EXPECT_TRUE(link.Prepare());
    }
    {
        // Another command's acknowledgement with nothing of that command owed
        // is this request's answer, a failure: one answer per request.
        DeviceBench bench(InLoader());
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        bench.device.faults().scriptedAnswer[0x02] = {0x04, 0x00, 0xC1, 0xC5};
        EXPECT_FALSE(link.Prepare());
        EXPECT_EQ(link.LastExchange(), FromStatus(0xC1));
        EXPECT_EQ(bench.pauses, std::vector<std::uint32_t>{});
    }
}

TEST(DeviceLinkTest, StatusOneIsTheAnswerWhenNoPingIsOwed)
{
    {
        // Status 1 to Prepare is its failure, after the 100 ms pause and no more.
        DeviceBench bench(InLoader());
        bench.device.faults().statusOne[0x02] = true;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        const auto before = bench.simulation.now;
        EXPECT_FALSE(link.Prepare());
        EXPECT_EQ(link.LastExchange(), FromStatus(1));
        EXPECT_EQ(bench.pauses, std::vector<std::uint32_t>{100});
        EXPECT_LE(bench.simulation.now - before, 100u + 5u) << "the answer's latency, the look, the pause";
        // The next request waits for nothing left over.
        const auto next = bench.simulation.now;
        EXPECT_TRUE(link.CheckLoaderMode());
        EXPECT_LE(bench.simulation.now - next, 5u);
    }
    {
        // Status 1 and then Prepare's own code: one answer per request, the second is one too many.
        DeviceBench bench(InLoader());
        bench.device.faults().scriptedAnswer[0x02] = {0x04, 0x00, 0x01, 0x05, 0x04, 0x00, 0x02, 0x06};
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.Prepare());
        EXPECT_EQ(link.LastExchange(), FromStatus(1));
        const std::size_t sent = bench.Requests().size();
        EXPECT_FALSE(link.CheckLoaderMode());
        EXPECT_EQ(link.LastExchange(), ExchangeResult::ExtraAnswer);
        EXPECT_EQ(bench.Requests().size(), sent) << "nothing is sent on a shifted stream";
        EXPECT_FALSE(link.Confirm());
        link.Disconnect();
        ASSERT_TRUE(link.Connect()) << "a new connection starts afresh";
        EXPECT_TRUE(link.CheckLoaderMode());
    }
    {
        // A skipped late answer followed by silence is no answer in time, not that answer's status.
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0x04] = 1100;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.CheckLoaderMode());
        bench.device.faults().scriptedAnswer[0x02] = {};
        EXPECT_FALSE(link.Prepare());
        EXPECT_EQ(link.LastExchange(), ExchangeResult::ReadFailed);
    }
}

// An owed entry ends in one of three ways: its answer comes, the link disconnects, or the bound on
// late answers passes. Without the last two, a lost answer would make a later command discard its
// own.
TEST(DeviceLinkTest, TheLedgerForgetsWithTheConnectionAndInTime)
{
    {
        // Disconnect forgets what was owed: a new connection waits for nothing.
        DeviceBench bench(InLoader());
        bench.device.faults().lateAnswer[0x04] = 1100;
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.CheckLoaderMode());
        EXPECT_EQ(link.OwedAnswers(), 1u);
        plat::Pause(200);   // the late answer arrives
        link.Disconnect();  // and is purged
        EXPECT_EQ(link.OwedAnswers(), 0u);
        plat::Pause(600000);
        const auto before = bench.simulation.now;
        bench.device.faults().lateAnswer.clear();
        ASSERT_TRUE(link.Connect());
        EXPECT_TRUE(link.CheckLoaderMode());
        // Had the owed entry or a waiting period outlived the Disconnect, the connect and the
        // query together would take longer than this.
        EXPECT_LE(bench.simulation.now - before, 10u) << "no quiet time carried over";
    }
    {
        // An answer owed longer than the bound is not expected any more.
        DeviceBench bench(InLoader());
        // The answer is due 5000 ms after the bound. The failed Prepare uses about 1000 ms and the
        // pause the bound plus 1, so it is still on its way when the second Prepare is sent, and
        // only the age of the entry can settle the matter.
        bench.device.faults().lateAnswer[0x02] = kLateAnswerBoundMs + 5000;
        bench.device.faults().outOfOrder = true;  // the next answer overtakes it
        CDeviceLink link(theModuleManager.m_pComManager);
        ASSERT_TRUE(link.Connect());
        EXPECT_FALSE(link.Prepare());
        plat::Pause(kLateAnswerBoundMs + 1);
        bench.device.faults().lateAnswer.clear();
        // Time alone does not change the count: the old entry is still listed after the bound has
        // passed, and it is dropped only when the next request is made.
        EXPECT_EQ(link.OwedAnswers(), 1u);
        EXPECT_TRUE(link.Prepare()) << "the old entry has lapsed; this answer is the request's own";
    }
}
