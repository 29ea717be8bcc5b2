// The main window's logic, independent of any toolkit: the status line, the
// progress bar's 32-bit range and position, the device link, and the two
// click handlers. A backend (Qt, Win32) draws what this holds.
#pragma once

#include <cstdint>
#include <string>

#include "link/device_link.h"
#include "upgrade/procedures.h"

// The progress bar: a 32-bit range and a position; the backend is told of every change.
class CProgressCtrl {
public:
    class IView {
    public:
        virtual void ProgressChanged(std::int32_t lower, std::int32_t upper, std::int32_t position) = 0;

    protected:
        ~IView() = default;
    };

    void SetRange32(std::int32_t lower, std::int32_t upper);
    void SetPos(std::int32_t position);
    std::int32_t lower() const { return m_lower; }
    std::int32_t upper() const { return m_upper; }
    std::int32_t position() const { return m_position; }
    void Attach(IView* view);

private:
    void Changed();
    std::int32_t m_lower = 0;
    std::int32_t m_upper = 100;  // the control's default range
    std::int32_t m_position = 0;
    IView* m_view = nullptr;
};

inline constexpr char kInitialStatusText[] = "信息输出";

class CKorvelDlg : private korvel::IProgressReport {
public:
    // The link is built from the program's bound component manager, so the
    // dialog comes after start-up's binding.
    CKorvelDlg();
    virtual ~CKorvelDlg();
    CKorvelDlg(const CKorvelDlg&) = delete;
    CKorvelDlg& operator=(const CKorvelDlg&) = delete;

    // Replaces the status line's text (control 1002).
    void SetStatusText(std::string text) override;
    const std::string& StatusText() const { return m_statusText; }

    // The click handlers of buttons 1001 and 1004: the procedure, with the
    // framework's own errors reported in its error box.
    void OnClickedUpgrade();
    void OnClickedUpdate();

    // A window-menu command: the About item opens the About box, everything
    // else gets the default processing.
    void OnSysCommand(std::uint32_t id, std::intptr_t parameter);

    // Where a minimised window draws its icon in its client area.
    struct Point {
        int x;
        int y;
        bool operator==(const Point&) const = default;
    };
    static Point IconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

    // The procedures themselves.
    void UpgradeFirmware();
    bool DownloadFirmware(const korvel::FirmwarePackageHeader& header, const std::uint8_t* image);
    void UpdateDebugModule();
    // How the last procedure ended.
    const korvel::ProcedureResult& LastResult() const { return m_lastResult; }
    // Why the last click's procedure failed and what to do next, as the tip
    // beside the status line shows it; "" after a success.
    const std::string& TipText() const { return m_tipText; }
    // Before the window shows: what the start itself has to say (a folder
    // named on the command line that is not there), as the tip.
    void NoteAtStart();
    // A click anywhere in the window, or Esc, puts the tip away.
    void DismissTip() { SetTip({}); }

    CProgressCtrl m_progress;
    CDeviceLink m_link;
    CDeviceLink* m_pLink;

protected:
    // The backend shows the new text at once (the procedures block the thread).
    virtual void ShowStatusText(const std::string& text);
    virtual void RunAboutBox() {}
    virtual void DefaultSysCommand(std::uint32_t, std::intptr_t) {}
    // The framework's standard report for its own errors.
    virtual void ShowFrameworkError(const std::string&) {}
    // Drops the clicks and keys that queued up while a procedure blocked the
    // thread: an impatient second click must not run a whole second procedure
    // against a device that is still restarting.
    // True when a request to close the window (its close box, the window
    // manager's) came meanwhile: it is dropped too, and asked about once the
    // result is shown, never carried out unseen.
    virtual bool DropQueuedInput() { return false; }
    // Asks whether to close now that the run has ended; true closes the window.
    virtual bool AskToClose(const std::string&) { return false; }
    virtual void CloseWindow() {}
    // The user's language: Chinese where the user interface or the locale is.
    virtual bool UserReadsChinese() const { return false; }
    // Shows the tip in its place under the bar until the next click or Esc;
    // "" takes it away.
    virtual void ShowTip(const std::string&) {}

private:
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override { m_progress.SetRange32(lower, upper); }
    void SetProgressPosition(std::int32_t position) override { m_progress.SetPos(position); }
    template <typename Handler>
    void Guarded(Handler handler);
    // One click: the tip goes, the procedure runs, the tip says how it failed.
    template <typename Procedure>
    void Click(Procedure procedure, const plat::PathChar* fileName);
    void SetTip(std::string text);

    std::string m_statusText = kInitialStatusText;
    korvel::ProcedureResult m_lastResult;
    std::string m_tipText;
};
