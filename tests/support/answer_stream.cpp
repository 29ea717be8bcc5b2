/*
 * Runs the firmware download against the device model and judges it by the model's wire log and
 * flash, not by the procedure's word alone. Firmware owns one virtual time, `now`: the port moves
 * it when a read waits or times out, the pause function adds to it, and the clock function reports
 * it. Those two functions are replaced for the length of a run and must be put back before the
 * locals they capture go away. OptionsFrom turns bytes into device faults, and Describe puts the
 * same faults into words.
 */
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
// does not answer in time fails and moves the clock on by its time-out.
// Purge drops what the device sent only on a fresh connection, as the real
// transports do; what comes after a time-out is left for the link to read.
class ModelPort final : public InProcessPort {
public:
    // Both references must outlive the port. The clock is shared with the pause and clock
    // functions of the run, so a pause in the link also brings the device's late answers nearer.
    ModelPort(devsim::LoaderDevice& device, devsim::Millis& now) : m_device(device), m_now(now) {}

    HRESULT STDMETHODCALLTYPE Open() override
    {
        // A second Open on a live connection does not make it fresh again, so a later Purge still
        // leaves late answers alone.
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
        const auto at = m_device.ReadableAt(length);
        // With `now` at 200 and a time-out of 1000, an answer due at 1201 fails the read and
        // leaves `now` at 1200. The answer stays in the model, so the next read can receive it as
        // a late one.
        if (!at || *at > m_now + timeoutMs) {
            m_now += timeoutMs;
            return kTimedOut;
        }
        m_now = std::max(m_now, *at);
        m_device.Take(m_now, buffer, length);
        return static_cast<HRESULT>(length);
    }
    HRESULT STDMETHODCALLTYPE Purge() override
    {
        if (Live() && m_fresh) m_device.DropReadable(m_now);
        // Cleared even when nothing was dropped; only an Open that makes a new connection sets it
        // again.
        m_fresh = false;
        return S_OK;
    }

private:
    bool Live() const { return m_open && m_device.Present(m_now) && m_device.Generation() == m_generation; }

    devsim::LoaderDevice& m_device;
    devsim::Millis& m_now;
    bool m_open = false;
    bool m_fresh = false;  // opened since the last Purge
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
// log holds each request followed by the answer the model made for it.
bool FinishAcknowledged(const devsim::LoaderDevice& device)
{
    const auto& wire = device.wire();
    bool acknowledged = false;
    // There is no early exit, so the last finish decides: one answered 0xC1 and then a repeat
    // answered 0xC0 gives true. A finish that ends the log, or is followed by another request,
    // went unanswered and gives false.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (!wire[i].toDevice || wire[i].bytes != kFinish) continue;
        acknowledged = i + 1 < wire.size() && !wire[i + 1].toDevice && wire[i + 1].bytes.size() >= 3 &&
                       wire[i + 1].bytes[2] == 0xC0;
    }
    return acknowledged;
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
    // A pause is noted and added to the clock instead of being slept through.
    const auto previousPause = plat::SetPauseFunction([&](std::uint32_t ms) {
        run.pauses.push_back(ms);
        now += ms;
    });
    const auto previousClock = plat::SetClockFunction([&] { return now; });
    {
        // The inner block ends the link, manager and port while the virtual pause and clock are
        // still in place, so whatever their destructors do runs on virtual time too.
        ModelPort port(device, now);
        PortManager manager(port);
        CDeviceLink link(&manager);
        SilentReport report;
        korvel::FirmwarePackageHeader header{};
        header.startAddress = devsim::kFlashBase;
        header.imageLength = static_cast<std::uint32_t>(image.size());
        korvel::DownloadFirmware(link, report, header, image.data(), run.result);
    }
    // The installed functions hold references to `run` and `now`, so they must not stay in place
    // after this function returns.
    plat::SetPauseFunction(previousPause);
    plat::SetClockFunction(previousClock);

    run.elapsedMs = now;
    for (const auto& record : device.wire())
        run.wire += std::to_string(record.at) + " " + devsim::WireLine(record).substr(0, 40) + "\n";
    run.finishAcknowledgedByDevice = FinishAcknowledged(device);
    run.resetIntoFirmware = ResetIntoFirmware(device);
    // Only the image's own length is compared, from the start of the flash; an empty image always
    // matches.
    run.imageInFlash = std::equal(image.begin(), image.end(), device.flash().begin());
    // The first broken rule is the one reported. The last branch catches what is left: a reset
    // after a failure although the finish was acknowledged, or a success with no reset. A failure
    // without a reset breaks nothing.
    if (run.result.ok() && !run.imageInFlash) {
        run.violation = "success, but the flash does not hold the image";
    } else if (run.result.ok() && !run.finishAcknowledgedByDevice) {
        run.violation = "success without the device's own acknowledgement of the finish";
    } else if (run.resetIntoFirmware && !run.finishAcknowledgedByDevice) {
        run.violation = "reset into its firmware after a finish the device did not acknowledge";
    } else if (run.resetIntoFirmware != run.result.ok()) {
        run.violation = run.resetIntoFirmware ? "reset into its firmware after a failure" : "success without the reset";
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

// The order is part of the input format: OptionsFrom spends one byte on each code in turn, so
// reordering changes what a saved input means.
constexpr std::uint8_t kCodes[] = {0x01, 0x02, 0x04, 0xC0, 0xC1};
// Eight entries, one for each value of the three bits that choose; the repeated zeros leave three
// in eight answers on time.
constexpr devsim::Millis kLateness[] = {0, 0, 0, 250, 1100, 2500, 3100, 5000};
constexpr devsim::Millis kErase[] = {0, 0, 300, 1100, 2500, 5000};
constexpr std::uint8_t kEchoes[] = {0x01, 0x02, 0x04, 0xC0, 0xC1, 0xEE};

}  // namespace

devsim::Options OptionsFrom(const std::uint8_t* data, std::size_t size)
{
    Bytes bytes(data, size);
    devsim::Options options;
    devsim::Faults& f = options.faults;
    const std::uint8_t shape = bytes.Next();
    options.mode = shape & 1 ? devsim::Mode::Firmware : devsim::Mode::Loader;
    f.outOfOrder = (shape & 2) != 0;
    // The shifts are not masked, so the fields share bits. A shape of 0x5B gives firmware mode,
    // out of order, finish fault 22 % 3 = 1, block fault 5 % 3 = 2 and block number 1 + 1 = 2.
    f.finishFault = static_cast<devsim::BlockFault>((shape >> 2) % 3);
    f.blockFault = static_cast<devsim::BlockFault>((shape >> 4) % 3);
    f.blockNumber = 1 + (shape >> 6) % 3;
    f.eraseMs = kErase[bytes.Next() % std::size(kErase)];
    f.silentPings = bytes.Next() % 4;
    for (const std::uint8_t code : kCodes) {
        const std::uint8_t b = bytes.Next();
        // A zero is not stored, so the map lists only codes that are really late. For code 0x01 a
        // byte of 0x5C means 1100 ms late, repeated {2, 5} and answered 0x02; for code 0x02 the
        // same echo is skipped.
        if (const devsim::Millis late = kLateness[b & 7]) f.lateAnswer[code] = late;
        switch ((b >> 3) & 3) {
        case 2: f.repeat[code] = {1, 1}; break;
        case 3: f.repeat[code] = {2, 5}; break;  // within the link's quiet time, as a repeating device does
        default: break;
        }
        // Another command's code (never its own: a device that acknowledges
        // what it refused lies in a way no host can see).
        const unsigned echo = b >> 5;  // 0..7: none for 0 and 7
        if (echo >= 1 && echo <= std::size(kEchoes) && kEchoes[echo - 1] != code) {
            f.echoStatus[code] = kEchoes[echo - 1];
        }
    }
    return options;
}

std::string Describe(const devsim::Options& options)
{
    const devsim::Faults& f = options.faults;
    std::ostringstream out;
    // The stream stays in hex for the command codes; each time in milliseconds switches to decimal
    // and back.
    out << std::hex << "mode " << (options.mode == devsim::Mode::Loader ? "loader" : "firmware");
    if (f.outOfOrder) out << ", out of order";
    if (f.eraseMs) out << std::dec << ", erase " << f.eraseMs << " ms" << std::hex;
    if (f.silentPings) out << ", " << f.silentPings << " silent pings";
    // Indexed by the fault's numeric value, so the order must follow the enum.
    static const char* faults[] = {"", "silent", "refused"};
    if (f.finishFault != devsim::BlockFault::None) out << ", finish " << faults[static_cast<int>(f.finishFault)];
    if (f.blockFault != devsim::BlockFault::None) {
        out << ", block " << f.blockNumber << " " << faults[static_cast<int>(f.blockFault)];
    }
    // The plus sign turns the byte into an int; without it the stream would print a character.
    for (const auto& [code, ms] : f.lateAnswer) out << ", 0x" << +code << " late " << std::dec << ms << std::hex;
    for (const auto& [code, r] : f.repeat) out << ", 0x" << +code << " repeated " << r.count;
    for (const auto& [code, s] : f.echoStatus) out << ", 0x" << +code << " answered 0x" << +s;
    return out.str();
}

}  // namespace stream
