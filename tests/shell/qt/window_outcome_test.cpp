// The real Qt window over the shipped Taphel, libusb and the device emulated
// through umockdev: it meets every behaviour korvel-cli meets on both
// transports and says the same outcome in the same words. Its tip holds the
// reason and the next step the command line prints beside the record's name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "fault_spec.h"
#include "fixture.h"
#include "shell/qt/qt_dialogs.h"
#include "test_files.h"
#include "transport_cases.h"
#include "settling_pause.h"
#include "usb_emulator.h"

namespace {

class WindowOutcomeTest : public ::testing::TestWithParam<transportcases::Case> {};

}  // namespace

TEST_P(WindowOutcomeTest, SaysWhatTheCommandLineSays)
{
    const transportcases::Case& c = GetParam();
    devsim::Options options;
    options.restartMs = 100;
    options.mode = std::string(c.mode) == "loader" ? devsim::Mode::Loader : devsim::Mode::Firmware;
    std::istringstream faults(c.faults);
    for (std::string fault, error; std::getline(faults, fault, ';');) {
        ASSERT_TRUE(devsim::ApplyFault(fault, options, error)) << error;
    }
    fixture::TempDir dir;
    fixture::ScopedCwd cwd(dir.path());
    transportcases::WriteInputs(dir.path(), c);
    devsim::UsbEmulator emulator({options});
    SettlingPause pause(emulator);
    qtshell::QtKorvelDlg dialog;
    dialog.window().show();
    QApplication::processEvents();

    qobject_cast<QPushButton*>(dialog.Control(std::string(c.procedure) == "firmware" ? 1001 : 1004))->click();
    QApplication::processEvents();
    const korvel::OutcomeRow* row = korvel::RowNamed(c.outcome);
    ASSERT_NE(row, nullptr);
    QLabel* tip = dialog.Tip();
    if (std::string(c.outcome) == "success") {
        EXPECT_TRUE(tip == nullptr || !tip->isVisible()) << tip->text().toStdString();
        EXPECT_EQ(qobject_cast<QLabel*>(dialog.Control(1002))->text().toStdString(), c.says);
        return;
    }
    ASSERT_NE(tip, nullptr);
    const std::string shown = tip->text().toStdString();
    EXPECT_NE(shown.find(std::string("Why: ") + row->reasonEn), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("Next: ") + row->nextEn), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(TheCasesOfTheCommandLine, WindowOutcomeTest, ::testing::ValuesIn(transportcases::kCases),
                         [](const ::testing::TestParamInfo<transportcases::Case>& info) {
                             return transportcases::TestName(info.param);
                         });
