// What the fuzz targets put where the device would be: a component manager
// that hands out one in-process port, whose answers come from a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "components.h"
#include "icom_manager.h"
#include "in_process_port.h"

namespace fuzz {

class Port final : public InProcessPort {
public:
    // Given the last frame written, the next bytes to read (empty: nothing comes).
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer;

    HRESULT STDMETHODCALLTYPE Open() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t,
                                    std::uint32_t) override
    {
        m_written.assign(buffer, buffer + length);
        const std::vector<std::uint8_t> next = answer ? answer(m_written) : std::vector<std::uint8_t>();
        m_pending.insert(m_pending.end(), next.begin(), next.end());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t, std::uint32_t) override
    {
        if (m_pending.size() < length) return PORT_E_TIMEOUT;
        std::copy_n(m_pending.begin(), length, buffer);
        m_pending.erase(m_pending.begin(), m_pending.begin() + length);
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Purge() override
    {
        m_pending.clear();
        return S_OK;
    }

private:
    std::vector<std::uint8_t> m_written;
    std::vector<std::uint8_t> m_pending;
};

using Manager = PortManager;

// The device's acknowledgement of a frame: its command echoed, and for the
// mode query the loader's mode word.
std::vector<std::uint8_t> Acknowledge(const std::vector<std::uint8_t>& frame);

}  // namespace fuzz
