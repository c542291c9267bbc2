#include "DesktopIdentity.h"

#include "Version.h"

#include <QApplication>
#include <QIcon>

void SetDesktopIdentity() {
    SetDesktopId();
    SetApplicationIcon();
}

void SetDesktopId() {
    // The desktop entry's id lets the task bar (and a Wayland compositor) match
    // the window to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(TOLVANE_APP_ID));
}

void SetApplicationIcon() {
    // The theme's icon where the program is installed; the built-in copy for a
    // program run from its build directory.
    QIcon builtIn;
    for (const int size : {48, 64, 128, 256}) {
        builtIn.addFile(
            QStringLiteral(":/icons/%1-%2.png").arg(QStringLiteral(TOLVANE_APP_ID)).arg(size),
            QSize(size, size));
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(TOLVANE_APP_ID), builtIn));
}
