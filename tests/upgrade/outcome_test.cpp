// The one outcome table: complete, and Refine telling apart what users must.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "upgrade/outcome.h"
#include "upgrade/procedures.h"

using namespace korvel;

// Walks the whole table, so a new row is checked without touching this test. A row with a new
// status text or exit code fails until that value joins the sets below.
TEST(OutcomeTest, EveryRowHasEveryColumn)
{
    // The empty string is a member so that a row may carry no fixed text for one of the two
    // procedures.
    const std::set<std::string> statusTexts = {
        "",
        status_text::kPackageMissing,
        status_text::kPackageDamaged,
        status_text::kUpgradeSucceeded,
        status_text::kUpgradeFailed,
        status_text::kHexUnreadable,
        status_text::kModuleSucceeded,
        status_text::kModuleFailed,
    };
    const std::set<int> exitCodes = {kExitOk,       kExitUsage, kExitBadInput,   kExitUnavailable,
                                     kExitTempFail, kExitIo,    kExitInterrupted};
    std::set<std::string> names;
    for (const OutcomeRow& row : OutcomeTable()) {
        SCOPED_TRACE(row.name);
        // Addresses are compared, not contents: the lookup must return this very row. If two rows
        // shared an outcome, Row could match only one of them, so a duplicate outcome fails here
        // too.
        EXPECT_EQ(&Row(row.outcome), &row);
        EXPECT_TRUE(names.insert(row.name).second) << "names are unique";
        // The whole name has to match: "device-busy" passes, while a capital, an underscore, a
        // double hyphen or a trailing hyphen fails. Digits are accepted only after the first
        // hyphen.
        EXPECT_TRUE(std::regex_match(row.name, std::regex("[a-z]+(-[a-z0-9]+)*")));
        for (const char* text : {row.reasonEn, row.reasonZh, row.nextEn, row.nextZh}) {
            EXPECT_NE(std::string(text), "");
        }
        EXPECT_TRUE(statusTexts.contains(row.firmwareStatus)) << row.firmwareStatus;
        EXPECT_TRUE(statusTexts.contains(row.moduleStatus)) << row.moduleStatus;
        EXPECT_TRUE(exitCodes.contains(row.exitCode)) << row.exitCode;
        // Comparing the two truth values checks both directions: a failure must not exit with
        // kExitOk, and the two good outcomes must not exit with anything else.
        EXPECT_EQ(row.exitCode == kExitOk, row.outcome == Outcome::Success || row.outcome == Outcome::AlreadyUpgraded);
    }
}

TEST(OutcomeTest, RefineTellsApartWhatTheUserMust)
{
    auto result = [](Outcome outcome) {
        ProcedureResult r;
        r.outcome = outcome;
        r.deviceAnswered = true;
        return r;
    };
    ProcedureResult missing = result(Outcome::PackageUnopenable);
    missing.fileError = plat::FileError::Missing;
    ProcedureResult notRegular = result(Outcome::PackageUnopenable);
    notRegular.fileError = plat::FileError::NotRegular;
    // The two hex results share one outcome and differ only in the fault code, so that code is all
    // Refine has to separate them.
    ProcedureResult hexMissing = result(Outcome::HexLoadFailed);
    hexMissing.hexFault.code = HEX_E_CANNOT_OPEN;
    ProcedureResult hexChecksum = result(Outcome::HexLoadFailed);
    hexChecksum.hexFault.code = HEX_E_CHECKSUM;
    ProcedureResult silentModule = result(Outcome::BlockRefused);
    // With no answer from a device, the open error decides: PORT_E_BUSY turns this BlockRefused
    // into DeviceBusy. With an answer, BlockRefused stands even on PORT_E_TIMEOUT, and only
    // PORT_E_GONE among the cases turns it into DeviceGone.
    silentModule.deviceAnswered = false;
    // clang-format off
    const struct {
        const char* name;
        ProcedureResult result;
        HRESULT transport;
        HRESULT open;
        Outcome told;
    } cases[] = {
        {"no such package", missing, S_OK, S_OK, Outcome::PackageMissing},
        {"a folder for a package", notRegular, S_OK, S_OK, Outcome::PackageNotRegular},
        {"no such hex file", hexMissing, S_OK, S_OK, Outcome::HexUnreadable},
        {"a bad checksum", hexChecksum, S_OK, S_OK, Outcome::HexMalformed},
        {"no device", result(Outcome::DeviceUnreachable), PORT_E_NOT_OPEN, PORT_E_NO_DEVICE, Outcome::DeviceUnreachable},
        {"a device held elsewhere", result(Outcome::DeviceUnreachable), PORT_E_NOT_OPEN, PORT_E_BUSY, Outcome::DeviceBusy},
        {"no permission", result(Outcome::DeviceUnreachable), PORT_E_NOT_OPEN, PORT_E_ACCESS, Outcome::NoAccess},
#ifdef _WIN32
        {"no WinUSB", result(Outcome::DeviceUnreachable), PORT_E_NOT_OPEN, PORT_E_NO_DRIVER, Outcome::WinUsbMissing},
#else
        {"libusb cannot start", result(Outcome::DeviceUnreachable), PORT_E_NOT_OPEN, PORT_E_NO_DRIVER,
         Outcome::UsbUnavailable},
#endif
        {"a module update that never reached a device", silentModule, PORT_E_NOT_OPEN, PORT_E_BUSY, Outcome::DeviceBusy},
        {"pulled out mid-write", result(Outcome::BlockRefused), PORT_E_GONE, S_OK, Outcome::DeviceGone},
        {"a block refused", result(Outcome::BlockRefused), S_OK, S_OK, Outcome::BlockRefused},
        {"a block unanswered", result(Outcome::BlockRefused), PORT_E_TIMEOUT, S_OK, Outcome::BlockRefused},
        {"the finish refused", result(Outcome::FinishRefused), S_OK, S_OK, Outcome::FinishRefused},
        {"success", result(Outcome::Success), S_OK, S_OK, Outcome::Success},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(Refine(c.result, c.transport, c.open), c.told) << c.name;
    }
    EXPECT_STRNE(Name(Outcome::DeviceGone), Name(Outcome::BlockRefused)) << "unplugged and refused boards differ";
}

TEST(OutcomeTest, TheReadmeNamesOnlyOutcomesThereAre)
{
    std::ifstream readme(KORVEL_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme) << "README.md beside the sources";
    std::stringstream text;
    text << readme.rdbuf();
    // The record fields the row names; every outcome name is a row of the table.
    std::set<std::string> known = {"name", "text", "devices"};
    for (const OutcomeRow& row : OutcomeTable()) known.insert(row.name);
    std::smatch line;
    const std::string all = text.str();
    ASSERT_TRUE(std::regex_search(all, line, std::regex("\\| `outcome` \\|([^\\n]*)")));
    const std::string names = line[1];
    int seen = 0;
    const std::regex quoted("`([a-z-]+)`");
    for (std::sregex_iterator it(names.begin(), names.end(), quoted), end; it != end; ++it) {
        EXPECT_TRUE(known.contains((*it)[1])) << (*it)[1];
        ++seen;
    }
    EXPECT_GT(seen, 5);
}

#ifndef _WIN32
// The no-access advice says what this computer lacks: the rule, the group
// (with the command that joins it), a new login, or a new plug-in.
TEST(OutcomeTest, TheNoAccessAdviceFitsWhatIsMissing)
{
    // clang-format off
    const struct {
        const char* name;
        plat::DeviceAccess access;
        const char* says;
        const char* saysZh;
    } cases[] = {
        {"no rule", {false, true, true, true, "ana"}, "install the udev rule 70-korvel.rules", "请安装 udev 规则 70-korvel.rules"},
        {"the rule, not in the group", {true, true, false, false, "ana"},
         "not in the group plugdev: run 'sudo usermod -aG plugdev ana', log in again", "请运行 'sudo usermod -aG plugdev ana'"},
        {"the rule, no such group", {true, false, false, false, "ana"},
         "run 'sudo groupadd plugdev; sudo usermod -aG plugdev ana'", "sudo groupadd plugdev; sudo usermod -aG plugdev ana"},
        {"joined, not since logged in", {true, true, true, false, "ana"},
         "which counts from the next login: log in again", "请重新登录"},
        {"all in place", {true, true, true, true, "ana"},
         "plug the device in again (the rule applies as it arrives)", "请重新插上设备"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string en = korvel::NoAccessNext(c.access, false);
        const std::string zh = korvel::NoAccessNext(c.access, true);
        EXPECT_NE(en.find(c.says), std::string::npos) << en;
        EXPECT_NE(zh.find(c.saysZh), std::string::npos) << zh;
        if (std::string(c.name) != "no rule") {
            EXPECT_EQ(en.find("install the udev rule"), std::string::npos) << "the rule is there: " << en;
        }
    }
}
#endif
