#include "shell/korvel_dlg.h"

#include <new>

#include "binding/module_manager.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "shell/dialog_templates.h"
#include "shell/failure_tip.h"
#include "shell/work_folder.h"
#include "upgrade/framework_error.h"

void CProgressCtrl::SetRange32(std::int32_t lower, std::int32_t upper)
{
    m_lower = lower;
    m_upper = upper;
    Changed();
}

void CProgressCtrl::SetPos(std::int32_t position)
{
    m_position = position;
    Changed();
}

// A view attached late gets the current range and position at once, because changes made without a
// view were reported to nobody.
void CProgressCtrl::Attach(IView* view)
{
    m_view = view;
    Changed();
}

void CProgressCtrl::Changed()
{
    if (m_view) m_view->ProgressChanged(m_lower, m_upper, m_position);
}

// The component manager must be started before the dialog is constructed: the link takes it here,
// and without one it has no port.
CKorvelDlg::CKorvelDlg() : m_link(theModuleManager.m_pComManager), m_pLink(&m_link) {}

CKorvelDlg::~CKorvelDlg() = default;

void CKorvelDlg::SetStatusText(std::string text)
{
    m_statusText = std::move(text);
    ShowStatusText(m_statusText);
}

void CKorvelDlg::ShowStatusText(const std::string&) {}

void CKorvelDlg::UpgradeFirmware()
{
    m_lastResult = korvel::UpgradeFirmware(*m_pLink, *this, korvel::kPackageFileName);
}

bool CKorvelDlg::DownloadFirmware(const korvel::FirmwarePackageHeader& header, const std::uint8_t* image)
{
    m_lastResult = {};
    return korvel::DownloadFirmware(*m_pLink, *this, header, image, m_lastResult);
}

void CKorvelDlg::UpdateDebugModule()
{
    m_lastResult = korvel::UpdateDebugModule(*m_pLink, theModuleManager.m_pComManager, *this, korvel::kHexFileName);
}

// Catches only framework exceptions and failed allocations; any other exception leaves Click
// before it sets the new tip.
template <typename Handler>
void CKorvelDlg::Guarded(Handler handler)
{
    try {
        handler();
    } catch (const CFrameworkException& error) {
        ShowFrameworkError(error.what());
    } catch (const std::bad_alloc&) {
        ShowFrameworkError(CMemoryException().what());
    }
}

namespace {

// The outcome the user is told: the procedure's own, made exact by what the
// transport said of its last Open and transfer.
korvel::Outcome Told(const korvel::ProcedureResult& result, const CDeviceLink& link)
{
    return korvel::Refine(result, link, theModuleManager.m_pComManager != nullptr);
}

}  // namespace

void CKorvelDlg::NoteAtStart() { SetTip(korvel::WorkFolderNote(UserReadsChinese())); }

void CKorvelDlg::SetTip(std::string text)
{
    // An unchanged text does not reach ShowTip, for example when an already empty tip is cleared.
    if (text == m_tipText) return;
    m_tipText = std::move(text);
    ShowTip(m_tipText);
}

template <typename Procedure>
void CKorvelDlg::Click(Procedure procedure, const plat::PathChar* fileName)
{
    // Opened with a file it does not read: nothing else is written in its place.
    if (korvel::WorkFolderRefused()) {
        SetTip(korvel::WorkFolderNote(UserReadsChinese()));
        DropQueuedInput();
        return;
    }
    SetTip({});
    m_lastResult = {};  // a framework error leaves no result: no tip, its own box
    Guarded(procedure);
    korvel::TipFacts facts;
    facts.result = &m_lastResult;
    // Which procedure ran decides what the tip says was left on the device.
    facts.firmware = plat::PathString(fileName) == plat::PathString(korvel::kPackageFileName);
    facts.told = Told(m_lastResult, *m_pLink);
    if (facts.told != korvel::Outcome::Success) {
        const plat::PathString folder = plat::CurrentDirectory();
        plat::PathString path = folder;
        // A root ("/", "C:\\") ends in its separator already.
        if (path.empty() || path.back() != plat::kDirSeparator) path += plat::kDirSeparator;
        path += fileName;
        facts.folder = plat::ToUtf8(folder);
        facts.fileName = plat::ToUtf8(fileName);
        facts.path = plat::ToUtf8(path);
        plat::FileError why = plat::FileError::None;
        plat::InputFile::Open(path, &why);
        facts.fileMissing = why == plat::FileError::Missing;
    }
    // What queued up during the run goes first: a click held back then must
    // not put away the tip it never saw.
    const bool closeAsked = DropQueuedInput();
    SetTip(korvel::FailureTip(facts, UserReadsChinese()));
    if (closeAsked) {
        // The result is on the screen now (status line and tip); the close waits for the user's word.
        const bool zh = UserReadsChinese();
        std::string question =
            zh ? "运行期间收到关闭窗口的请求。\n" : "The window was asked to close during the run.\n";
        question.append(m_statusText);
        if (!m_tipText.empty()) question.append("\n").append(m_tipText);
        question.append(zh ? "\n现在关闭窗口吗？" : "\nClose the window now?");
        if (AskToClose(question)) CloseWindow();
    }
}

void CKorvelDlg::OnClickedUpgrade()
{
    Click([this] { UpgradeFirmware(); }, korvel::kPackageFileName);
}

void CKorvelDlg::OnClickedUpdate()
{
    Click([this] { UpdateDebugModule(); }, korvel::kHexFileName);
}

void CKorvelDlg::OnSysCommand(std::uint32_t id, std::intptr_t parameter)
{
    // Windows uses the low four bits of a system command itself, so they are masked off: 0x0012
    // still opens the About box.
    if ((id & 0xFFF0) == dlg::kIdmAboutBox) {
        RunAboutBox();
    } else {
        DefaultSysCommand(id, parameter);
    }
}

// A 32-pixel icon in a 101-pixel client width gets x = 70 / 2 = 35. In a width of 20 it gets -11 /
// 2 = -5, where rounding down would give -6.
CKorvelDlg::Point CKorvelDlg::IconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight)
{
    // Signed division, truncating toward zero, as the window's paint handler has it.
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}
