// korvel-station [--view-log FILE] [--quit-when-done] [--screenshot FILE] [JOB]:
// the production line's station window.
#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/qt/station_window.h"

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: korvel-station [--view-log FILE] [--quit-when-done] [--screenshot FILE] [JOB]\n"
                 "  JOB               the job file to run (see the README); without one, Start asks for it\n"
                 "  --view-log FILE   append what the station shows, as JSON, each time it changes\n"
                 "  --quit-when-done  close once the station ended (start at once)\n"
                 "  --screenshot FILE save the window as PNG when it closes\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // Help needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage();
            return 0;
        }
    }
    QApplication app(argc, argv);
    shell::StationWindowOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--view-log" || arg == "--screenshot") && i + 1 < argc) {
            (arg == "--view-log" ? options.viewLog : options.screenshot) = argv[++i];
        } else if (arg == "--quit-when-done") {
            options.quitWhenDone = true;
        } else if (!arg.empty() && arg[0] != '-' && options.job.empty()) {
            options.job = arg;
        } else {
            std::fprintf(stderr, "korvel-station: unknown argument %s\n", arg.c_str());
            Usage();
            return 64;
        }
    }
    qtshell::StationWindow window(options);
    window.resize(1280, 800);
    window.show();
    if (options.quitWhenDone) window.Start();
    // A job refused at once closed the window before the loop could hear it.
    if (!window.isVisible()) return window.ExitCode();
    QObject::connect(&app, &QApplication::lastWindowClosed, [&] {
        if (!options.screenshot.empty()) window.grab().save(QString::fromStdString(options.screenshot));
    });
    const int shown = app.exec();
    return shown != 0 ? shown : window.ExitCode();
}
