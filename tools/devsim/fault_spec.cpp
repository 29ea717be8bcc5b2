/*
 * Turns one fault written as text into a change of the Options a device model is made from.
 * ApplyFault splits the text at '=', picks a branch by the name and has Number or CodeAndValue
 * parse and range-check the value. It works on the caller's Options in place, so repeated calls
 * add up, and a call that returns false may already have written a field. FaultHelp lists the
 * names by hand, so a new branch needs a new line there.
 */
#include "fault_spec.h"

#include <cstdlib>

namespace devsim {

namespace {

// Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is ten and "010" is octal, 8.
// `value` is written even when the result is false, except for empty text.
bool Number(const std::string& text, unsigned long max, unsigned long& value)
{
    // For empty text strtoul converts nothing and leaves `end` on the terminator, so without this
    // check a missing value would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    // The whole text must be used up, so "300ms" is refused. strtoul accepts a minus sign and
    // wraps the result: with a 64-bit unsigned long, "-18446744073709551615" would come out as 1.
    return *end == '\0' && value <= max && text[0] != '-';
}

// "CODE:VALUE", the code as a byte (0x02 or 2).
bool CodeAndValue(const std::string& text, std::uint8_t& code, unsigned long max, unsigned long& value)
{
    // "0x02:300" gives code 2 and value 300. The split is at the first colon, so in "2:3:4" the
    // value is "3:4", which Number refuses. `code` is already set when the value turns out to be
    // bad.
    const auto colon = text.find(':');
    unsigned long c = 0;
    if (colon == std::string::npos || !Number(text.substr(0, colon), 0xFF, c)) return false;
    code = static_cast<std::uint8_t>(c);
    return Number(text.substr(colon + 1), max, value);
}

}  // namespace

// The adjacent literals form one static string, so the caller has nothing to free.
const char* FaultHelp()
{
    return "  silent-pings=N          the first N pings get no answer\n"
           "  never-loader            a reset into the loader comes back in the firmware\n"
           "  restart-ms=N            a restart takes N ms (default 300)\n"
           "  block-silent=K          block K (counted from 1) gets no answer\n"
           "  block-refuse=K          block K is refused\n"
           "  finish-silent           the end of programming gets no answer\n"
           "  finish-refuse           the end of programming is refused\n"
           "  late=CODE:MS            answers to command CODE come MS ms late\n"
           "  status-one=CODE         command CODE is answered with status 1\n"
           "  length=CODE:N           answers to command CODE carry the length field N\n"
           "  bad-checksum=CODE       answers to command CODE have a wrong checksum\n"
           "  disconnect-at-block=K   the device is pulled out when block K arrives\n"
           "  refuse-open             the device cannot be claimed (as when another program holds it)\n"
           "  erase-ms=N              the flash erase: ProgramBegin is answered N ms after it came,\n"
           "                          the requests behind it in turn after that\n"
           "  out-of-order            answers go out as they are ready, overtaking slower ones\n"
           "  twice=CODE              answers to command CODE are sent twice, back to back\n"
           "  chatter=CODE:N          answers to command CODE are sent N more times, 5 ms apart\n"
           "  echo=CODE:STATUS        command CODE is answered with status STATUS (another command's code)\n"
           "  copy=CODE:MS            answers to command CODE are sent again MS ms later\n"
           "  copy-of=CODE:N          the answer to the Nth request CODE is sent twice\n"
           "  lost-with-copy=CODE:N   the Nth request CODE is lost, the previous answer sent again in its place\n"
           "  stall=CODE:N            instead of answering the Nth request CODE, the bulk IN pipe halts\n"
           "  program-silent=SUB      Program's sub-operation SUB (0x01 begin, 0x03 address, 0x04 length,\n"
           "                          0x05..0x07 the parameters) is carried out but never answered\n"
           "  loader-serial=derived   the loader shows the firmware's serial number with an L after it\n"
           "  loader-serial=TEXT      the loader shows TEXT on every board (LOADER0, say)\n"
           "  no-serial-in=MODE       no serial number in MODE (firmware or loader)\n"
           "  serial-per-power-up     a new serial number at each power-up (0001-1, 0001-2, ...)\n"
           "  CODE is a command byte: 0x01 ping, 0x02 prepare, 0x04 query, 0xc0 program, 0xc1 block\n";
}

bool ApplyFault(const std::string& spec, Options& options, std::string& error)
{
    // "late=0x02:300" splits into "late" and "0x02:300". With no '=', find gives npos and substr
    // takes the whole text as the name. A second '=' stays in the value, so a loader serial may
    // contain one.
    const auto equals = spec.find('=');
    const std::string name = spec.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : spec.substr(equals + 1);
    const bool hasValue = equals != std::string::npos;
    Faults& f = options.faults;
    unsigned long n = 0;
    std::uint8_t code = 0;
    bool ok = true;

    // Faults that take no value insist that there is no '=': "never-loader=1" matches no branch
    // and is reported as unknown.
    if (name == "never-loader" && !hasValue) {
        f.neverEnterLoader = true;
    } else if (name == "finish-silent" && !hasValue) {
        f.finishFault = BlockFault::Silent;
    } else if (name == "finish-refuse" && !hasValue) {
        f.finishFault = BlockFault::Refuse;
    } else if (name == "refuse-open" && !hasValue) {
        f.refuseOpen = true;
    } else if (name == "silent-pings") {
        ok = Number(value, 1000000, n);
        f.silentPings = static_cast<unsigned>(n);
    } else if (name == "restart-ms") {
        ok = Number(value, 600000, n);
        options.restartMs = n;
    } else if (name == "block-silent" || name == "block-refuse") {
        // Blocks count from 1, so 0 is refused, and the maximum is the largest number the 32-bit
        // field can hold. Both names share one number and one kind, so the later of the two
        // replaces the earlier.
        ok = Number(value, 0xFFFFFFFF, n) && n > 0;
        f.blockNumber = static_cast<std::uint32_t>(n);
        f.blockFault = name == "block-silent" ? BlockFault::Silent : BlockFault::Refuse;
    } else if (name == "disconnect-at-block") {
        ok = Number(value, 0xFFFFFFFF, n) && n > 0;
        f.disconnectAtBlock = static_cast<std::uint32_t>(n);
    } else if (name == "late") {
        ok = CodeAndValue(value, code, 600000, n);
        f.lateAnswer[code] = n;
    } else if (name == "length") {
        ok = CodeAndValue(value, code, 0xFFFF, n);
        f.answerLength[code] = static_cast<std::uint16_t>(n);
    } else if (name == "erase-ms") {
        ok = Number(value, 600000, n);
        f.eraseMs = n;
    } else if (name == "out-of-order" && !hasValue) {
        f.outOfOrder = true;
    } else if (name == "twice") {
        ok = Number(value, 0xFF, n);
        f.repeat[static_cast<std::uint8_t>(n)] = {1, 0};  // in the same packet as the answer
    } else if (name == "chatter") {
        ok = CodeAndValue(value, code, 1000, n);
        // The pair is the number of extra copies and the gap in ms: "chatter=0x01:3" stores {3,
        // 5}. The names twice, chatter and copy write the same entry, so for one code the last
        // given wins.
        f.repeat[code] = {static_cast<unsigned>(n), 5};
    } else if (name == "copy") {
        ok = CodeAndValue(value, code, 600000, n);
        f.repeat[code] = {1, n};
    } else if (name == "copy-of") {
        ok = CodeAndValue(value, code, 1000000, n) && n > 0;
        f.copyOfNth[code] = static_cast<unsigned>(n);
    } else if (name == "lost-with-copy") {
        ok = CodeAndValue(value, code, 1000000, n) && n > 0;
        f.lostWithCopy[code] = static_cast<unsigned>(n);
    } else if (name == "stall") {
        ok = CodeAndValue(value, code, 1000000, n) && n > 0;
        f.stallNth[code] = static_cast<unsigned>(n);
    } else if (name == "program-silent") {
        // Accepts 0x01 and 0x03 to 0x07. The set grows with each use, so the fault can be given
        // once for every sub-operation to silence.
        ok = Number(value, 0x07, n) && n != 0x00 && n != 0x02;
        f.silentProgram.insert(static_cast<std::uint8_t>(n));
    } else if (name == "loader-serial") {
        // "derived" is stored like other text here; this parser gives the word no special meaning.
        ok = !value.empty() && value.size() <= 60;
        f.loaderSerial = value;
    } else if (name == "no-serial-in") {
        ok = value == "firmware" || value == "loader";
        f.noSerialIn = value == "loader" ? Mode::Loader : Mode::Firmware;
    } else if (name == "serial-per-power-up" && !hasValue) {
        f.serialPerPowerUp = true;
    } else if (name == "echo") {
        ok = CodeAndValue(value, code, 0xFF, n);
        f.echoStatus[code] = static_cast<std::uint8_t>(n);
    } else if (name == "status-one" || name == "bad-checksum") {
        // The conditional picks which of the two tables gets the entry, so the range check is
        // shared: "status-one=0x02" sets statusOne[2].
        ok = Number(value, 0xFF, n);
        (name == "status-one" ? f.statusOne : f.badChecksum)[static_cast<std::uint8_t>(n)] = true;
    } else {
        error = "unknown fault '" + spec + "'";
        return false;
    }
    // `error` is left as it was on success, so the return value is what tells the outcome.
    if (!ok) error = "bad value in fault '" + spec + "'";
    return ok;
}

}  // namespace devsim
