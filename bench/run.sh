#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs the benchmarks, then prints one table:
#   figure | program | reference | ratio/share | target | met?
# Usage: bench/run.sh [build directory]   (default: build-bench in the source tree)
# Environment: BENCHES="12 13" runs only those figures (and builds only what they need); IDLE_SECONDS (60)
# is figure 13's idle time, shorter when trying it out; JOBS (2) is the build's parallel jobs.
# Needs root, or unprivileged user namespaces: the probes run in a private mount namespace where every
# serial device is /dev/null and the system CA bundle can be extended for the HTTPS bench.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
RUNS=20
REQUEST_ITERATIONS=50
SESSION_REQUESTS=20
LOCAL_ITERATIONS=50
DDC_ROUNDS=15
RESPONSIVENESS_ROUNDS=5
STREAM_RUNS=5
HOSTILE_RUNS=1
SAY_ITERATIONS=30
SCHEDULE_ROUNDS=10
IDLE_SECONDS=${IDLE_SECONDS:-60}
BENCHES=${BENCHES:-}
JOBS=${JOBS:-2}

# What each figure needs built, for a run of some of them.
declare -A FIGURE_TARGETS=(
    [1]="startup_bench startup_probe reference_probe bare_probe startup_phases bare_probe_libcurl bare_probe_text"
    [2]=request_bench [3]=session_bench [4]=local_bench [5]=ddc_bench [6]=responsiveness_bench
    [7]=stream_bench [8]=hostile_bench [9]="say_bench startup_probe ai-tl-controller" [10]=ddc_bench
    [11]=ddc_bench [12]=schedule_bench [13]="idle_bench ai-tl-controller" [14]="mcp_bench ai-tl-controller"
)

# Whether figure N is to run: all of them unless BENCHES names some.
wanted() {
    [ -z "$BENCHES" ] && return 0
    [[ " $BENCHES " == *" $1 "* ]]
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v c++ >/dev/null || missing+=(g++)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    command -v unshare >/dev/null || missing+=(util-linux)
    command -v dbus-daemon >/dev/null || missing+=(dbus-daemon)
    [ -e /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)
    [ -e /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
    pkg-config --exists libcurl 2>/dev/null || missing+=(libcurl4-openssl-dev)
    pkg-config --exists ddcutil 2>/dev/null || missing+=(libddcutil-dev)
    pkg-config --exists libudev 2>/dev/null || missing+=(libudev-dev)
    [ -d /usr/share/cmake/nlohmann_json ] || missing+=(nlohmann-json3-dev)
    [ -d /usr/lib/x86_64-linux-gnu/cmake/Qt6Widgets ] || [ -d /usr/lib/cmake/Qt6Widgets ] || missing+=(qt6-base-dev)
    [ -d /usr/lib/x86_64-linux-gnu/cmake/Qt6SerialPort ] || [ -d /usr/lib/cmake/Qt6SerialPort ] ||
        missing+=(qt6-serialport-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing ${missing[*]}" >&2
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Mount namespaces need CAP_SYS_ADMIN; without root, a user namespace of our own gives it.
in_namespace() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else unshare --user --map-root-user "$@"; fi
}

XVFB_PID=
BUS_PID=
BUS_DIR=
cleanup() {
    if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    if [ -n "$BUS_PID" ]; then kill "$BUS_PID" 2>/dev/null || true; fi
    if [ -n "$BUS_DIR" ]; then rm -rf "$BUS_DIR"; fi
}
trap cleanup EXIT

# Starts Xvfb on the first free display and sets XVFB_DISPLAY.
start_xvfb() {
    local display=90
    while [ -e /tmp/.X$display-lock ] || [ -e /tmp/.X11-unix/X$display ]; do display=$((display + 1)); done
    Xvfb :$display -screen 0 1280x1024x24 -nolisten tcp >>"$LOG" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
        if [ -S /tmp/.X11-unix/X$display ]; then XVFB_DISPLAY=:$display; return 0; fi
        sleep 0.1
    done
    echo "Xvfb did not start" >&2
    return 1
}

# Starts a session bus of the run's own, as every desktop has one, and sets SESSION_BUS: no service is started
# on demand on it, and nothing but the benches' programs is on it.
start_session_bus() {
    BUS_DIR=$(mktemp -d)
    printf '%s\n' "<busconfig><type>session</type><listen>unix:dir=$BUS_DIR</listen>" \
        '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' \
        '<allow own="*"/></policy></busconfig>' >"$BUS_DIR/bus.conf"
    dbus-daemon --fork --config-file="$BUS_DIR/bus.conf" --print-address=1 --print-pid=3 \
        >"$BUS_DIR/address" 3>"$BUS_DIR/pid" 2>>"$LOG"
    BUS_PID=$(cat "$BUS_DIR/pid")
    SESSION_BUS=$(cat "$BUS_DIR/address")
    if [ -z "$SESSION_BUS" ]; then
        echo "dbus-daemon did not start" >&2
        return 1
    fi
}

# run_bench <figure> <command...>: the command's ROW lines go to the table, everything to the log; a
# bench that fails gets a row saying so.
run_bench() {
    local figure=$1
    shift
    wanted "${figure%%.*}" || return 0
    local out
    out=$(mktemp)
    if ! "$@" >"$out" 2>>"$LOG"; then
        printf 'ROW\t%s\tFAILED (see %s)\t-\t-\t-\tNO\n' "$figure" "$LOG" >>"$out"
    fi
    cat "$out" >>"$LOG"
    grep '^ROW' "$out" | cut -f2- >>"$TABLE" || true
    rm -f "$out"
}

install_missing
echo "Building the benchmarks in $BUILD ..." >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DAITL_BUILD_BENCH=ON -DAITL_BUILD_TESTS=OFF >/dev/null
TARGETS=aitl_bench
if [ -n "$BENCHES" ]; then
    TARGETS=
    for figure in $BENCHES; do
        [ -n "${FIGURE_TARGETS[$figure]:-}" ] || { echo "No figure $figure" >&2; exit 2; }
        TARGETS="$TARGETS ${FIGURE_TARGETS[$figure]}"
    done
fi
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS -j"$JOBS" >/dev/null

BIN=$BUILD/bench
LOG=$BUILD/bench-results.log
TABLE=$(mktemp)
: >"$LOG"
export no_proxy=127.0.0.1${no_proxy:+,$no_proxy}
unset QT_DEBUG_PLUGINS

echo "Running (details in $LOG) ..." >&2
# The program looks for a window of its own on the session bus before it makes its window: on a desktop,
# where a bus runs, that look-up is part of its start-up.
start_session_bus
run_bench "1. start-up, offscreen" in_namespace env QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" \
    "$BIN/startup_bench" offscreen $RUNS "$BIN/startup_probe" "$BIN/reference_probe" "$BIN/bare_probe" \
    "$BIN/startup_phases"
start_xvfb
run_bench "1. start-up, Xvfb" in_namespace env DISPLAY="$XVFB_DISPLAY" QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" "$BIN/startup_bench" Xvfb $RUNS "$BIN/startup_probe" \
    "$BIN/reference_probe" "$BIN/bare_probe" "$BIN/startup_phases"
# Diagnosis only, into the log: what linking libcurl, and what one line of text, cost a bare window.
for variant in libcurl text; do
    wanted 1 || break
    echo "Diagnosis: the bare window with $variant against the bare window" >>"$LOG"
    in_namespace env QT_QPA_PLATFORM=offscreen "$BIN/startup_bench" "offscreen, bare + $variant" $RUNS \
        "$BIN/bare_probe_$variant" - "$BIN/bare_probe" >>"$LOG" 2>&1 || true
done
run_bench "2. request path" env QT_QPA_PLATFORM=offscreen "$BIN/request_bench" $REQUEST_ITERATIONS
run_bench "3. HTTPS session" in_namespace "$BIN/session_bench" $SESSION_REQUESTS
run_bench "4. local match" env QT_QPA_PLATFORM=offscreen "$BIN/local_bench" $LOCAL_ITERATIONS
# Makes its own private namespace (as root, or in a user namespace) for the simulated monitors.
run_bench "5. DDC/CI" "$BIN/ddc_bench" $DDC_ROUNDS
run_bench "6. responsiveness" env QT_QPA_PLATFORM=offscreen "$BIN/responsiveness_bench" $RESPONSIVENESS_ROUNDS
run_bench "7. streamed reply" env QT_QPA_PLATFORM=offscreen "$BIN/stream_bench" $STREAM_RUNS
run_bench "8. long replies" env QT_QPA_PLATFORM=offscreen "$BIN/hostile_bench" $HOSTILE_RUNS
# Starts a session bus of its own; its window probe runs in a private mount namespace, as in 1.
run_bench "9. --say" in_namespace env QT_QPA_PLATFORM=offscreen "$BIN/say_bench" "$BUILD/ai-tl-controller" \
    "$BIN/startup_probe" $SAY_ITERATIONS
run_bench "10. tool calls" "$BIN/ddc_bench" $DDC_ROUNDS tools
run_bench "11. scenes" "$BIN/ddc_bench" $DDC_ROUNDS scenes
# Makes its own private namespace (as root, or in a user namespace) for the simulated monitors.
run_bench "12. schedule due" "$BIN/schedule_bench" $SCHEDULE_ROUNDS
# The real program on Xvfb and the run's session bus, in a private mount namespace, twice for IDLE_SECONDS.
run_bench "13. idle" in_namespace env DISPLAY="$XVFB_DISPLAY" QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" "$BIN/idle_bench" "$BUILD/ai-tl-controller" "$IDLE_SECONDS"
# Makes its own namespace for the simulated monitors, and a session bus of its own.
run_bench "14. MCP" env QT_QPA_PLATFORM=offscreen "$BIN/mcp_bench" "$BUILD/ai-tl-controller" $DDC_ROUNDS

echo
echo "AI TL controller benchmarks, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'figure\tprogram\treference\tratio/share\ttarget\tmet?\n' | cat - "$TABLE" | awk -F'\t' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } n = NR }
    END {
        for (r = 1; r <= n; r++) {
            line = ""
            for (i = 1; i <= 6; i++) line = line sprintf("%-" width[i] "s", cell[r, i]) (i < 6 ? " | " : "")
            print line
            if (r == 1) { rule = ""; for (i = 1; i <= 6; i++) { s = sprintf("%" width[i] "s", ""); gsub(/ /, "-", s); rule = rule s (i < 6 ? "-|-" : "") } print rule }
        }
    }'
rm -f "$TABLE"
