#include "link/device_link.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "link/frame.h"
#include "platform/pause.h"

namespace {

constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kPrepare = 0x02;
constexpr std::uint8_t kQueryInfo = 0x04;
constexpr std::uint8_t kReset = 0x05;
constexpr std::uint8_t kProgram = 0xC0;
constexpr std::uint8_t kWriteBlock = 0xC1;

constexpr std::uint8_t kQueryInfoSelector = 0x05;
constexpr std::uint32_t kPingAnswerTimeoutMs = 200;
constexpr std::uint32_t kAnswerTimeoutMs = 1000;
constexpr std::uint32_t kFinishAnswerTimeoutMs = 3000;
constexpr std::uint32_t kStatusOnePauseMs = 100;

}  // namespace

CDeviceLink::CDeviceLink(IComManager* manager)
{
    if (manager == nullptr) return;
    IPortFactory* factory = nullptr;
    const HRESULT created = manager->CreateInstance(CLSID_PacketTransport, nullptr, 0, IID_IPortFactory,
                                                    reinterpret_cast<void**>(&factory));
    if (created < 0 || factory == nullptr) return;
    if (factory->SelectDevice(kDeviceVendorId, kDeviceProductId) >= 0) {
        // The query's result is not judged: the port is whatever it stored.
        factory->QueryInterface(IID_IPacketPort, reinterpret_cast<void**>(&m_pPort));
    }
    factory->Release();
}

CDeviceLink::~CDeviceLink()
{
    if (m_pPort != nullptr) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
}

HRESULT CDeviceLink::QueryPort(const IID& iid, void** object) const
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return m_pPort != nullptr ? m_pPort->QueryInterface(iid, object) : E_NOINTERFACE;
}

bool CDeviceLink::Connect()
{
    if (m_pPort == nullptr || m_pPort->Open() != 0) return false;
    // An open port whose ping failed stays open; the next try opens it again.
    return Ping();
}

void CDeviceLink::Disconnect()
{
    if (m_pPort == nullptr) return;
    m_pPort->Purge();
    m_pPort->Close();
}

ExchangeResult CDeviceLink::SendFrame(const std::uint8_t* frameBytes, std::uint8_t* payload, std::uint32_t capacity,
                                      std::uint32_t* payloadLength, std::uint32_t answerTimeout)
{
    if (m_pPort == nullptr) return m_lastExchange = ExchangeResult::NoPort;
    const std::uint32_t length = frame::GetLe16(frameBytes);
    const std::uint8_t command = frameBytes[2];
    // A request without an answer (a reset) cannot be confused by a late one.
    if (answerTimeout != 0) DiscardLateAnswers();
    m_pPort->Purge();
    if (m_pPort->Write(frameBytes, length, 0, kWriteTimeoutMs) != 0 || answerTimeout == 0) {
        return m_lastExchange = ExchangeResult::NotAnswered;
    }
    const ExchangeResult result = ReadAnswerTo(command, answerTimeout, payload, capacity, payloadLength);
    if (result == FromStatus(1)) plat::Pause(kStatusOnePauseMs);
    return m_lastExchange = result;
}

ExchangeResult CDeviceLink::ReadFrame(std::uint32_t answerTimeout, std::uint8_t* answer, std::uint32_t* length)
{
    answer[0] = 0;
    answer[1] = 0;
    *length = 0;
    if (m_pPort->Read(answer, 2, 0, answerTimeout) < 0) return ExchangeResult::ReadFailed;
    *length = std::min<std::uint32_t>(frame::GetLe16(answer), kAnswerBufferSize);
    // A length field below its own size cannot be an answer; no wrapped count may reach the port.
    if (*length < 2) return ExchangeResult::BadAnswer;
    if (m_pPort->Read(answer + 2, *length - 2, 0, answerTimeout) < 0) return ExchangeResult::ReadFailed;
    if (*length < 3) return ExchangeResult::BadAnswer;
    return FromStatus(answer[2]);
}

namespace {

// An answer's payload (between its status and its checksum) into the caller's
// buffer, as much as fits; nothing, and the count untouched, when it has none.
void CopyPayload(const std::uint8_t* answer, std::uint32_t length, std::uint8_t* payload, std::uint32_t capacity,
                 std::uint32_t* payloadLength)
{
    if (payload == nullptr || length <= 4) return;
    const std::uint32_t copied = std::min(length - 4, capacity);
    std::memcpy(payload, answer + 3, copied);
    if (payloadLength != nullptr) *payloadLength = copied;
}

}  // namespace

ExchangeResult CDeviceLink::ReadAnswer(std::uint32_t answerTimeout, std::uint8_t* payload, std::uint32_t capacity,
                                       std::uint32_t* payloadLength)
{
    if (m_pPort == nullptr) return ExchangeResult::NoPort;
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return ExchangeResult::BadAnswer;
    std::uint32_t length = 0;
    const ExchangeResult status = ReadFrame(answerTimeout, answer.get(), &length);
    if (!IsStatus(status)) return status;
    CopyPayload(answer.get(), length, payload, capacity, payloadLength);
    return status;
}

namespace {

// Whether `status` is the acknowledgement of a command other than `command`:
// then it answers an earlier request whose answer came after its time-out.
bool EchoesAnotherCommand(ExchangeResult status, std::uint8_t command)
{
    if (Acknowledges(status, command)) return false;
    for (const std::uint8_t code : {kPing, kPrepare, kQueryInfo, kReset, kProgram, kWriteBlock}) {
        if (Acknowledges(status, code)) return true;
    }
    return false;
}

// How many late answers one exchange skips at most: a device that babbles
// more than that gets its next answer judged as it is.
constexpr int kMaxLateAnswers = 4;

}  // namespace

ExchangeResult CDeviceLink::ReadAnswerTo(std::uint8_t command, std::uint32_t answerTimeout, std::uint8_t* payload,
                                         std::uint32_t capacity, std::uint32_t* payloadLength)
{
    if (m_pPort == nullptr) return ExchangeResult::NoPort;
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return ExchangeResult::BadAnswer;
    // Another command's answer is skipped and reading goes on within the same
    // time-out. If nothing else comes, the skipped status is the result (a
    // failure all the same, with the status-1 pause where it is 1).
    const std::uint64_t deadline = plat::NowMilliseconds() + answerTimeout;
    std::uint32_t timeout = answerTimeout;
    std::optional<ExchangeResult> skipped;
    for (int read = 0;; ++read) {
        std::uint32_t length = 0;
        const ExchangeResult status = ReadFrame(timeout, answer.get(), &length);
        if (IsStatus(status) && EchoesAnotherCommand(status, command) && read < kMaxLateAnswers) {
            skipped = status;
            const std::uint64_t now = plat::NowMilliseconds();
            if (now >= deadline) break;
            timeout = static_cast<std::uint32_t>(deadline - now);
            continue;
        }
        if (!IsStatus(status)) {
            // Ended without its answer, which may yet come.
            m_quietMs = std::max(m_quietMs, answerTimeout);
            return skipped && status == ExchangeResult::ReadFailed ? *skipped : status;
        }
        CopyPayload(answer.get(), length, payload, capacity, payloadLength);
        return status;
    }
    m_quietMs = std::max(m_quietMs, answerTimeout);
    return *skipped;
}

void CDeviceLink::DiscardLateAnswers()
{
    // The last exchange ended without its answer, which may still be on its
    // way. Whatever comes is dropped until the port has been quiet for that
    // exchange's own answer time-out: an answer later than twice its time-out
    // is not waited for (and, if it echoes another command, is skipped by
    // ReadAnswerTo). At most a few answers are dropped, so this is bounded.
    if (m_quietMs == 0) return;
    const std::uint32_t quiet = std::exchange(m_quietMs, 0);
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return;
    for (int i = 0; i < kMaxLateAnswers; ++i) {
        std::uint32_t length = 0;
        // Quiet, or something no answer is made of (Purge drops it).
        if (!IsStatus(ReadFrame(quiet, answer.get(), &length))) return;
    }
}

bool CDeviceLink::Ping()
{
    if (m_pPort == nullptr) {
        m_lastExchange = ExchangeResult::NoPort;
        return false;
    }
    std::uint8_t request[frame::kOverhead];
    frame::Build(request, kPing, nullptr, 0);
    // Straight to the port: no purge before, and only a negative write fails.
    if (m_pPort->Write(request, sizeof request, 0, kWriteTimeoutMs) < 0) {
        m_lastExchange = ExchangeResult::NotAnswered;
        return false;
    }
    std::uint8_t scratch[256];
    m_lastExchange = ReadAnswerTo(kPing, kPingAnswerTimeoutMs, scratch, sizeof scratch, nullptr);
    return Acknowledges(m_lastExchange, kPing);
}

bool CDeviceLink::Prepare()
{
    std::uint8_t buffer[256];
    frame::Build(buffer, kPrepare, nullptr, 0);
    return Acknowledges(SendFrame(buffer, buffer, sizeof buffer, nullptr, kAnswerTimeoutMs), kPrepare);
}

bool CDeviceLink::QueryInfo(std::uint8_t* dest, std::uint32_t* length)
{
    if (length == nullptr) return false;
    std::uint8_t buffer[1024];
    frame::Build(buffer, kQueryInfo, &kQueryInfoSelector, 1);
    std::uint32_t received = 0;
    if (!Acknowledges(SendFrame(buffer, buffer, sizeof buffer, &received, kAnswerTimeoutMs), kQueryInfo) ||
        received != 6) {
        return false;
    }
    const std::uint32_t count = frame::GetLe16(buffer);
    if (count < *length) *length = count;
    if (dest != nullptr) std::memcpy(dest, buffer + 2, std::min<std::uint32_t>(*length, 4));
    return true;
}

bool CDeviceLink::QueryModeWord(std::uint32_t* word)
{
    std::uint8_t value[4] = {};
    std::uint32_t count = sizeof value;
    const bool answered = QueryInfo(value, &count);
    *word = frame::GetLe32(value);
    m_modeWord = *word;
    return answered;
}

bool CDeviceLink::CheckLoaderMode()
{
    std::uint32_t word = 0;
    QueryModeWord(&word);  // a failed query leaves the word 0: not the loader
    m_nLoaderMode = IsLoaderWord(word) ? 1 : 0;
    return m_nLoaderMode != 0;
}

bool CDeviceLink::Reset(char target)
{
    const std::uint8_t text[] = {'R', 'S', 'T', '-', static_cast<std::uint8_t>(target)};
    std::uint8_t request[sizeof text + frame::kOverhead];
    frame::Build(request, kReset, text, sizeof text);
    // The device restarts instead of answering; the write's outcome is not looked at.
    SendFrame(request, nullptr, 0, nullptr, 0);
    return true;
}

bool CDeviceLink::ProgramCommand(std::uint8_t sub, const std::uint8_t* value, std::uint32_t answerTimeout)
{
    std::uint8_t payload[5] = {sub};
    if (value != nullptr) std::memcpy(payload + 1, value, 4);
    std::uint8_t request[sizeof payload + frame::kOverhead];
    frame::Build(request, kProgram, payload, value != nullptr ? 5 : 1);
    return Acknowledges(SendFrame(request, nullptr, 0, nullptr, answerTimeout), kProgram);
}

bool CDeviceLink::ProgramBegin() { return ProgramCommand(0x01, nullptr, kAnswerTimeoutMs); }
bool CDeviceLink::ProgramFinish() { return ProgramCommand(0x02, nullptr, kFinishAnswerTimeoutMs); }

bool CDeviceLink::ProgramSetAddress(std::uint32_t value)
{
    std::uint8_t bytes[4];
    frame::PutLe32(bytes, value);
    return ProgramCommand(0x03, bytes, kAnswerTimeoutMs);
}

bool CDeviceLink::ProgramSetLength(std::uint32_t value)
{
    std::uint8_t bytes[4];
    frame::PutLe32(bytes, value);
    return ProgramCommand(0x04, bytes, kAnswerTimeoutMs);
}

bool CDeviceLink::ProgramSetParam(std::uint32_t value, int kind)
{
    std::uint8_t sub;
    switch (kind) {
    case 1: sub = 0x05; break;
    case 2: sub = 0x06; break;
    case 4: sub = 0x07; break;
    default: return false;
    }
    std::uint8_t bytes[4];
    frame::PutLe32(bytes, value);
    return ProgramCommand(sub, bytes, kAnswerTimeoutMs);
}

bool CDeviceLink::WriteBlock(std::uint32_t address, const std::uint8_t* data, std::uint32_t count)
{
    // The frame's 16-bit length field must hold count + 10.
    if (count > kMaxBlockBytes) return false;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[count + 256]);
    if (!buffer) return false;
    frame::PutLe32(buffer.get() + 3, address);
    frame::PutLe16(buffer.get() + 7, count);
    if (count != 0) std::memcpy(buffer.get() + 9, data, count);
    frame::Build(buffer.get(), kWriteBlock, buffer.get() + 3, count + 6);
    return Acknowledges(SendFrame(buffer.get(), nullptr, 0, nullptr, kAnswerTimeoutMs), kWriteBlock);
}
