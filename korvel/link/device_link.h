// The program's connection to the device being upgraded (USB 0483:5757):
// a packet port from the transport plug-in, the request/answer exchange, and
// the loader's commands on top of it.
#pragma once

#include <cstdint>
#include <vector>

#include "components.h"
#include "icom_manager.h"
#include "link/exchange_result.h"

inline constexpr std::int32_t kDeviceVendorId = 0x0483;
inline constexpr std::int32_t kDeviceProductId = 0x5757;

inline constexpr std::uint32_t kWriteTimeoutMs = 1000;
inline constexpr std::uint32_t kAnswerBufferSize = 4096;
// The largest block whose frame length still fits the 16-bit length field.
inline constexpr std::uint32_t kMaxBlockBytes = 0xFFFF - 10;
// How late a loader can still answer: erasing its whole flash (128 pages at
// up to 40 ms each) takes 5.1 s, and a request queued behind the erase is
// answered after it. Twice that covers a slow bus: the link waits this long
// for what settles an owed answer, and fails what it could not settle.
inline constexpr std::uint32_t kLateAnswerBoundMs = 10000;

// The link reads every answer stream as an in-order device's: answers come in
// the order of the requests, and any of them may be missing, late by any
// amount, short, or repeated before the next one comes. Three consequences
// carry every decision below:
// - a request's own acknowledgement proves that no earlier request will be
//   answered any more;
// - no request goes out while an earlier one with the same code may still be
//   answered: a ping goes first, and its answer (or, with a ping itself owed,
//   the bound) settles what came before;
// - a final acknowledgement is proven by the answer to a ping sent behind it:
//   any frame between the two was one too many, and shifted the stream.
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

    // Before a procedure counts its last acknowledgement as proof: a ping,
    // whose answer must be the next frame. False, with LastExchange
    // ExtraAnswer when the device sent a frame nobody asked for (now or at
    // any time since the connection was made), or Unproven when the ping
    // went unanswered.
    bool Confirm();
    // Answers owed by requests that ended without them, not yet arrived.
    std::size_t OwedAnswers() const { return m_owed.size(); }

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
    // Whether each block is looked before: an answer that came twice shows
    // then, before it can stand in for a later block's lost one. The debug
    // module needs it (no finish of the device's checks that every block
    // came); the firmware's finish does.
    void LookBeforeEveryBlock(bool look) { m_lookEveryBlock = look; }

private:
    // One answer frame off the port into `answer` (kAnswerBufferSize bytes):
    // its status, or a link code. The rest of the frame, once its length has
    // come, gets restTimeout (0: the same as the length). `length` is the
    // frame's, 0 until a whole frame came:
    // a frame whose rest did not come stays half read, and the next read
    // begins with its rest.
    ExchangeResult ReadFrame(std::uint32_t answerTimeout, std::uint8_t* answer, std::uint32_t* length,
                             std::uint32_t restTimeout = 0);
    // ReadAnswer for the request with code `command`, by the ledger: late
    // answers still owed are counted off and reading goes on within the same time-out.
    ExchangeResult ReadAnswerTo(std::uint8_t command, std::uint32_t answerTimeout, std::uint8_t* payload,
                                std::uint32_t capacity, std::uint32_t* payloadLength);
    // A moment's look at what arrived: owed answers are counted off, anything
    // else marks the stream as shifted.
    void Look();
    // Before a request with `command`: while an earlier one with that code may
    // still be answered, a ping settles it. False when it could not within
    // the bound (the request must not go out) or the stream shifted.
    bool Sync(std::uint8_t command);
    bool OwesCode(std::uint8_t command) const;
    // Writes one ping request, counted as a request; Write's result.
    HRESULT WritePing();
    // Counts off one owed answer that `status` can be; false when none is owed.
    bool CountOff(ExchangeResult status);
    void Owe(std::uint8_t command);
    // One more answer came (its length field was read): false, and the
    // stream marked as shifted, when there are now more answers than requests.
    bool Counted();
    void Forget();
    bool ProgramCommand(std::uint8_t sub, const std::uint8_t* value, std::uint32_t answerTimeout);

    IPacketPort* m_pPort = nullptr;
    std::int32_t m_nLoaderMode = 0;
    std::uint32_t m_modeWord = 0;
    ExchangeResult m_lastExchange = ExchangeResult::NotAnswered;
    // The ledger: one entry per exchange that ended without its answer, which
    // may still come; such an answer is counted off, never taken for a later
    // request's. Forgotten when a later request's own answer comes, or a
    // ping's behind them, and when the link disconnects or the device restarts.
    struct Owed {
        std::uint8_t command;
        std::uint64_t since;
    };
    std::vector<Owed> m_owed;
    // Requests that asked for an answer, and answers that came, since the
    // connection was made: more answers than requests is a shifted stream,
    // whatever their codes.
    std::uint64_t m_requests = 0;
    std::uint64_t m_answers = 0;
    // The device sent an answer nobody asked for: until the link disconnects,
    // no acknowledgement can be trusted and no request is sent.
    bool m_shifted = false;
    // An owed answer could not be settled within the bound: until the link
    // connects again, no request goes out and no acknowledgement is trusted.
    bool m_unsettled = false;
    // The last answer was longer than the answer buffer: its rest is Purge's.
    bool m_truncated = false;
    // A frame whose length field came but whose rest did not in time (an
    // answer split across its time-out): the next read goes on with its rest,
    // and nothing purges what the port kept of it meanwhile.
    std::uint8_t m_partHead[2] = {};
    std::uint32_t m_partLength = 0;
    bool m_lookEveryBlock = false;
    // Purge, unless a frame is half read: its rest is the next thing the device sends.
    void PurgeBetweenFrames();
};
