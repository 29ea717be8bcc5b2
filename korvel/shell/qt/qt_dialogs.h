// The Qt backend of the dialog layer: the two templates laid out as widgets,
// and the main dialog's drawing of what CKorvelDlg holds.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <memory>

#include "shell/dialog_templates.h"
#include "shell/korvel_dlg.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace qtshell {

// The user's language: Chinese where the user interface or the locale is.
// The technician's dialog and the station window decide it alike.
bool UserInterfaceIsChinese();

// "MS Shell Dlg" at 9 points, or the nearest font here that has the Chinese glyphs.
QFont DialogFont();
dlg::Metrics DialogMetrics(const QFont& font);
QIcon ProgramIcon();

// A dialog whose controls come from a template; each control carries its id
// in the "controlId" property.
class TemplateDialog : public QDialog {
public:
    explicit TemplateDialog(const dlg::Template& layout, QWidget* parent = nullptr);
    QWidget* Control(int id) const;
    const dlg::Metrics& metrics() const { return m_metrics; }
    // The client height the template gives, in pixels.
    int templateHeight() const { return m_templateHeight; }

private:
    dlg::Metrics m_metrics;
    int m_templateHeight;
};

// CAboutDlg: template 100.
class AboutDialog final : public TemplateDialog {
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

class MainWindow;

// CKorvelDlg on Qt: template 102, its two buttons wired to the click
// handlers, the status line and the bar drawn at once when they change.
class QtKorvelDlg final : public CKorvelDlg, private CProgressCtrl::IView {
public:
    QtKorvelDlg();
    ~QtKorvelDlg() override;

    QDialog& window();
    QWidget* Control(int id) const;
    // The entries the window menu would get: a separator, then the About item.
    std::unique_ptr<QMenu> CreateContextMenu();
    // The tip under the bar (a tooltip-styled part of the dialog); hidden
    // when there is none.
    QLabel* Tip() const { return m_tip; }
    // Lays the tip out under the bar and sizes the dialog to hold it.
    void PlaceTip();

private:
    void ShowStatusText(const std::string& text) override;
    void RunAboutBox() override;
    void ShowFrameworkError(const std::string& message) override;
    void ProgressChanged(std::int32_t lower, std::int32_t upper, std::int32_t position) override;
    bool DropQueuedInput() override;
    bool AskToClose(const std::string& question) override;
    void CloseWindow() override;
    bool UserReadsChinese() const override;
    void ShowTip(const std::string& text) override;

    std::unique_ptr<MainWindow> m_window;
    QLabel* m_status = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_tip = nullptr;
};

}  // namespace qtshell
