// What Taphel's USB transports (libusb, WinUSB) share: the order in which
// they try devices, the exact-length read with kept bytes, and texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comtypes.h"

namespace taphel {

// Copies a text into a caller's buffer of `size` bytes, always NUL-terminated.
inline HRESULT CopyText(const std::string& source, char* text, std::uint32_t size)
{
    if (text == nullptr || size == 0) return E_POINTER;
    const std::size_t n = std::min<std::size_t>(source.size(), size - 1);
    std::memcpy(text, source.data(), n);
    text[n] = '\0';
    return n == source.size() ? S_OK : S_FALSE;
}

// Pinned: that port only. Otherwise the port used last comes first, so that
// a restarted device is found again rather than a neighbour; then port order.
template <typename Candidate>
void OrderCandidates(std::vector<Candidate>& candidates, const std::string& pinned, const std::string& last)
{
    if (!pinned.empty()) {
        std::erase_if(candidates, [&](const Candidate& c) { return c.port != pinned; });
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        const bool aLast = a.port == last;
        const bool bLast = b.port == last;
        if (aLast != bLast) return aLast;
        return a.port < b.port;
    });
}

// Reads exactly `length` bytes of the answer stream: first what was kept,
// then transfers of whole packets (so the device can never overflow the
// buffer) until enough came or the time is up. What arrives beyond `length`,
// or before a time-out, stays kept for the next read. `receive(chunk, size,
// timeoutMs, received)` makes one transfer and returns its error or `ok`.
template <typename Error, typename Receive>
Error ReadExactly(std::vector<std::uint8_t>& kept, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs,
                  std::uint32_t packetSize, Error ok, Error timedOut, Receive receive)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> chunk;
    while (kept.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return timedOut;
        const std::size_t wanted = length - kept.size();
        chunk.resize((wanted + packetSize - 1) / packetSize * packetSize);
        std::size_t received = 0;
        const Error error = receive(chunk.data(), chunk.size(), static_cast<std::uint32_t>(left), received);
        kept.insert(kept.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        if (error != ok && kept.size() < length) return error;
    }
    std::copy_n(kept.begin(), length, buffer);
    kept.erase(kept.begin(), kept.begin() + length);
    return ok;
}

}  // namespace taphel
