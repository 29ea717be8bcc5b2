// A model of the device's resident loader, as seen from the USB host: it
// takes request bytes and produces answer bytes as the real device would.
//
// Portable on purpose: no operating-system calls, no clock and no threads of
// its own. Every call carries the caller's time in milliseconds (virtual in
// unit tests, real in the emulated USB device), and answers become readable
// at a time the model decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devsim {

using Millis = std::uint64_t;

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 0x20000;  // 128 KiB
inline constexpr std::uint32_t kDebugModuleBase = 0x08010000;
inline constexpr std::uint32_t kDebugModuleSize = 0x4000;

// Status the device answers a command with when it refuses it: never a command code.
inline constexpr std::uint8_t kStatusRefused = 0xEE;

enum class Mode { Firmware, Loader };

enum class BlockFault { None, Silent, Refuse };

// Faults a test can switch on. Blocks are counted from 1, over every WriteBlock received.
struct Faults {
    unsigned silentPings = 0;       // ignore the first N pings
    bool neverEnterLoader = false;  // a reset into the loader comes back in the firmware
    std::uint32_t blockNumber = 0;  // the block `blockFault` applies to
    BlockFault blockFault = BlockFault::None;
    BlockFault finishFault = BlockFault::None;
    std::uint32_t disconnectAtBlock = 0;  // the device is pulled out when this block arrives
    bool refuseOpen = false;              // opening the device is refused (held elsewhere, or no access)
    // Per command code: answer late by this many ms.
    std::map<std::uint8_t, Millis> lateAnswer;
    // Per command code: answer with status 1 instead of the acknowledgement.
    std::map<std::uint8_t, bool> statusOne;
    // Per command code: an answer whose length field has this value. Below 3 only
    // the two length bytes are sent; above the true length the payload is padded.
    std::map<std::uint8_t, std::uint16_t> answerLength;
    // Per command code: the answer's checksum byte is wrong.
    std::map<std::uint8_t, bool> badChecksum;
    // Per command code: these exact bytes instead of the device's own answer.
    std::map<std::uint8_t, std::vector<std::uint8_t>> scriptedAnswer;
    // Per command code: answered with this status instead (another command's code, say).
    std::map<std::uint8_t, std::uint8_t> echoStatus;
    // Per command code: the answer is sent again `count` more times, `gapMs`
    // apart (0: back to back, in the same transfer as the answer).
    struct Repeat {
        unsigned count = 0;
        Millis gapMs = 0;
    };
    std::map<std::uint8_t, Repeat> repeat;
    // The flash erase at the start of programming: ProgramBegin is answered
    // this long after it came, and the requests behind it wait their turn.
    Millis eraseMs = 0;
    // Each answer goes out when it is ready, overtaking slower ones; by
    // default the device handles one request at a time and answers in order.
    bool outOfOrder = false;
    // Program sub-operations (0x01 begin, 0x03 address, ... 0x07 the third
    // parameter) that are carried out but never answered.
    std::set<std::uint8_t> silentProgram;
    // Per command code: the answer to the Nth such request (from 1) is sent
    // twice, back to back; the others once.
    std::map<std::uint8_t, unsigned> copyOfNth;
    // Per command code: the Nth such request (from 1) is lost, and the
    // device sends its previous answer again in its place. Nothing after it
    // tells the two apart.
    std::map<std::uint8_t, unsigned> lostWithCopy;
    // Per command code: the answer comes in two pieces, the second this many ms after the first.
    std::map<std::uint8_t, Millis> splitAnswer;
    // Per command code: after its answer, a frame nobody asked for, with
    // this status, gapMs later.
    struct Chatter {
        std::uint8_t status = 0;
        Millis gapMs = 0;
    };
    std::map<std::uint8_t, Chatter> chatter;
    // Per command code: instead of answering the Nth such request (from 1),
    // the device halts its bulk IN pipe, until the host clears the halt.
    std::map<std::uint8_t, unsigned> stallNth;

    // The serial numbers real boards show (a board with none shows none in
    // every mode): the loader's own, derived from the firmware's ("0001L")
    // or one for every board; none in one mode; a new one at each power-up.
    std::string loaderSerial;  // "": the firmware's; "derived"; else this text on every board
    std::optional<Mode> noSerialIn;
    bool serialPerPowerUp = false;
};

struct Options {
    Mode mode = Mode::Firmware;
    std::uint32_t firmwareModeWord = 0x20010300;  // outside 0x10000000..0x1FFFFFFF
    std::uint32_t loaderModeWord = 0x10020100;    // inside it
    Millis restartMs = 300;                       // gone for this long after a reset
    Millis arriveAtMs = 0;                        // plugged in at this time, not before
    // The operator's hand, tied to the board's own phase: pulled out at its
    // Nth reset (so it never comes back from that restart), or at its Nth block; 0: never.
    unsigned pullAtReset = 0;
    std::uint32_t pullAtBlock = 0;
    Millis answerLatencyMs = 1;
    std::string serial;  // the USB serial number (iSerialNumber); "" for none
    Faults faults;
    std::vector<std::uint8_t> initialFlash;  // the flash at power-up; empty: erased
};

struct WireRecord {
    bool toDevice;  // true: host to device; false: device to host
    Millis at;
    std::vector<std::uint8_t> bytes;
    // From the device: an answer to a request, or a frame that answers none
    // (a copy of an answer, chatter that copies none).
    enum class Sent { Answer, Copy, Chatter } sent = Sent::Answer;
    bool surplus() const { return sent != Sent::Answer; }
};

class LoaderDevice {
public:
    explicit LoaderDevice(Options options = {});

    Options& options() { return m_options; }
    Faults& faults() { return m_options.faults; }

    // Whether the device is attached and running at `now` (not restarting, not pulled out).
    bool Present(Millis now) const;

    // Changes whenever the device goes away; a connection made before is stale.
    std::uint32_t Generation() const { return m_generation; }
    Mode mode() const { return m_mode; }
    // As if the device had been running `mode` all along.
    void SetMode(Mode mode) { m_mode = mode; }
    void Unplug();
    void Replug();
    bool Unplugged() const { return m_unplugged; }

    // Host to device: bytes of one or more requests (a request may arrive in pieces).
    void Receive(Millis now, const std::uint8_t* data, std::size_t length);
    // Device to host: how many answer bytes are readable at `now`.
    std::size_t Readable(Millis now) const;
    // The time at which `count` answer bytes will be readable, if they ever will.
    std::optional<Millis> ReadableAt(std::size_t count) const;
    // Takes up to `length` readable bytes; returns how many.
    std::size_t Take(Millis now, std::uint8_t* out, std::size_t length);
    // Drops what is readable at `now`; answers still on their way stay.
    void DropReadable(Millis now);
    // Whether the IN pipe halts at `now` (Faults::stallNth): nothing is
    // readable behind it until the bus takes the stall.
    bool StallReady(Millis now) const { return !m_out.empty() && m_out.front().stall && m_out.front().readyAt <= now; }
    // When the first answer still queued (or the stall) is due, if one is.
    std::optional<Millis> NextAnswerAt() const
    {
        return m_out.empty() ? std::nullopt : std::optional<Millis>(m_out.front().readyAt);
    }
    void TakeStall()
    {
        if (!m_out.empty() && m_out.front().stall) m_out.pop_front();
    }

    const std::vector<WireRecord>& wire() const { return m_wire; }
    // When the bus first announced the device, for timing a host's response to it.
    void Announced(Millis at)
    {
        if (!m_announcedAt) m_announcedAt = at;
    }
    std::optional<Millis> announcedAt() const { return m_announcedAt; }
    void ClearWire() { m_wire.clear(); }
    const std::vector<std::uint8_t>& flash() const { return m_flash; }
    std::vector<std::uint8_t>& flash() { return m_flash; }
    unsigned resets() const { return m_resets; }
    // When its `n`th reset came (from 1), if it came.
    std::optional<Millis> ResetAt(unsigned n) const
    {
        return n >= 1 && n <= m_resetTimes.size() ? std::optional<Millis>(m_resetTimes[n - 1]) : std::nullopt;
    }
    // When the operator's hand pulled it out at its phase (Options::pullAtReset, pullAtBlock).
    std::optional<Millis> PulledAt() const { return m_pulledAt; }
    // A reset into the firmware after the image was finished (and, with
    // `module`, after a block of the debug module was written): the end of a
    // job, as the operator who lifts a board after its result sees it.
    std::optional<Millis> DoneAt(bool module) const { return module ? m_moduleDoneAt : m_imageDoneAt; }
    // The serial number the device shows now, in its mode and power-up ("" for none).
    std::string Serial() const;

private:
    struct Chunk {
        Millis readyAt;
        std::vector<std::uint8_t> bytes;
        std::size_t taken = 0;
        bool stall = false;  // the pipe halts here, and no bytes
    };

    void Handle(Millis now, const std::vector<std::uint8_t>& request);
    void Answer(Millis now, std::uint8_t code, std::uint8_t status, const std::vector<std::uint8_t>& payload = {});
    // Queues one answer frame, readable from `readyAt`.
    // Split (splitMs > 0): its second half readable that much later.
    void Send(Millis readyAt, std::vector<std::uint8_t> frame, WireRecord::Sent sent = WireRecord::Sent::Answer,
              Millis splitMs = 0);
    void QueueChunk(Millis readyAt, std::vector<std::uint8_t> bytes);
    // The status to answer with; none when the device stays silent.
    std::optional<std::uint8_t> HandleProgram(const std::vector<std::uint8_t>& request);
    std::optional<std::uint8_t> HandleWriteBlock(Millis now, const std::vector<std::uint8_t>& request);
    void Restart(Millis now, Mode into);
    void Vanish();

    Options m_options;
    Mode m_mode;
    std::uint32_t m_generation = 1;
    Millis m_goneUntil = 0;
    bool m_unplugged = false;
    std::vector<std::uint8_t> m_request;
    std::deque<Chunk> m_out;
    std::vector<WireRecord> m_wire;
    std::optional<Millis> m_announcedAt;
    std::vector<std::uint8_t> m_flash;
    unsigned m_pings = 0;
    std::map<std::uint8_t, unsigned> m_received;  // requests per code
    std::vector<std::uint8_t> m_lastAnswer;       // the last frame made, for a copy in place of a lost one
    unsigned m_resets = 0;
    bool m_imageFinished = false;  // ProgramFinish acknowledged
    bool m_moduleWritten = false;  // a block of the debug module acknowledged
    std::optional<Millis> m_imageDoneAt;
    std::optional<Millis> m_moduleDoneAt;
    std::vector<Millis> m_resetTimes;
    std::optional<Millis> m_pulledAt;
    std::uint32_t m_blocks = 0;
    Millis m_answerDelay = 0;  // added to the next answer made (the erase)

    // The Program session: begin, address, length, three parameters, finish.
    struct Session {
        bool open = false;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::uint32_t params[3] = {};
        std::uint64_t received = 0;
    } m_session;
};

// The frame format, on the device's side: 16-bit length, code, payload, additive checksum.
std::vector<std::uint8_t> MakeFrame(std::uint8_t code, const std::vector<std::uint8_t>& payload);
std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t length);
// "> 04 00 01 05" / "< 04 00 01 05": one line of a wire log.
std::string WireLine(const WireRecord& record);

}  // namespace devsim
