#include "answer_stream.h"

#include <algorithm>
#include <sstream>

#include "components.h"
#include "link/device_link.h"
#include "platform/pause.h"
#include "in_process_port.h"

namespace stream {

namespace {

constexpr HRESULT kGone = static_cast<HRESULT>(0x80070015);
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x800705B4);

// A packet port onto the model, on the run's virtual clock: a read the device
// does not answer in time fails and moves the clock on by its time-out,
// keeping what did come for the next read, as the real transports do (whole
// packets: a read that ends in a time-out has taken what arrived). Purge
// drops what is kept, and what the device sent only on a fresh connection, as
// they do; what comes after a time-out is left for the link to read.
class ModelPort final : public InProcessPort {
public:
    // Both references must outlive the port. The clock is shared with the pause and clock
    // functions of the run, so a pause in the link also brings the device's late answers nearer.
    ModelPort(devsim::LoaderDevice& device, devsim::Millis& now) : m_device(device), m_now(now) {}

    HRESULT STDMETHODCALLTYPE Open() override
    {
        if (Live()) return S_OK;
        m_open = m_device.Present(m_now);
        m_generation = m_device.Generation();
        m_fresh = m_open;
        return m_open ? S_OK : kGone;
    }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        m_open = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                    std::uint32_t) override
    {
        if (!Live()) return kGone;
        m_device.Receive(m_now, buffer, length);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                   std::uint32_t timeoutMs) override
    {
        if (length == 0) return S_OK;
        if (!Live()) return kGone;
        const std::size_t kept = std::min<std::size_t>(m_kept.size(), length);
        const std::size_t wanted = length - kept;
        const auto at = wanted == 0 ? std::optional<devsim::Millis>(m_now) : m_device.ReadableAt(wanted);
        if (!at || *at > m_now + timeoutMs) {
            m_now += timeoutMs;
            std::vector<std::uint8_t> came(wanted);
            came.resize(m_device.Take(m_now, came.data(), came.size()));
            m_kept.insert(m_kept.end(), came.begin(), came.end());
            return kTimedOut;
        }
        m_now = std::max(m_now, *at);
        std::copy_n(m_kept.begin(), kept, buffer);
        m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<std::ptrdiff_t>(kept));
        m_device.Take(m_now, buffer + kept, wanted);
        return static_cast<HRESULT>(length);
    }
    HRESULT STDMETHODCALLTYPE Purge() override
    {
        m_kept.clear();
        if (Live() && m_fresh) m_device.DropReadable(m_now);
        m_fresh = false;
        return S_OK;
    }

private:
    bool Live() const { return m_open && m_device.Present(m_now) && m_device.Generation() == m_generation; }

    devsim::LoaderDevice& m_device;
    devsim::Millis& m_now;
    bool m_open = false;
    bool m_fresh = false;              // opened since the last Purge
    std::vector<std::uint8_t> m_kept;  // taken by a read that then timed out
    std::uint32_t m_generation = 0;
};

// The procedure needs somewhere to report progress, but a run is judged without it, so everything
// is dropped.
class SilentReport final : public korvel::IProgressReport {
public:
    void SetStatusText(std::string) override {}
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPosition(std::int32_t) override {}
};

// Requests are compared with these bytes as a whole; one that differs in a single byte does not
// count.
const std::vector<std::uint8_t> kFinish = {0x05, 0x00, 0xC0, 0x02, 0xC7};
const std::vector<std::uint8_t> kResetF = {0x09, 0x00, 0x05, 0x52, 0x53, 0x54, 0x2D, 0x46, 0x7A};

// Whether the model answered its finish request itself with 0xC0: the wire
// log holds each request followed by the answer the model made for it (its
// copies and chatter marked as surplus).
bool FinishAcknowledged(const devsim::LoaderDevice& device)
{
    const auto& wire = device.wire();
    bool acknowledged = false;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (!wire[i].toDevice || wire[i].bytes != kFinish) continue;
        acknowledged = i + 1 < wire.size() && !wire[i + 1].toDevice && !wire[i + 1].surplus() &&
                       wire[i + 1].bytes.size() >= 3 && wire[i + 1].bytes[2] == 0xC0;
    }
    return acknowledged;
}

// What no host can tell from an acknowledged finish: a device that both
// leaves answers out and repeats answers can put a copy just where a missing
// answer belongs, and the stream then reads as an honest one (either alone
// always shows); and chatter, frames that copy no answer, can be any
// answer, a ping's included.
bool SurplusInPlaceOfAMissingAnswer(const devsim::LoaderDevice& device)
{
    const auto& wire = device.wire();
    bool surplus = false;
    bool missing = false;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (!wire[i].toDevice) {
            if (wire[i].sent == devsim::WireRecord::Sent::Chatter) return true;
            surplus = surplus || wire[i].surplus();
            continue;
        }
        if (wire[i].bytes.size() > 2 && wire[i].bytes[2] == 0x05) continue;  // a reset is never answered
        missing = missing || i + 1 == wire.size() || wire[i + 1].toDevice || wire[i + 1].surplus();
    }
    return surplus && missing;
}

bool ResetIntoFirmware(const devsim::LoaderDevice& device)
{
    const auto& wire = device.wire();
    // A reset anywhere in the log counts, whatever came after it.
    return std::any_of(wire.begin(), wire.end(), [](const auto& r) { return r.toDevice && r.bytes == kResetF; });
}

}  // namespace

Run Firmware(const devsim::Options& options, const std::vector<std::uint8_t>& image)
{
    devsim::LoaderDevice device(options);
    devsim::Millis now = 0;
    Run run;
    const auto previousPause = plat::SetPauseFunction([&](std::uint32_t ms) {
        run.pauses.push_back(ms);
        now += ms;
    });
    const auto previousClock = plat::SetClockFunction([&] { return now; });
    {
        ModelPort port(device, now);
        PortManager manager(port);
        CDeviceLink link(&manager);
        SilentReport report;
        korvel::FirmwarePackageHeader header{};
        header.startAddress = devsim::kFlashBase;
        header.imageLength = static_cast<std::uint32_t>(image.size());
        korvel::DownloadFirmware(link, report, header, image.data(), run.result);
    }
    plat::SetPauseFunction(previousPause);
    plat::SetClockFunction(previousClock);

    run.elapsedMs = now;
    for (const auto& record : device.wire())
        run.wire += std::to_string(record.at) + " " + devsim::WireLine(record).substr(0, 40) + "\n";
    run.finishAcknowledgedByDevice = FinishAcknowledged(device);
    run.outsideTheGuarantee = !run.finishAcknowledgedByDevice && SurplusInPlaceOfAMissingAnswer(device);
    run.honest = Honest(options);
    run.resetIntoFirmware = ResetIntoFirmware(device);
    run.imageInFlash = std::equal(image.begin(), image.end(), device.flash().begin());
    if (run.outsideTheGuarantee) {
        // Nothing to hold the run to but that it ends.
    } else if (run.result.ok() && !run.imageInFlash) {
        run.violation = "success, but the flash does not hold the image";
    } else if (run.result.ok() && !run.finishAcknowledgedByDevice) {
        run.violation = "success without the device's own acknowledgement of the finish";
    } else if (run.resetIntoFirmware && !run.finishAcknowledgedByDevice) {
        run.violation = "reset into its firmware after a finish the device did not acknowledge";
    } else if (run.resetIntoFirmware != run.result.ok()) {
        run.violation = run.resetIntoFirmware ? "reset into its firmware after a failure" : "success without the reset";
    } else if (!run.result.ok() && run.honest) {
        run.violation = "an honest device was failed";
    }
    return run;
}

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    // Past the end it gives zeros, so input of any length, even none, yields a full set of
    // options.
    std::uint8_t Next() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

constexpr std::uint8_t kCodes[] = {0x01, 0x02, 0x04, 0xC0, 0xC1};
constexpr std::uint8_t kEchoes[] = {0x01, 0x02, 0x04, 0xC0, 0xC1, 0xEE};
constexpr std::uint8_t kHandOver[] = {0x01, 0x03, 0x04, 0x05, 0x06, 0x07};

// The time-out a request with this code is read with (the finish's is longer).
devsim::Millis TimeoutOf(std::uint8_t code) { return code == 0x01 ? 200 : 1000; }

// A time from 0 to past every bound the link knows (each time-out, the
// finish's 3 s, the late-answer bound of 10 s), near each bound as often as
// between them.
devsim::Millis Lateness(Bytes& bytes, devsim::Millis timeout)
{
    const std::uint8_t kind = bytes.Next();
    const devsim::Millis fine = bytes.Next() | (bytes.Next() << 8);
    switch (kind % 8) {
    case 0: return fine % timeout;          // within the time-out
    case 1: return timeout - 1 - fine % 3;  // just within it
    case 2: return timeout + fine % 3;      // just past it
    case 3: return 3000 + fine % 5 - 2;     // around the finish's time-out
    case 4: return 10000 + fine % 5 - 2;    // around the late-answer bound
    case 5: return fine % 13000;            // anywhere up to past the bound
    default: return 0;
    }
}

}  // namespace

devsim::Options OptionsFrom(const std::uint8_t* data, std::size_t size)
{
    Bytes bytes(data, size);
    devsim::Options options;
    devsim::Faults& f = options.faults;
    const std::uint8_t shape = bytes.Next();
    options.mode = shape & 1 ? devsim::Mode::Firmware : devsim::Mode::Loader;
    // A quarter of the streams come from honest devices: slow, with a long
    // erase and hand-over commands left unanswered, but nothing else.
    const bool honest = (shape & 2) == 0 && bytes.Next() % 2 == 0;
    if (!honest) {
        f.finishFault = static_cast<devsim::BlockFault>((shape >> 2) % 3);
        f.blockFault = static_cast<devsim::BlockFault>((shape >> 4) % 3);
        f.blockNumber = 1 + (shape >> 6) % 3;
        f.silentPings = bytes.Next() % 8 == 0 ? 1 + bytes.Next() % 3 : 0;
    }
    const std::uint8_t erase = bytes.Next();
    if (erase & 1) f.eraseMs = honest ? (erase >> 1) * 5000 / 127 : (erase >> 1) * 50;  // up to 5 s, or 6.3 s
    const std::uint8_t silent = bytes.Next();
    for (std::size_t i = 0; i < std::size(kHandOver); ++i) {
        if (silent & (1u << i)) f.silentProgram.insert(kHandOver[i]);
    }
    for (const std::uint8_t code : kCodes) {
        const std::uint8_t b = bytes.Next();
        const devsim::Millis timeout = TimeoutOf(code);
        if (honest) {
            // Anywhere within its time-out, the bus's millisecond and a split included.
            if (b & 1) f.lateAnswer[code] = (bytes.Next() | (bytes.Next() << 8)) % (timeout - 2);
            const devsim::Millis late = f.lateAnswer.count(code) ? f.lateAnswer[code] : 0;
            // The split anywhere up to the time-out too, not only within a byte's 255 ms.
            if ((b & 6) == 2 && late + 2 < timeout) {
                f.splitAnswer[code] = (bytes.Next() | (bytes.Next() << 8)) % (timeout - 1 - late);
            }
            continue;
        }
        if ((b & 3) == 1) f.lateAnswer[code] = Lateness(bytes, timeout);
        // Copies at any distance after the answer.
        if ((b & 0x0C) == 0x04) f.repeat[code] = {1u + (b >> 7), Lateness(bytes, timeout)};
        if ((b & 0x30) == 0x10) f.splitAnswer[code] = Lateness(bytes, timeout);
        switch ((b >> 6) & 3) {
        case 1:
            if (bytes.Next() % 4 == 0)
                f.chatter[code] = {kEchoes[bytes.Next() % std::size(kEchoes)], Lateness(bytes, 3000)};
            break;
        case 2: {
            // A lost answer with a copy in its place, or one answer copied
            // (a block's, with a later block lost: copy-then-loss).
            const std::uint8_t kind = bytes.Next();
            if (kind % 4 == 0) f.lostWithCopy[code] = 1 + bytes.Next() % 7;
            if (kind % 4 == 1) f.copyOfNth[code] = 1 + bytes.Next() % 7;
            break;
        }
        case 3:
            if (bytes.Next() % 4 == 0) {
                // Another command's code (never its own: a device that
                // acknowledges what it refused lies in a way no host can see).
                const std::uint8_t echo = kEchoes[bytes.Next() % std::size(kEchoes)];
                if (echo != code) f.echoStatus[code] = echo;
            }
            break;
        default: break;
        }
    }
    return options;
}

bool Honest(const devsim::Options& options)
{
    const devsim::Faults& f = options.faults;
    if (f.outOfOrder || f.silentPings != 0 || f.finishFault != devsim::BlockFault::None ||
        f.blockFault != devsim::BlockFault::None || f.eraseMs > 5000 || !f.lostWithCopy.empty() ||
        !f.copyOfNth.empty() || !f.chatter.empty() || !f.echoStatus.empty() || f.neverEnterLoader ||
        f.disconnectAtBlock != 0) {
        return false;
    }
    if (std::any_of(f.repeat.begin(), f.repeat.end(), [](const auto& r) { return r.second.count != 0; })) return false;
    for (const std::uint8_t code : kCodes) {
        const auto late = f.lateAnswer.count(code) ? f.lateAnswer.at(code) : 0;
        const auto split = f.splitAnswer.count(code) ? f.splitAnswer.at(code) : 0;
        // Its whole answer within its time-out, the bus's millisecond included.
        if (late + split + options.answerLatencyMs >= TimeoutOf(code)) return false;
    }
    return true;
}

std::string Describe(const devsim::Options& options)
{
    const devsim::Faults& f = options.faults;
    std::ostringstream out;
    out << std::hex << "mode " << (options.mode == devsim::Mode::Loader ? "loader" : "firmware");
    if (f.outOfOrder) out << ", out of order";
    for (const std::uint8_t sub : f.silentProgram) out << ", program 0x" << +sub << " silent";
    for (const auto& [code, n] : f.lostWithCopy)
        out << ", 0x" << +code << " #" << std::dec << n << std::hex << " lost, copy";
    for (const auto& [code, ms] : f.splitAnswer) out << ", 0x" << +code << " split " << std::dec << ms << std::hex;
    for (const auto& [code, n] : f.copyOfNth) out << ", 0x" << +code << " #" << std::dec << n << std::hex << " copied";
    for (const auto& [code, c] : f.chatter) {
        out << ", 0x" << +code << " chatter 0x" << +c.status << " after " << std::dec << c.gapMs << std::hex;
    }
    if (f.eraseMs) out << std::dec << ", erase " << f.eraseMs << " ms" << std::hex;
    if (f.silentPings) out << ", " << f.silentPings << " silent pings";
    static const char* faults[] = {"", "silent", "refused"};
    if (f.finishFault != devsim::BlockFault::None) out << ", finish " << faults[static_cast<int>(f.finishFault)];
    if (f.blockFault != devsim::BlockFault::None) {
        out << ", block " << f.blockNumber << " " << faults[static_cast<int>(f.blockFault)];
    }
    for (const auto& [code, ms] : f.lateAnswer) out << ", 0x" << +code << " late " << std::dec << ms << std::hex;
    for (const auto& [code, r] : f.repeat) {
        out << ", 0x" << +code << " repeated " << r.count << " at " << std::dec << r.gapMs << std::hex;
    }
    for (const auto& [code, s] : f.echoStatus) out << ", 0x" << +code << " answered 0x" << +s;
    return out.str();
}

}  // namespace stream
