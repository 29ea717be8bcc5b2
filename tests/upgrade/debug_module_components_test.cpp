// The debug-module update when its components misbehave: stand-ins for the
// reader and the image, since the real ones cannot be made to fail on demand.
// The device and the link are real, so "nothing was sent" is seen on the wire.
#include <gtest/gtest.h>

#include <functional>

#include "binding/module_manager.h"
#include "device_bench.h"
#include "stub_com_manager.h"
#include "upgrade/procedures.h"
#include "recording_report.h"

using namespace korvel;

using Strings = std::vector<std::string>;

namespace {

// One scripted result for each component call, all succeeding by default, so a case changes a
// single field and every other step still works. The fakes keep a reference to this object rather
// than a copy, so it has to outlive the manager that holds them.
struct Behaviour {
    HRESULT createReader = S_OK;
    // False makes CreateInstance return createReader, still S_OK, while handing back a null
    // pointer. This is a different failure from an error code, and the update has to check for
    // both.
    bool readerObject = true;
    HRESULT createImage = S_OK;
    HRESULT attach = S_OK;
    HRESULT load = S_OK;
    HRESULT segments = S_OK;
    HRESULT read = S_OK;
};

// Reader and image append to the same list, which is what makes the order of events across the two
// objects comparable.
struct Log {
    Strings events;
};

// Lives as a member of FakeManager, so the reference count is only pretended: AddRef and Release
// return fixed numbers and delete nothing. Release leaves a trace in the log, which is how the
// tests see that the update gave the object back.
class FakeImage final : public IMemoryImage {
public:
    FakeImage(const Behaviour& b, Log& log) : m_b(b), m_log(log) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        m_log.events.push_back("image released");
        return 1;
    }
    HRESULT STDMETHODCALLTYPE DefineRange(std::uint32_t base, std::uint32_t size, std::uint32_t fill) override
    {
        // The numbers are logged in decimal, so an expected string has to spell base, size and
        // fill in decimal too.
        m_log.events.push_back("range " + std::to_string(base) + " " + std::to_string(size) + " " +
                               std::to_string(fill));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clear() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSegments(SegmentDescriptor* d, std::uint32_t* count) override
    {
        if (m_b.segments < 0) return m_b.segments;  // fails and leaves everything as it was
        *count = 1;
        // One segment at the module's start address, 100 bytes long: enough for the 12-byte header
        // and far below the limit of 16383. The update therefore accepts it and goes on to
        // ReadBytes.
        d[0].start = 0x08010000;
        d[0].length = 100;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteBytes(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadBytes(std::uint8_t* buffer, std::uint32_t, std::uint32_t length,
                                        std::uint32_t) override
    {
        if (m_b.read < 0) return m_b.read;
        // A constant fill makes bytes that came from the image easy to recognise in the device's
        // flash afterwards.
        std::fill_n(buffer, length, 0x42);
        return S_OK;
    }

private:
    const Behaviour& m_b;
    Log& m_log;
};

// Like the image, a member of the manager with a pretended reference count. It opens no file, so
// these tests need no JTAG.hex on disk.
class FakeReader final : public IHexFileReader {
public:
    FakeReader(const Behaviour& b, Log& log) : m_b(b), m_log(log) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        m_log.events.push_back("reader released");
        return 1;
    }
    HRESULT STDMETHODCALLTYPE AttachImage(IMemoryImage*) override { return m_b.attach; }
    HRESULT STDMETHODCALLTYPE LoadFile(BSTR name) override
    {
        // Logs the length of the name, not its text: "JTAG.hex" has 8 characters and gives "load
        // 8".
        m_log.events.push_back("load " + std::to_string(SysStringLen(name)));
        return m_b.load;
    }

private:
    const Behaviour& m_b;
    Log& m_log;
};

// Hands out pointers to its own two members, so both fakes stay valid after the update releases
// them and the log can still be read.
class FakeManager final : public StubComManager {
public:
    FakeManager(const Behaviour& b, Log& log) : m_b(b), m_reader(b, log), m_image(b, log) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID, void** ppv) override
    {
        // Only the reader's class id is compared; a request for any other class is answered with
        // the image.
        if (IsEqualGUID(clsid, CLSID_HexFileReader)) {
            *ppv = m_b.readerObject && m_b.createReader >= 0 ? static_cast<IHexFileReader*>(&m_reader) : nullptr;
            return m_b.createReader;
        }
        *ppv = m_b.createImage >= 0 ? static_cast<IMemoryImage*>(&m_image) : nullptr;
        return m_b.createImage;
    }

private:
    const Behaviour& m_b;
    FakeReader m_reader;
    FakeImage m_image;
};

}  // namespace

// Each case breaks one step and compares the complete log, so a missing release, a second one or
// the wrong order fails. An object that was never obtained must not show up as released. The
// S_FALSE case shows that a positive code from LoadFile counts as a failure, although SUCCEEDED
// would accept it.
TEST(DebugModuleComponentsTest, WhatExistsIsReleasedReaderFirstAndNothingIsSent)
{
    // 134217728 is 0x08000000, 131072 is 0x20000 (128 KiB) and 255 is the fill byte 0xFF. Cases
    // that stop at or before AttachImage lack this entry, because the range is defined only after
    // attaching.
    const std::string range = "range 134217728 131072 255";
    // clang-format off
    // clang-format off
    const struct {
        const char* name;
        std::function<void(Behaviour&)> set;
        Outcome outcome;
        Strings log;
        Strings texts;
    } cases[] = {
        {"reader not created", [](auto& b) { b.createReader = REGDB_E_CLASSNOTREG; }, Outcome::ComponentMissing, {}, {}},
        {"reader created without an object", [](auto& b) { b.readerObject = false; }, Outcome::ComponentMissing, {},
         {}},
        {"image not created", [](auto& b) { b.createImage = CO_E_DLLNOTFOUND; }, Outcome::ComponentMissing,
         {"reader released"}, {}},
        {"image not attached", [](auto& b) { b.attach = E_NOINTERFACE; }, Outcome::ComponentMissing,
         {"reader released", "image released"}, {}},
        {"LoadFile answers a positive code", [](auto& b) { b.load = S_FALSE; }, Outcome::HexLoadFailed,
         {range, "load 8", "reader released", "image released"}, {status_text::kHexUnreadable}},
        {"the image cannot list its segments", [](auto& b) { b.segments = E_FAIL; }, Outcome::ModuleUnreadable,
         {range, "load 8", "reader released", "image released"}, {}},
        {"the image cannot hand out its bytes", [](auto& b) { b.read = E_FAIL; }, Outcome::ModuleUnreadable,
         {range, "load 8", "reader released", "image released"}, {}},
    };
    // clang-format on
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour behaviour;
        c.set(behaviour);
        Log log;
        // Declared after behaviour and log, both of which it refers to, so it is destroyed before
        // them.
        FakeManager manager(behaviour, log);
        DeviceBench bench;
        CDeviceLink link(theModuleManager.m_pComManager);
        RecordingReport report;
        EXPECT_EQ(UpdateDebugModule(link, &manager, report, kHexFileName).outcome, c.outcome);
        EXPECT_EQ(log.events, c.log);
        EXPECT_EQ(report.Texts(), c.texts);
        EXPECT_TRUE(report.Progress().empty());
        // No call of any kind reached the simulated port, not even one to open it.
        EXPECT_TRUE(bench.simulation.calls.empty());
    }

    // Without a manager the update ends before it creates anything, and it reports neither text
    // nor progress.
    RecordingReport report;
    CDeviceLink link(nullptr);
    EXPECT_EQ(UpdateDebugModule(link, nullptr, report, kHexFileName).outcome, Outcome::NoManager);
    EXPECT_TRUE(report.events.empty());
}

// The counterpart to the failure table: with default Behaviour the same fakes carry the update
// through to the device, so the failures above come from the changed field and not from the fakes.
TEST(DebugModuleComponentsTest, WorkingStandInsGetTheFullSequence)
{
    Behaviour behaviour;
    Log log;
    FakeManager manager(behaviour, log);
    DeviceBench bench;
    CDeviceLink link(theModuleManager.m_pComManager);
    RecordingReport report;
    EXPECT_TRUE(UpdateDebugModule(link, &manager, report, kHexFileName).ok());
    EXPECT_EQ(log.events.back(), "image released");
    // Flash index 0 is 0x08000000, so 0x10000 is the module's start. The first 12 bytes are the
    // stamped header, which makes offset 12 the first byte that still comes from ReadBytes.
    EXPECT_EQ(bench.device.flash()[0x10000 + 12], 0x42);
}
