// CKorvelApp on Qt: the toolkit's start-up stands where the common controls
// were registered; the Windows-only steps do nothing here.
#pragma once

#include <QApplication>
#include <memory>

#include "shell/korvel_app.h"

namespace qtshell {

class QtKorvelApp final : public CKorvelApp {
public:
    QtKorvelApp() = default;
    ~QtKorvelApp() override;

    // The command line the toolkit is started with; set before InitInstance.
    void SetArguments(int& argc, char** argv);

protected:
    void InitCommonControls(std::uint32_t structSize, std::uint32_t classes) override;
    std::unique_ptr<CKorvelDlg> CreateMainDialog() override;
    void RunModal(CKorvelDlg& dialog) override;
    int PlatformExitInstance() override;

private:
    int* m_argc = nullptr;
    char** m_argv = nullptr;
    std::unique_ptr<QApplication> m_application;  // when we started the toolkit
};

// SIGINT and SIGTERM close the open dialogs, so the program shuts down the
// normal way (Strell released and unloaded) instead of dying.
void CloseDialogsOnTerminationSignals();

}  // namespace qtshell
