#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the README's screenshots again into docs/: builds window_screenshots and runs it on a private Xvfb
# display with a small window manager when both are installed (apt-get install xvfb openbox), else on the
# offscreen platform, which paints the same window without a display.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -DAITL_BUILD_TESTS=ON
cmake --build "$BUILD" --target window_screenshots -j"${JOBS:-2}"

# Never a monitor on the desk, never the desktop's own session bus.
export AITL_MONITORS_ON_FIRST_USE=1
unset DBUS_SESSION_BUS_ADDRESS

if command -v Xvfb >/dev/null; then
    display=99
    while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    wm=
    cleanup() {
        [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
        kill "$xvfb" 2>/dev/null || true
    }
    trap cleanup EXIT
    for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    if command -v openbox >/dev/null; then
        DISPLAY=":$display" openbox >/dev/null 2>&1 &
        wm=$!
    fi
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$BUILD/tests/window_screenshots" docs
else
    QT_QPA_PLATFORM=offscreen "$BUILD/tests/window_screenshots" docs
fi
