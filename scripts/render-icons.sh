#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the program's PNG icons from data/icons/ai-tl-controller.svg, in the sizes a desktop asks
# for. The PNGs are committed, so the build needs no SVG renderer: run this after changing the SVG.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
aitl_install_missing librsvg2-bin

icons="$root/data/icons"
for size in 16 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" "$icons/ai-tl-controller.svg" \
        --output "$icons/ai-tl-controller-$size.png"
done
echo "render-icons: wrote ai-tl-controller-{16,32,48,64,128,256}.png in $icons"
