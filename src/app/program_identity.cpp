// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/program_identity.h"

#include <QApplication>

#include "app/command_line.h"
#include "settings/version.h"

QIcon program_icon() {
    static constexpr int ICON_SIZES[] = {16, 32, 48, 64, 128, 256};
    QIcon icon;
    // Each turn loads a separate picture at its native size: 48 adds the file ending in "-48.png"
    // as 48 by 48, so drawing at that size needs no scaling.
    for (const int size : ICON_SIZES)
        icon.addFile(QStringLiteral(":/icons/ai-tl-controller-%1.png").arg(size), QSize(size, size));
    return icon;
}

void set_program_identity() {
    QCoreApplication::setApplicationName(QLatin1String(PROGRAM_NAME));
    QCoreApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    QGuiApplication::setDesktopFileName(QLatin1String(APP_ID));
    // The default for windows that set no icon of their own.
    QApplication::setWindowIcon(program_icon());
}
