// Driving real Qt dialogs from a test.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <functional>

// Runs `action` on the modal dialog that opens next, once it is up.
inline void WhenModalOpens(std::function<void(QDialog&)> action)
{
    QTimer::singleShot(0, [action = std::move(action)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->isModal()) dialog = d;
            }
        }
        if (dialog) action(*dialog);
    });
}

#include <ostream>
#include <QString>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
