#include "station/bus_watch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

// Without news of the bus from the system, a look at it this often.
constexpr auto kScanPeriod = std::chrono::milliseconds(200);
// With news, a look all the same this often: a listing is cheap then, and an
// event lost to an overloaded system costs no more than this.
constexpr auto kSafetyLook = std::chrono::milliseconds(1000);
// The watch waits for news in slices this long, so that the station's end
// waits no longer for it.
constexpr std::uint32_t kWatchSliceMs = 20;

// The steady clock in ms, as the station's world and the workers' restart stamps have it.
std::uint64_t NowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

void BusWatch::Loop()
{
    const bool news = m_probe.Watch();  // before the first look: nothing between is missed
    LookNow();
    auto lastLook = Clock::now();
    for (;;) {
        bool look = true;
        if (news) {
            look = m_probe.Changed(kWatchSliceMs) || Clock::now() - lastLook >= kSafetyLook;
        } else {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_stop.wait_for(lock, kScanPeriod, [this] { return m_stopping; });
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
        }
        if (!look) continue;
        LookNow();
        lastLook = Clock::now();
    }
}
void BusWatch::LookNow()
{
    // Stamped before the listing, which takes a while on a crowded bus
    // (serial numbers read): a board heard arriving came before it.
    const std::uint64_t at = NowMs();
    std::optional<std::vector<Attached>> devices = m_probe.Devices();
    if (!devices) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_failedLooks;
        return;
    }
    Publish(std::move(*devices), at);
}
void BusWatch::Publish(std::vector<Attached> devices, std::uint64_t at)
{
    std::vector<Attached> now;
    std::map<std::string, std::vector<Attached>> gone;  // by port, in the order they came
    for (Attached& device : devices) {
        if (device.gone) {
            device.gone = false;
            gone[device.port].push_back(std::move(device));
        } else {
            now.push_back(std::move(device));
        }
    }
    std::vector<std::vector<Attached>> looks;
    for (std::size_t k = 0;; ++k) {
        std::vector<Attached> look;
        bool any = false;
        for (const Attached& device : now) {
            if (!gone.count(device.port)) look.push_back(device);
        }
        for (const auto& [port, came] : gone) {
            if (k < came.size()) {
                look.push_back(came[k]);
                any = true;
            }
        }
        if (!any) break;
        std::sort(look.begin(), look.end(), [](const Attached& a, const Attached& b) { return a.port < b.port; });
        looks.push_back(std::move(look));
    }
    looks.push_back(std::move(now));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::vector<Attached>& look : looks) {
            // A look like the one before it adds nothing (the safety looks, mostly).
            if (look == m_last) continue;
            m_last = look;
            m_looks.push_back({at, std::move(look)});
        }
    }
    m_wake.Signal();
}

}  // namespace station
