// Renders the main window (bare and with a failure tip) and the About box,
// as the program lays them out, into PNG files: korvel-screenshots <directory>. Runs on any Qt platform,
// offscreen included; the caption bar is drawn here, since an offscreen
// window has no frame.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "shell/qt/qt_dialogs.h"

namespace {

QImage WithCaption(QWidget& window)
{
    const QPixmap client = window.grab();
    const int bar = 30;
    QImage image(client.width() + 2, client.height() + bar + 1, QImage::Format_ARGB32);
    image.fill(QColor(0x4a, 0x6e, 0x9a));
    QPainter painter(&image);
    painter.drawPixmap(6, 6, window.windowIcon().pixmap(18, 18));
    painter.setPen(Qt::white);
    QFont font = window.font();
    font.setPointSize(10);
    painter.setFont(font);
    painter.drawText(QRect(30, 0, image.width() - 60, bar), Qt::AlignVCenter | Qt::AlignLeft, window.windowTitle());
    painter.drawText(QRect(image.width() - 26, 0, 20, bar), Qt::AlignCenter, QStringLiteral("✕"));
    painter.drawPixmap(1, bar, client);
    return image;
}

bool Save(QWidget& window, const QString& path)
{
    window.show();
    QApplication::processEvents();
    const bool ok = WithCaption(window).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    window.hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvel-screenshots <directory>\n");
        return 64;
    }
    const QDir directory(QString::fromLocal8Bit(argv[1]));
    qtshell::QtKorvelDlg main;
    qtshell::AboutDialog about;
    bool ok = Save(main.window(), directory.filePath(QStringLiteral("main-window.png"))) &&
              Save(about, directory.filePath(QStringLiteral("about-box.png")));
    // The tip under the bar: a click in an empty folder, where STM32.fw is missing.
    QTemporaryDir empty;
    const QString before = QDir::currentPath();
    if (ok && empty.isValid() && QDir::setCurrent(empty.path())) {
        static_cast<QPushButton*>(main.Control(dlg::kIdUpgradeButton))->click();
        QDir::setCurrent(before);
        ok = Save(main.window(), directory.filePath(QStringLiteral("main-window-tip.png")));
    }
    return ok ? 0 : 1;
}
