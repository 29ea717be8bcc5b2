// The program's connection to the device being upgraded (USB 0483:5757):
// a packet port from the transport plug-in, the request/answer exchange, and
// the loader's commands on top of it.
#pragma once

#include <cstdint>

#include "components.h"
#include "icom_manager.h"
#include "link/exchange_result.h"

inline constexpr std::int32_t kDeviceVendorId = 0x0483;
inline constexpr std::int32_t kDeviceProductId = 0x5757;

inline constexpr std::uint32_t kWriteTimeoutMs = 1000;
inline constexpr std::uint32_t kAnswerBufferSize = 4096;
// The largest block whose frame length still fits the 16-bit length field.
inline constexpr std::uint32_t kMaxBlockBytes = 0xFFFF - 10;

class CDeviceLink {
public:
    // Creates the transport through the caller's component manager; without
    // one, or when any step fails, the link simply has no port.
    explicit CDeviceLink(IComManager* manager);
    // Releases the port without closing it.
    ~CDeviceLink();
    CDeviceLink(const CDeviceLink&) = delete;
    CDeviceLink& operator=(const CDeviceLink&) = delete;

    bool HasPort() const { return m_pPort != nullptr; }
    // Another interface of the transport (IUsbPortControl, ...), for a front
    // end that says why a command failed; E_NOINTERFACE without a port.
    HRESULT QueryPort(const IID& iid, void** object) const;
    std::int32_t LoaderMode() const { return m_nLoaderMode; }
    // The mode word of the last query (0 when it went unanswered).
    std::uint32_t ModeWord() const { return m_modeWord; }

    // Opens the port and pings the loader; one try.
    bool Connect();
    void Disconnect();

    // Writes one complete request (its own length field says how long) and,
    // unless answerTimeout is 0, reads one answer. frame and payload may share a buffer.
    ExchangeResult SendFrame(const std::uint8_t* frame, std::uint8_t* payload, std::uint32_t capacity,
                             std::uint32_t* payloadLength, std::uint32_t answerTimeout);
    ExchangeResult ReadAnswer(std::uint32_t answerTimeout, std::uint8_t* payload, std::uint32_t capacity,
                              std::uint32_t* payloadLength);

    // What the last command's exchange came to: why it failed, where it did.
    ExchangeResult LastExchange() const { return m_lastExchange; }

    // The loader's commands: true exactly when the device acknowledged.
    bool Ping();
    bool Prepare();
    bool QueryInfo(std::uint8_t* dest, std::uint32_t* length);
    bool CheckLoaderMode();
    // The device's mode word, from QueryInfo; false (and 0) when it did not answer.
    bool QueryModeWord(std::uint32_t* word);
    // The one rule for which mode words mean the loader.
    static bool IsLoaderWord(std::uint32_t word) { return (word & 0xF0000000u) == 0x10000000u; }
    bool Reset(char target);
    bool ProgramBegin();
    bool ProgramFinish();
    bool ProgramSetAddress(std::uint32_t value);
    bool ProgramSetLength(std::uint32_t value);
    bool ProgramSetParam(std::uint32_t value, int kind);
    bool WriteBlock(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);

private:
    // One answer frame off the port into `answer` (kAnswerBufferSize bytes): its status, or a link code.
    ExchangeResult ReadFrame(std::uint32_t answerTimeout, std::uint8_t* answer, std::uint32_t* length);
    // ReadAnswer for the request with code `command`: answers that echo another command are skipped.
    ExchangeResult ReadAnswerTo(std::uint8_t command, std::uint32_t answerTimeout, std::uint8_t* payload,
                                std::uint32_t capacity, std::uint32_t* payloadLength);
    void DiscardLateAnswers();
    bool ProgramCommand(std::uint8_t sub, const std::uint8_t* value, std::uint32_t answerTimeout);

    IPacketPort* m_pPort = nullptr;
    std::int32_t m_nLoaderMode = 0;
    std::uint32_t m_modeWord = 0;
    ExchangeResult m_lastExchange = ExchangeResult::NotAnswered;
    // Set when an exchange ended without its answer: how long the port must
    // stay quiet before the next request, so that answer is never taken for the next one's.
    std::uint32_t m_quietMs = 0;
};
