// A device that takes longer than the 2000 ms pause to come back from its
// reset into the loader: both procedures wait for it a bounded time, on the
// virtual clock, and say so when it never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "binding/module_manager.h"
#include "device_bench.h"
#include "fixture.h"
#include "recording_report.h"
#include "test_files.h"
#include "upgrade/procedures.h"

using namespace korvel;

TEST(RestartTest, BothProceduresWaitForASlowRestartAndNameADeviceThatNeverCame)
{
    const auto image = testfiles::Pattern(300);
    const auto module = testfiles::Pattern(100);
    // clang-format off
    const struct {
        devsim::Millis restartMs;
        Outcome outcome;
    } cases[] = {
        {1900, Outcome::Success},
        {2100, Outcome::Success},
        {5000, Outcome::Success},
        {20000, Outcome::DeviceDidNotReturn},
    };
    // clang-format on
    for (const bool firmware : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(firmware ? "firmware, " : "debug module, ") + std::to_string(c.restartMs) + " ms");
            fixture::TempDir dir;
            fixture::ScopedCwd cwd(dir.path());
            testfiles::Write(dir / "STM32.fw", testfiles::Package(image));
            testfiles::Write(dir / "JTAG.hex", testfiles::Hex(kModuleAddress, module));
            DeviceBench bench;  // in its firmware: both procedures reset it into the loader
            bench.device.options().restartMs = c.restartMs;
            CDeviceLink link(theModuleManager.m_pComManager);
            RecordingReport report;
            const ProcedureResult result =
                firmware ? UpgradeFirmware(link, report, kPackageFileName)
                         : UpdateDebugModule(link, theModuleManager.m_pComManager, report, kHexFileName);
            EXPECT_EQ(result.outcome, c.outcome) << Describe(result.outcome);

            // The 2000 ms pause as ever; after it, retries of 200 ms only while the device is away.
            const auto restart = std::find(bench.pauses.begin(), bench.pauses.end(), kRestartPauseMs);
            ASSERT_NE(restart, bench.pauses.end());
            const std::uint32_t waited = std::accumulate(restart + 1, bench.pauses.end(), 0u);
            EXPECT_TRUE(std::all_of(restart + 1, bench.pauses.end(), [](auto ms) { return ms == kRestartRetryMs; }));
            if (c.restartMs <= kRestartPauseMs) {
                EXPECT_EQ(waited, 0u);
            } else {
                EXPECT_GE(kRestartPauseMs + waited, std::min<devsim::Millis>(c.restartMs, kRestartGraceMs));
            }
            EXPECT_LE(waited, kRestartGraceMs);
            // Each pause is said as it starts, with the time waited so far.
            ASSERT_FALSE(report.waits.empty());
            EXPECT_EQ(report.waits.front(), "waiting for the loader 2000 ms");
            EXPECT_EQ(report.waits.size(), 1 + waited / kRestartRetryMs);
            if (waited > 0) {
                EXPECT_EQ(report.waits[1], "waiting for the device to restart (2.0 s)");
            }
            if (waited > kRestartRetryMs) {
                EXPECT_EQ(report.waits[2], "waiting for the device to restart (2.2 s)");
            }
            if (c.outcome == Outcome::Success) {
                const auto& flash = bench.device.flash();
                if (firmware) {
                    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
                }
                EXPECT_EQ(report.Texts().back(),
                          firmware ? status_text::kUpgradeSucceeded : status_text::kModuleSucceeded);
            } else {
                EXPECT_EQ(report.Texts().back(), firmware ? status_text::kUpgradeFailed : status_text::kModuleFailed);
                EXPECT_EQ(bench.device.flash(), std::vector<std::uint8_t>(devsim::kFlashSize, 0xFF))
                    << "nothing written";
            }
        }
    }
}
