// SPDX-License-Identifier: GPL-3.0-or-later
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "first_paint_hook.h"
#include "settings/version.h"

namespace {

// The reference: an empty main window of the program's size and title, so both first frames paint
// the same area into a backing store of the same size. Built with AITL_BARE_WITH_TEXT it shows one
// line of text as well, for the diagnosis of what the first text costs (fonts found, loaded, drawn).
int bare_main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("AI TL controller v") + QLatin1String(APP_VERSION));
    window.resize(800, 700);
#ifdef AITL_BARE_WITH_TEXT
    window.setCentralWidget(new QLabel(QStringLiteral("Enter your sentence:")));
#endif
    window.show();
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[]) { return run_probe(argc, argv, &bare_main); }
