// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <string>

#include "support/settings_record.h"

// The one application object of a test process that needs an event loop but no window. Never destroyed,
// like the widget tests' one.
inline QCoreApplication& core_application() {
    static int argc = 1;
    static char name[] = "aitl-core-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Writes app_config.json in the working directory: the settings a core made next reads.
inline bool write_settings_file(const SettingsRecord& settings) {
    QFile file(QStringLiteral("app_config.json"));
    if (!file.open(QIODevice::WriteOnly)) return false;
    const std::string text = settings.dump();
    return file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}
