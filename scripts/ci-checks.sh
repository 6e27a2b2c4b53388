#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The checks beyond the plain test run: the whole test suite under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (build-asan/); the display layer's tests, whose monitor operations run on one
# thread per I2C bus, under ThreadSanitizer (build-tsan/, those tests only); then every libFuzzer target for
# a bounded time on a copy of its seed corpus (build-fuzz/, built with clang). Fails on any sanitizer
# report or fuzzer crash.
#   FUZZ_SECONDS  time each fuzzer runs (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
asan_dir="$root/build-asan"
tsan_dir="$root/build-tsan"
# The tests labelled so in tests/CMakeLists.txt, and the executables that hold them.
tsan_label=monitor_threads
tsan_targets=(monitor_control_test monitor_selection_test ddcutil_monitors_test)
fuzz_dir="$root/build-fuzz"
fuzz_seconds="${FUZZ_SECONDS:-60}"
fuzzers=(fuzz_settings_loader fuzz_reply_parser fuzz_event_stream fuzz_intent_router fuzz_tool_calls fuzz_mcp_server)
jobs="$(nproc)"
started=$SECONDS
trap 'echo "ci-checks: FAILED: a step above did not complete"' ERR

source "$root/scripts/deps.sh"
aitl_install_missing clang libclang-rt-14-dev libtsan2

# Set for the builds too: test discovery runs each test binary once at build time.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== Sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer) in $asan_dir"
cmake -S "$root" -B "$asan_dir" -DAITL_BUILD_TESTS=ON -DAITL_SANITIZE=ON >/dev/null
cmake --build "$asan_dir" -j"$jobs"
echo "== Test suite under the sanitizers"
ctest_log="$(mktemp)"
if ! (cd "$asan_dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs") | tee "$ctest_log"; then
    echo "ci-checks: FAILED: the test suite under the sanitizers (report above)"
    exit 1
fi
suite_result="$(grep -E "tests passed" "$ctest_log" | tail -n 1 || true)"
rm -f "$ctest_log"

# Qt, glib and libddcutil are not built for ThreadSanitizer: tests/sanitizers/tsan.supp lists the reports
# lying wholly inside them, each with its reason. A report with a frame of ours is never suppressed, and
# fails its test (exit code 66). Reports go to files of their own, outside the tests' private /tmp: several
# tests capture their own stderr, where a report would be swallowed.
echo "== ThreadSanitizer build of the display layer's tests in $tsan_dir"
tsan_started=$SECONDS
tsan_reports="$tsan_dir/tsan-reports"
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:print_suppressions=0:second_deadlock_stack=1:exitcode=66:log_path=$tsan_reports/report"
cmake -S "$root" -B "$tsan_dir" -DAITL_BUILD_TESTS=ON -DAITL_TSAN=ON >/dev/null
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
cmake --build "$tsan_dir" -j"$jobs" --target "${tsan_targets[@]}"
echo "== The display layer's tests under ThreadSanitizer"
ctest_log="$(mktemp)"
# Left out: libddcutil's own concurrent detection, which only a user's ddcutilrc switches on (the program
# never does) and whose threads race inside the library (see src/display/ddcutil_monitors.cpp).
# The simulated monitors pause on every transfer as real ones do: the tests mostly wait, so more run at once.
if ! (cd "$tsan_dir" && QT_QPA_PLATFORM=offscreen ctest -L "$tsan_label" -E "TheUsersAsyncSetting" \
    --output-on-failure -j"$((jobs * 2))") | tee "$ctest_log" ||
    compgen -G "$tsan_reports/report.*" >/dev/null; then
    for report in "$tsan_reports"/report.*; do
        [ -f "$report" ] || continue
        echo "-- $(basename "$report"):"
        cat "$report"
    done
    echo "ci-checks: FAILED: the display layer's tests under ThreadSanitizer (report above)"
    exit 1
fi
tsan_result="$(grep -E "tests passed" "$ctest_log" | tail -n 1 || true)"
rm -f "$ctest_log"
unset TSAN_OPTIONS
echo "ThreadSanitizer step: $((SECONDS - tsan_started)) s"

echo "== Fuzzer build (clang, libFuzzer) in $fuzz_dir"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_dir" -DAITL_FUZZ=ON -DAITL_BUILD_TESTS=OFF >/dev/null
cmake --build "$fuzz_dir" -j"$jobs" --target "${fuzzers[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fuzz_results=()
for fuzzer in "${fuzzers[@]}"; do
    echo "== $fuzzer for ${fuzz_seconds} s"
    # The corpus grows while the fuzzer runs: it works on a copy, so the repository stays as it was.
    mkdir -p "$work/$fuzzer/corpus" "$work/$fuzzer/artifacts"
    cp "$root/tests/fuzz/corpus/$fuzzer/"* "$work/$fuzzer/corpus/"
    log="$work/$fuzzer/log"
    if ! "$fuzz_dir/tests/fuzz/$fuzzer" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$fuzzer/artifacts/" "$work/$fuzzer/corpus" >"$log" 2>&1; then
        tail -n 60 "$log"
        for input in "$work/$fuzzer/artifacts/"*; do
            [ -f "$input" ] || continue
            echo "-- failing input $(basename "$input") (base64):"
            base64 "$input"
        done
        echo "ci-checks: FAILED: $fuzzer crashed (input above)"
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "$fuzzer: ${runs:-?} runs, no crash"
    fuzz_results+=("$fuzzer ${runs:-?} runs")
done

joined="$(printf '%s, ' "${fuzz_results[@]}")"
echo "ci-checks: PASSED in $((SECONDS - started)) s: sanitizers: ${suite_result:-suite passed};" \
    "ThreadSanitizer on the display layer: ${tsan_result:-passed};" \
    "fuzzers ${fuzz_seconds} s each without a crash: ${joined%, }"
