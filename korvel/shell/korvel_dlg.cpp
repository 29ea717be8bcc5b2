#include "shell/korvel_dlg.h"

#include <new>

#include "binding/module_manager.h"
#include "shell/dialog_templates.h"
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

void CProgressCtrl::Attach(IView* view)
{
    m_view = view;
    Changed();
}

void CProgressCtrl::Changed()
{
    if (m_view) m_view->ProgressChanged(m_lower, m_upper, m_position);
}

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

void CKorvelDlg::OnClickedUpgrade()
{
    Guarded([this] { UpgradeFirmware(); });
    DropQueuedInput();
}

void CKorvelDlg::OnClickedUpdate()
{
    Guarded([this] { UpdateDebugModule(); });
    DropQueuedInput();
}

void CKorvelDlg::OnSysCommand(std::uint32_t id, std::intptr_t parameter)
{
    if ((id & 0xFFF0) == dlg::kIdmAboutBox) {
        RunAboutBox();
    } else {
        DefaultSysCommand(id, parameter);
    }
}

CKorvelDlg::Point CKorvelDlg::IconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight)
{
    // Signed division, truncating toward zero, as the window's paint handler has it.
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}
