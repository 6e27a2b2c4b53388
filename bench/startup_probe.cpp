// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own entry, compiled here under another name, so the probe starts exactly as the
// program does: same construction, same order, same libraries.
#define main program_main
#include "app/main.cpp"
#undef main

#include "first_paint_hook.h"

int main(int argc, char* argv[]) { return run_probe(argc, argv, &program_main); }
