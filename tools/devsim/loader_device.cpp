/*
 * Simulates a USB loader device that turns request bytes into timed answer bytes, with faults that
 * can be switched on. Receive cuts whole frames out of the input buffer and hands them to Handle,
 * which changes flash, session or mode and has Answer build the reply; Send logs that reply and
 * queues it as chunks with a due time. The host side drains the queue through Readable, ReadableAt
 * and Take. Nothing here waits: due times are compared with the time the caller passes in. When
 * the device goes away, Vanish discards half-received requests, queued answers and the open
 * session.
 */
#include "loader_device.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace devsim {

namespace {

// These codes serve twice: a command that succeeds is answered with its own code as the status.
constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kPrepare = 0x02;
constexpr std::uint8_t kQueryInfo = 0x04;
constexpr std::uint8_t kReset = 0x05;
constexpr std::uint8_t kProgram = 0xC0;
constexpr std::uint8_t kWriteBlock = 0xC1;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutLe16(std::uint8_t* p, std::size_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Returns a copy, or nullopt for a missing key. An empty optional equals no number, so
// `Lookup(...) == nth` is false for a code that has no fault set.
template <typename Map, typename Key>
auto Lookup(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type>
{
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// The sum wraps modulo 256. For 04 00 01 it gives 05, the last byte of a ping frame.
std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t length)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return sum;
}

// The length field counts the whole frame: two length bytes, the code, the payload and the
// checksum, hence payload size plus 4. The checksum is written last because it covers everything
// before it.
std::vector<std::uint8_t> MakeFrame(std::uint8_t code, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame(payload.size() + 4);
    PutLe16(frame.data(), frame.size());
    frame[2] = code;
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    frame.back() = Checksum(frame.data(), frame.size() - 1);
    return frame;
}

std::string WireLine(const WireRecord& record)
{
    static const char digits[] = "0123456789abcdef";
    std::string line = record.toDevice ? ">" : "<";
    for (const std::uint8_t byte : record.bytes) {
        line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

// m_mode and m_goneUntil read m_options, so it must stay declared before them. A late arrival is
// handled like a restart, as absence until a given time.
LoaderDevice::LoaderDevice(Options options)
    : m_options(std::move(options)),
      m_mode(m_options.mode),
      m_goneUntil(m_options.arriveAtMs),
      m_flash(kFlashSize, 0xFF)
{
    // An image of any other size is ignored and the flash stays all 0xFF.
    if (m_options.initialFlash.size() == kFlashSize) m_flash = m_options.initialFlash;
}

bool LoaderDevice::Present(Millis now) const { return !m_unplugged && now >= m_goneUntil; }

// The new generation makes earlier connections stale. Flash, the wire log and the request, block
// and reset counters survive, so faults tied to the Nth event keep counting across restarts.
void LoaderDevice::Vanish()
{
    ++m_generation;
    m_request.clear();
    m_out.clear();
    m_session = {};
    m_lastAnswer.clear();
}

void LoaderDevice::Unplug()
{
    m_unplugged = true;
    Vanish();
}

// Leaves m_goneUntil alone, so a device plugged back in during a restart still stays absent until
// that restart is over.
void LoaderDevice::Replug() { m_unplugged = false; }

// With serial "0001", serialPerPowerUp and one reset so far, the firmware shows "0001-2" and a
// "derived" loader serial becomes "0001-2L". A fixed loader serial replaces the whole text, suffix
// included.
std::string LoaderDevice::Serial() const
{
    const Faults& f = m_options.faults;
    std::string serial = m_options.serial;
    if (serial.empty() || f.noSerialIn == m_mode) return {};
    // Appended piece by piece: GCC 12 misreads a sum of short strings as an overlapping copy.
    if (f.serialPerPowerUp) serial.append(1, '-').append(std::to_string(m_resets + 1));
    if (m_mode == Mode::Firmware || f.loaderSerial.empty()) return serial;
    return f.loaderSerial == "derived" ? serial.append(1, 'L') : f.loaderSerial;
}

void LoaderDevice::Restart(Millis now, Mode into)
{
    ++m_resets;
    m_resetTimes.push_back(now);
    m_mode = into;
    Vanish();
    m_goneUntil = now + m_options.restartMs;
    // m_resets is already raised here, so 1 means the first reset. m_goneUntil no longer matters
    // until a Replug.
    if (m_options.pullAtReset == m_resets) {
        Unplug();
        m_pulledAt = now;
    }
}

void LoaderDevice::Receive(Millis now, const std::uint8_t* data, std::size_t length)
{
    if (!Present(now)) return;
    m_request.insert(m_request.end(), data, data + length);
    // Two bytes are needed to read the length. One write may hold several frames, or only part of
    // one, which then waits in m_request for the next write.
    while (m_request.size() >= 2) {
        const std::size_t frameLength = Le16(m_request.data());
        if (frameLength < 4) {
            // Not a frame the loader can make sense of: it resynchronises on the next write.
            m_request.clear();
            return;
        }
        if (m_request.size() < frameLength) return;
        // The frame is copied and removed before Handle runs, because a reset or unplug inside
        // Handle clears m_request.
        std::vector<std::uint8_t> request(m_request.begin(), m_request.begin() + frameLength);
        m_request.erase(m_request.begin(), m_request.begin() + frameLength);
        m_wire.push_back({true, now, request});
        Handle(now, request);
        if (!Present(now)) return;  // the request restarted or unplugged the device
    }
}

void LoaderDevice::Handle(Millis now, const std::vector<std::uint8_t>& request)
{
    const std::uint8_t code = request[2];
    // Counted before any check, so lost, scripted and refused requests also advance the
    // Nth-request faults. Answer reads the same counter.
    const unsigned nth = ++m_received[code];
    // The lost request is not carried out. If no answer has been made since the device last went
    // away, there is nothing to copy and it stays silent.
    if (Lookup(m_options.faults.lostWithCopy, code) == nth && code != kReset) {
        if (!m_lastAnswer.empty()) Send(now + m_options.answerLatencyMs, m_lastAnswer, WireRecord::Sent::Copy);
        return;
    }
    // A scripted answer replaces the command itself: a scripted reset does not restart the device.
    // It also bypasses Answer, so m_lastAnswer and a pending erase delay are untouched.
    if (auto scripted = Lookup(m_options.faults.scriptedAnswer, code)) {
        const Millis late = Lookup(m_options.faults.lateAnswer, code).value_or(0);
        Send(now + m_options.answerLatencyMs + late, *scripted);
        return;
    }
    if (Checksum(request.data(), request.size() - 1) != request.back()) {
        Answer(now, code, kStatusRefused);
        return;
    }
    switch (code) {
    case kPing:
        // With silentPings at 2, the first two pings get no answer and the third does.
        if (++m_pings > m_options.faults.silentPings) Answer(now, code, kPing);
        return;
    case kPrepare: Answer(now, code, kPrepare); return;
    case kQueryInfo: {
        if (request.size() != 5 || request[3] != 0x05) {
            Answer(now, code, kStatusRefused);
            return;
        }
        // The word goes out low byte first: 0x20010300 is sent as 00 03 01 20.
        const std::uint32_t word = m_mode == Mode::Loader ? m_options.loaderModeWord : m_options.firmwareModeWord;
        Answer(now, code, kQueryInfo,
               {4, 0, static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
        return;
    }
    case kReset: {
        static const std::uint8_t text[] = {'R', 'S', 'T', '-'};
        // Nine bytes are length (2), code, "RST-", the mode letter and the checksum. A malformed
        // reset is dropped without a refusal.
        if (request.size() != 9 || !std::equal(text, text + 4, request.begin() + 3)) return;
        if (request[7] == 'L') Restart(now, m_options.faults.neverEnterLoader ? Mode::Firmware : Mode::Loader);
        if (request[7] == 'F') {
            // Only the first such reset sets the time; later ones leave it as it is.
            if (m_imageFinished && !m_imageDoneAt) m_imageDoneAt = now;
            if (m_moduleWritten && !m_moduleDoneAt) m_moduleDoneAt = now;
            Restart(now, Mode::Firmware);
        }
        return;  // a reset is never answered
    }
    case kProgram:
        if (const auto status = HandleProgram(request)) Answer(now, code, *status);
        return;
    case kWriteBlock:
        if (const auto status = HandleWriteBlock(now, request)) Answer(now, code, *status);
        return;
    default: Answer(now, code, kStatusRefused);
    }
}

// Begin and finish carry no value and take 5 bytes; the other sub-operations add a 32-bit value,
// take 9, and need an open session.
std::optional<std::uint8_t> LoaderDevice::HandleProgram(const std::vector<std::uint8_t>& request)
{
    if (m_mode != Mode::Loader || request.size() < 5) return kStatusRefused;
    const std::uint8_t sub = request[3];
    if (sub == 0x01 || sub == 0x02) {
        if (request.size() != 5) return kStatusRefused;
    } else if (request.size() != 9 || !m_session.open) {
        return kStatusRefused;
    }
    switch (sub) {
    case 0x01:
        m_session = {};
        m_session.open = true;
        // Held until Answer next builds a reply. If begin itself is silenced, the delay falls on
        // the following answer.
        m_answerDelay = m_options.faults.eraseMs;
        break;
    case 0x02: {
        if (m_options.faults.finishFault == BlockFault::Silent) return std::nullopt;
        // Completeness is a byte count: two accepted blocks of 1024 bytes match a length of 2048.
        // The session closes even when finish is refused, so a retry has to start again with
        // begin.
        const bool complete = m_session.open && m_session.received == m_session.length;
        m_session = {};
        if (m_options.faults.finishFault == BlockFault::Refuse || !complete) return kStatusRefused;
        m_imageFinished = true;
        return kProgram;
    }
    case 0x03: m_session.address = Le32(&request[4]); break;
    case 0x04: m_session.length = Le32(&request[4]); break;
    case 0x05: m_session.params[0] = Le32(&request[4]); break;
    case 0x06: m_session.params[1] = Le32(&request[4]); break;
    case 0x07: m_session.params[2] = Le32(&request[4]); break;
    default: return kStatusRefused;
    }
    // Carried out, never answered; an erase still holds up the next answer.
    if (m_options.faults.silentProgram.count(sub) != 0) return std::nullopt;
    return kProgram;
}

std::optional<std::uint8_t> LoaderDevice::HandleWriteBlock(Millis now, const std::vector<std::uint8_t>& request)
{
    // Blocks are numbered before validation, so refused ones count too. The pull and fault checks
    // come first and leave the flash unwritten.
    const std::uint32_t block = ++m_blocks;
    const Faults& faults = m_options.faults;
    if (m_options.pullAtBlock == block) {
        Unplug();
        m_pulledAt = now;
        return std::nullopt;
    }
    if (faults.disconnectAtBlock == block) {
        Unplug();
        return std::nullopt;
    }
    if (faults.blockNumber == block && faults.blockFault == BlockFault::Silent) return std::nullopt;
    if (faults.blockNumber == block && faults.blockFault == BlockFault::Refuse) return kStatusRefused;
    if (m_mode != Mode::Loader || request.size() < 10) return kStatusRefused;
    const std::uint32_t address = Le32(&request[3]);
    const std::size_t count = Le16(&request[7]);
    // The 10 extra bytes are length (2), code, address (4), count (2) and checksum, so 1024 data
    // bytes make a frame of 1034.
    if (request.size() != count + 10) return kStatusRefused;
    // 64 bits keep an address near 0xFFFFFFFF from wrapping round to a small end. The end is
    // exclusive: 0x400 bytes at 0x0801FC00 end at 0x08020000 and just fit.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + count;
    if (address < kFlashBase || end > static_cast<std::uint64_t>(kFlashBase) + kFlashSize) return kStatusRefused;
    std::copy(request.begin() + 9, request.begin() + 9 + static_cast<std::ptrdiff_t>(count),
              m_flash.begin() + (address - kFlashBase));
    // Without an open session the block is still written, but counts towards no image.
    if (m_session.open) m_session.received += count;
    if (address >= kDebugModuleBase) m_moduleWritten = true;
    return kWriteBlock;
}

// Faults apply in a fixed order: status first, then length, then checksum damage, so that a
// recomputed checksum cannot undo the damage.
void LoaderDevice::Answer(Millis now, std::uint8_t code, std::uint8_t status, const std::vector<std::uint8_t>& payload)
{
    const Faults& faults = m_options.faults;
    // Both overrides also replace a refusal, and echoStatus wins when both are set.
    if (Lookup(faults.statusOne, code).value_or(false)) status = 0x01;
    if (const auto echo = Lookup(faults.echoStatus, code)) status = *echo;
    std::vector<std::uint8_t> frame = MakeFrame(status, payload);
    if (const auto length = Lookup(faults.answerLength, code)) {
        // Lengths 0 to 2 send just the length field. Length 3 leaves no room for a checksum; from
        // 4 up the last byte is recomputed to match the resized frame.
        if (*length < 3) {
            frame.assign(2, 0);
        } else {
            frame.resize(*length, 0);
        }
        PutLe16(frame.data(), *length);
        if (*length >= 4) frame.back() = Checksum(frame.data(), frame.size() - 1);
    }
    if (Lookup(faults.badChecksum, code).value_or(false) && frame.size() >= 4) frame.back() ^= 0xFF;
    // At time 100 with latency 1, lateness 50 and an erase of 200, the answer is due at 351. The
    // exchange zeroes the erase delay so that it is charged once.
    const Millis readyAt =
        now + m_options.answerLatencyMs + Lookup(faults.lateAnswer, code).value_or(0) + std::exchange(m_answerDelay, 0);
    if (const auto nth = Lookup(faults.stallNth, code); nth && *nth == Lookup(m_received, code).value_or(0)) {
        // The stall takes the answer's place in the queue; nothing is logged and m_lastAnswer
        // keeps the earlier frame.
        m_out.push_back(Chunk{readyAt, {}, 0, true});
        return;
    }
    const Faults::Repeat repeat = Lookup(faults.repeat, code).value_or(Faults::Repeat{});
    m_lastAnswer = frame;
    Send(readyAt, frame, WireRecord::Sent::Answer, Lookup(faults.splitAnswer, code).value_or(0));
    for (unsigned k = 1; k <= repeat.count; ++k) Send(readyAt + k * repeat.gapMs, frame, WireRecord::Sent::Copy);
    if (const auto nth = Lookup(faults.copyOfNth, code); nth && *nth == Lookup(m_received, code).value_or(0)) {
        Send(readyAt, frame, WireRecord::Sent::Copy);
    }
    if (const auto chatter = Lookup(faults.chatter, code)) {
        Send(readyAt + chatter->gapMs, MakeFrame(chatter->status, {}), WireRecord::Sent::Chatter);
    }
}

void LoaderDevice::Send(Millis readyAt, std::vector<std::uint8_t> frame, WireRecord::Sent sent, Millis splitMs)
{
    m_wire.push_back({false, readyAt, frame, sent});
    if (splitMs == 0 || frame.size() < 2) {
        QueueChunk(readyAt, std::move(frame));
        return;
    }
    // The wire log holds the whole frame, the queue its two halves.
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    QueueChunk(readyAt, {frame.begin(), frame.begin() + half});
    QueueChunk(readyAt + splitMs, {frame.begin() + half, frame.end()});
}

// By default chunks keep the order they were made in. With outOfOrder, one due at 20 goes between
// those due at 10 and 50; equal times keep their order, and a partly read chunk is not overtaken,
// which would mix two frames.
void LoaderDevice::QueueChunk(Millis readyAt, std::vector<std::uint8_t> frame)
{
    auto at = m_out.end();
    if (m_options.faults.outOfOrder) {
        while (at != m_out.begin() && std::prev(at)->readyAt > readyAt && std::prev(at)->taken == 0) --at;
    }
    m_out.insert(at, Chunk{readyAt, std::move(frame)});
}

std::size_t LoaderDevice::Readable(Millis now) const
{
    std::size_t count = 0;
    for (const Chunk& chunk : m_out) {
        // A chunk that is not yet due blocks those behind it, even if they are due already.
        if (chunk.readyAt > now || chunk.stall) break;
        count += chunk.bytes.size() - chunk.taken;
    }
    return count;
}

std::optional<Millis> LoaderDevice::ReadableAt(std::size_t count) const
{
    if (count == 0) return Millis{0};
    std::size_t total = 0;
    Millis at = 0;
    for (const Chunk& chunk : m_out) {
        if (chunk.stall) return std::nullopt;
        // The latest due time so far counts: with 4 bytes due at 50 ahead of 4 due at 20, the
        // fifth byte is readable at 50.
        at = std::max(at, chunk.readyAt);
        total += chunk.bytes.size() - chunk.taken;
        if (total >= count) return at;
    }
    return std::nullopt;
}

// A chunk read in part stays at the front with `taken` advanced. Reading stops at a stall until
// TakeStall removes it.
std::size_t LoaderDevice::Take(Millis now, std::uint8_t* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length && !m_out.empty() && m_out.front().readyAt <= now && !m_out.front().stall) {
        Chunk& chunk = m_out.front();
        const std::size_t n = std::min(length - done, chunk.bytes.size() - chunk.taken);
        std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.taken), n, out + done);
        chunk.taken += n;
        done += n;
        if (chunk.taken == chunk.bytes.size()) m_out.pop_front();
    }
    return done;
}

// Stops at the first chunk not yet due. A stall that is due is dropped as well.
void LoaderDevice::DropReadable(Millis now)
{
    while (!m_out.empty() && m_out.front().readyAt <= now) m_out.pop_front();
}

}  // namespace devsim
