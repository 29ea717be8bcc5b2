#include "link/device_link.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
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
constexpr std::uint8_t kFinishSub = 0x02;  // Program's end of programming

constexpr std::uint8_t kQueryInfoSelector = 0x05;
constexpr std::uint32_t kPingAnswerTimeoutMs = 200;
constexpr std::uint32_t kAnswerTimeoutMs = 1000;
constexpr std::uint32_t kFinishAnswerTimeoutMs = 3000;
constexpr std::uint32_t kStatusOnePauseMs = 100;
// The pings of our own that settle or prove the stream wait as long as any
// command: a loader slow to answer pings is no less honest for it.
constexpr std::uint32_t kProvingPingTimeoutMs = kAnswerTimeoutMs;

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
    // A connection starts with a stream of its own: nothing is counted from
    // before but the answers still owed from the last tries (a ping answered
    // late), which are kept until they come.
    m_shifted = false;
    m_unsettled = false;
    m_truncated = false;
    m_partLength = 0;
    m_requests = m_owed.size();
    m_answers = 0;
    // An open port whose ping failed stays open; the next try opens it again.
    return Ping();
}

void CDeviceLink::Disconnect()
{
    if (m_pPort == nullptr) return;
    m_pPort->Purge();
    m_pPort->Close();
    Forget();
}

void CDeviceLink::Forget()
{
    m_partLength = 0;
    m_owed.clear();
    m_requests = 0;
    m_answers = 0;
    m_shifted = false;
    m_unsettled = false;
    m_truncated = false;
}

ExchangeResult CDeviceLink::SendFrame(const std::uint8_t* frameBytes, std::uint8_t* payload, std::uint32_t capacity,
                                      std::uint32_t* payloadLength, std::uint32_t answerTimeout)
{
    if (m_pPort == nullptr) return m_lastExchange = ExchangeResult::NoPort;
    const std::uint32_t length = frame::GetLe16(frameBytes);
    const std::uint8_t command = frameBytes[2];
    // A request without an answer (a reset) cannot be confused by a stray one.
    if (answerTimeout != 0) {
        // What came since the last exchange: late answers are counted off, an
        // answer nobody asked for means every later one is shifted. The rest
        // of an answer longer than the buffer is Purge's to drop. Only before
        // the requests whose answer decides something on its own (the mode
        // query, the finish, and any request sent on its own): a look costs a
        // bus round trip, as much again as a block's exchange, and a shift
        // among the hand-over and the blocks shows at the finish or at the
        // ping that confirms the last block.
        const bool finish = command == kProgram && frameBytes[3] == kFinishSub;
        const bool decides =
            finish || !(command == kWriteBlock || command == kProgram) || (command == kWriteBlock && m_lookEveryBlock);
        if (!std::exchange(m_truncated, false) && decides) Look();
        if (m_shifted) return m_lastExchange = ExchangeResult::ExtraAnswer;
        if (m_unsettled || !Sync(command)) {
            return m_lastExchange = m_shifted ? ExchangeResult::ExtraAnswer : ExchangeResult::Unproven;
        }
    }
    PurgeBetweenFrames();
    // Counted before the write: a write that reports failure may still have gone out.
    if (answerTimeout != 0) ++m_requests;
    if (m_pPort->Write(frameBytes, length, 0, kWriteTimeoutMs) != 0 || answerTimeout == 0) {
        return m_lastExchange = ExchangeResult::NotAnswered;
    }
    const ExchangeResult result = ReadAnswerTo(command, answerTimeout, payload, capacity, payloadLength);
    if (result == FromStatus(1)) plat::Pause(kStatusOnePauseMs);
    return m_lastExchange = result;
}

ExchangeResult CDeviceLink::ReadFrame(std::uint32_t answerTimeout, std::uint8_t* answer, std::uint32_t* length,
                                      std::uint32_t restTimeout)
{
    answer[0] = 0;
    answer[1] = 0;
    *length = 0;
    std::uint32_t frameLength = m_partLength;
    std::uint32_t rest = answerTimeout;
    if (frameLength != 0) {
        // The rest of a frame begun before: it comes first.
        std::memcpy(answer, m_partHead, 2);
    } else {
        if (m_pPort->Read(answer, 2, 0, answerTimeout) < 0) return ExchangeResult::ReadFailed;
        const std::uint32_t field = frame::GetLe16(answer);
        m_truncated = field > kAnswerBufferSize;
        // A length field below its own size cannot be an answer; no wrapped count may reach the port.
        if (field < 2) return ExchangeResult::BadAnswer;
        frameLength = std::min<std::uint32_t>(field, kAnswerBufferSize);
        rest = restTimeout != 0 ? restTimeout : answerTimeout;
    }
    if (m_pPort->Read(answer + 2, frameLength - 2, 0, rest) < 0) {
        m_partLength = frameLength;
        std::memcpy(m_partHead, answer, 2);
        return ExchangeResult::ReadFailed;
    }
    m_partLength = 0;
    // Without a status byte it answers nothing: not counted, and the
    // request it came for is owed as if it had not been answered.
    if (frameLength < 3) return ExchangeResult::BadAnswer;
    *length = frameLength;
    return FromStatus(answer[2]);
}

void CDeviceLink::PurgeBetweenFrames()
{
    if (m_partLength == 0) m_pPort->Purge();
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

// Whether a status is the acknowledgement code of one of the loader's commands.
bool IsCommandCode(ExchangeResult status)
{
    for (const std::uint8_t code : {kPing, kPrepare, kQueryInfo, kReset, kProgram, kWriteBlock}) {
        if (Acknowledges(status, code)) return true;
    }
    return false;
}

// A look at the port that does not wait: the shortest time-out a transport takes.
constexpr std::uint32_t kLookMs = 1;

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

void CDeviceLink::Owe(std::uint8_t command) { m_owed.push_back({command, plat::NowMilliseconds()}); }

bool CDeviceLink::Counted()
{
    if (++m_answers > m_requests) m_shifted = true;
    return !m_shifted;
}

bool CDeviceLink::CountOff(ExchangeResult status)
{
    if (!IsStatus(status)) return false;
    // The oldest first: answers come in the order they were asked for.
    const auto owed =
        std::find_if(m_owed.begin(), m_owed.end(), [status](const Owed& o) { return Acknowledges(status, o.command); });
    if (owed == m_owed.end()) return false;
    m_owed.erase(owed);
    return true;
}

bool CDeviceLink::OwesCode(std::uint8_t command) const
{
    return std::any_of(m_owed.begin(), m_owed.end(), [command](const Owed& o) { return o.command == command; });
}

ExchangeResult CDeviceLink::ReadAnswerTo(std::uint8_t command, std::uint32_t answerTimeout, std::uint8_t* payload,
                                         std::uint32_t capacity, std::uint32_t* payloadLength)
{
    if (m_pPort == nullptr) return ExchangeResult::NoPort;
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return ExchangeResult::BadAnswer;
    // A late answer still owed is counted off and reading goes on within the
    // same time-out. Any other status is this request's result, as it is.
    const std::uint64_t deadline = plat::NowMilliseconds() + answerTimeout;
    std::uint32_t timeout = answerTimeout;
    bool ownCodeCountedOff = false;
    for (;;) {
        std::uint32_t length = 0;
        const ExchangeResult status = ReadFrame(timeout, answer.get(), &length);
        if (length != 0 && !Counted()) return ExchangeResult::ExtraAnswer;
        if (Acknowledges(status, command) && command == kPing && OwesCode(kPing)) {
            // A ping's answer says only that the device is there, whichever
            // ping it answers: it is taken, and one ping answer stays owed.
            CountOff(status);
            Owe(kPing);
            CopyPayload(answer.get(), length, payload, capacity, payloadLength);
            return status;
        }
        if (Acknowledges(status, command) && !OwesCode(command)) {
            // Its own answer: in order, nothing asked before it will be answered now.
            m_owed.clear();
            CopyPayload(answer.get(), length, payload, capacity, payloadLength);
            return status;
        }
        if (CountOff(status)) {
            // Sync keeps requests of one code apart; where it could not (the
            // device went quiet), an answer like this one's own proves nothing.
            ownCodeCountedOff = ownCodeCountedOff || Acknowledges(status, command);
            const std::uint64_t now = plat::NowMilliseconds();
            if (now < deadline) {
                timeout = static_cast<std::uint32_t>(deadline - now);
                continue;
            }
        } else if (status == ExchangeResult::BadAnswer) {
            // Short: its own answer may still come.
            Owe(command);
            return status;
        } else if (status != ExchangeResult::ReadFailed) {
            if (!IsStatus(status)) return status;
            CopyPayload(answer.get(), length, payload, capacity, payloadLength);
            // Another status is this request's result, a failure. A refusal
            // with nothing owed is this request's own answer. Another
            // command's code looks like a frame standing in for this one's
            // answer (a copy, chatter), and a refusal with something owed may
            // be that request's: this one's answer may still come, and is owed.
            if (m_owed.empty() && !IsCommandCode(status)) return status;
            Owe(command);
            return status;
        }
        // Ended without its answer, which may yet come.
        Owe(command);
        return ownCodeCountedOff ? ExchangeResult::Unproven : ExchangeResult::ReadFailed;
    }
}

void CDeviceLink::Look()
{
    if (m_pPort == nullptr || m_shifted) return;
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return;
    // Bounded: each frame read either pays off an owed answer or ends the look.
    for (;;) {
        std::uint32_t length = 0;
        const ExchangeResult status = ReadFrame(kLookMs, answer.get(), &length, kAnswerTimeoutMs);
        if (status == ExchangeResult::ReadFailed && length == 0) return;  // quiet
        if (Counted() && CountOff(status)) continue;
        m_shifted = true;
        return;
    }
}

bool CDeviceLink::Sync(std::uint8_t command)
{
    // A ping is the one request whose answer can stand for any other ping's.
    if (command == kPing || !OwesCode(command)) return true;
    std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
    if (!answer) return false;
    // A ping behind the owed requests: in order, its answer comes after
    // theirs, so once it has come none of them will be answered. Pings owed
    // from before are answered ahead of it, so its answer is the one after theirs.
    const auto pingsOwed = static_cast<std::size_t>(
        std::count_if(m_owed.begin(), m_owed.end(), [](const Owed& o) { return o.command == kPing; }));
    std::uint64_t until = plat::NowMilliseconds() + kProvingPingTimeoutMs;
    for (const Owed& owed : m_owed) {
        if (owed.command == command) until = std::max(until, owed.since + kLateAnswerBoundMs);
    }
    PurgeBetweenFrames();
    const bool written = WritePing() == 0;
    std::size_t pingsSeen = 0;
    while (written) {
        const std::uint64_t now = plat::NowMilliseconds();
        if (now >= until) break;
        std::uint32_t length = 0;
        const ExchangeResult status = ReadFrame(static_cast<std::uint32_t>(until - now), answer.get(), &length);
        if (length != 0 && !Counted()) return false;
        if (!IsStatus(status)) break;  // quiet to the end, short, or gone
        if (Acknowledges(status, kPing) && ++pingsSeen > pingsOwed) {
            m_owed.clear();
            return true;
        }
        // An owed request's answer, by its code or, failing that, as a refusal of the oldest.
        if (!CountOff(status)) {
            if (m_owed.empty()) {
                m_shifted = true;
                return false;
            }
            m_owed.erase(m_owed.begin());
        }
    }
    // Not settled within the bound: the request does not go out, since its
    // answer could not be told from theirs, and until the connection is made
    // again no acknowledgement proves anything.
    Owe(kPing);
    m_unsettled = true;
    return false;
}

bool CDeviceLink::Confirm()
{
    if (m_pPort == nullptr) return false;
    bool unanswered = m_unsettled;
    if (!m_shifted && !m_unsettled && WritePing() == 0) {
        std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kAnswerBufferSize]);
        if (!answer) return false;
        std::uint32_t length = 0;
        const ExchangeResult status = ReadFrame(kProvingPingTimeoutMs, answer.get(), &length);
        // The acknowledgement was the request's own: nothing was owed, and in
        // order the ping's answer is the next frame. Anything else came
        // between, and the acknowledgement may have been that.
        if ((length == 0 || Counted()) && IsStatus(status)) {
            if (Acknowledges(status, kPing)) return true;
            m_shifted = true;
        } else if (!m_shifted) {
            Owe(kPing);
            unanswered = true;
        }
    }
    m_lastExchange = m_shifted    ? ExchangeResult::ExtraAnswer
                     : unanswered ? ExchangeResult::Unproven
                                  : ExchangeResult::NotAnswered;
    return false;
}

HRESULT CDeviceLink::WritePing()
{
    std::uint8_t request[frame::kOverhead];
    frame::Build(request, kPing, nullptr, 0);
    // Counted before the write: a write that reports failure may still have gone out.
    ++m_requests;
    return m_pPort->Write(request, sizeof request, 0, kWriteTimeoutMs);
}

bool CDeviceLink::Ping()
{
    if (m_pPort == nullptr) {
        m_lastExchange = ExchangeResult::NoPort;
        return false;
    }
    // Straight to the port: no purge before, and only a negative write fails.
    if (WritePing() < 0) {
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
    // The device restarts instead of answering; the write's outcome is not
    // looked at. What it owed is lost with the restart.
    SendFrame(request, nullptr, 0, nullptr, 0);
    m_owed.clear();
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
bool CDeviceLink::ProgramFinish() { return ProgramCommand(kFinishSub, nullptr, kFinishAnswerTimeoutMs); }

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
