#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds into build/ and runs every test with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
aitl_install_missing

cmake -S "$root" -B "$root/build" -DAITL_BUILD_TESTS=ON >/dev/null

# One test drives --mcp with the protocol's own TypeScript SDK, at the version its lockfile pins. Without
# Node.js or the npm registry it cannot be installed, and that test is skipped with a message saying so.
install_mcp_client() {
    local dir="$root/build/mcp_client"
    if ! command -v npm >/dev/null; then
        echo "npm is not installed: the test with the MCP TypeScript SDK will be skipped." >&2
        return
    fi
    # Installed already from this very lockfile.
    if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-from-lock"; then return; fi
    if (cd "$dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
        cp "$dir/package-lock.json" "$dir/node_modules/.installed-from-lock"
    else
        echo "npm could not install the MCP TypeScript SDK: the test with it will be skipped." >&2
    fi
}
install_mcp_client
cmake --build "$root/build" -j"$(nproc)"
cd "$root/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
