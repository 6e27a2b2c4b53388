#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs scripts/run.sh as a user would and passes when the program it builds is up and still running a
# few seconds after it started (offscreen, since there is no display here). A failed install or build,
# or a program that exits or crashes at start, fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
program="$PWD/build/ai-tl-controller"
settle_seconds=5
build_limit_seconds=1500

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && exec env QT_QPA_PLATFORM=offscreen bash "$OLDPWD/scripts/run.sh") &
runner=$!

# run.sh ends by exec'ing the program, so the runner's process becomes it once the build is done.
started=$SECONDS
until [ "$(readlink "/proc/$runner/exe" 2>/dev/null)" = "$program" ]; do
    if ! kill -0 "$runner" 2>/dev/null; then
        wait "$runner" && rc=0 || rc=$?
        echo "run-starts: scripts/run.sh ended (exit $rc) before the program started"
        exit 1
    fi
    if ((SECONDS - started > build_limit_seconds)); then
        echo "run-starts: the program did not start within $build_limit_seconds s"
        kill -- "$runner" 2>/dev/null || true
        exit 1
    fi
    sleep 1
done
sleep "$settle_seconds"
if ! kill -0 "$runner" 2>/dev/null; then
    wait "$runner" && rc=0 || rc=$?
    echo "run-starts: the program exited (status $rc) within $settle_seconds s of starting"
    exit 1
fi
kill -TERM "$runner"
wait "$runner" || true
echo "run-starts: the program started and was still running after $settle_seconds s"
