/*
 * Keeps the Qt application object alive around the main dialog. InitCommonControls builds it from
 * what SetArguments stored, RunModal blocks until the dialog closes, and PlatformExitInstance
 * destroys it. SIGINT and SIGTERM travel through a socket pair into the event loop, which rejects
 * the visible dialogs so that RunModal returns.
 */
#include "shell/qt/qt_app.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/qt/qt_dialogs.h"
#include "shell/work_folder.h"

namespace qtshell {

QtKorvelApp::~QtKorvelApp() = default;

void QtKorvelApp::SetArguments(int& argc, char** argv)
{
    // QApplication holds argc by reference and lowers it as it removes its own options, so the
    // caller's variable must outlive it.
    m_argc = &argc;
    m_argv = argv;
}

void QtKorvelApp::InitCommonControls(std::uint32_t, std::uint32_t)
{
    if (QApplication::instance() != nullptr) return;  // a host (a test) started the toolkit already
    static int noArgc = 1;
    static char name[] = "korvel";
    static char* noArgv[] = {name, nullptr};
    m_application = std::make_unique<QApplication>(m_argc ? *m_argc : noArgc, m_argv ? m_argv : noArgv);
    // What Qt left of the arguments: a folder or a file to work beside (the desktop entry's %f).
    if (m_argc && *m_argc > 1) korvel::EnterWorkFolder(m_argv[1]);
    QApplication::setApplicationName(QStringLiteral("Korvel"));
    QApplication::setWindowIcon(ProgramIcon());
    CloseDialogsOnTerminationSignals();
}

std::unique_ptr<CKorvelDlg> QtKorvelApp::CreateMainDialog() { return std::make_unique<QtKorvelDlg>(); }

void QtKorvelApp::RunModal(CKorvelDlg& dialog) { static_cast<QtKorvelDlg&>(dialog).window().exec(); }

int QtKorvelApp::PlatformExitInstance()
{
    // Ends Qt before static destruction reaches theApp; does nothing when a host started the
    // toolkit.
    m_application.reset();
    return 0;
}

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // Only async-signal-safe calls may run here: write is one, closing a dialog is not.
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(g_signalPipe[1], &byte, 1);
}
}  // namespace

void CloseDialogsOnTerminationSignals()
{
    // A repeated call finds the pair open and returns; if no pair can be made, the signals keep
    // their previous handling.
    if (g_signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte;
        [[maybe_unused]] const auto ignored = ::read(g_signalPipe[0], &byte, 1);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialog->reject();
        }
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace qtshell
