#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds into build/ and starts the program in the caller's directory,
# where it keeps app_config.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
aitl_install_missing

cmake -S "$root" -B "$root/build" -DAITL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --target ai-tl-controller -j"$(nproc)"
exec "$root/build/ai-tl-controller"
