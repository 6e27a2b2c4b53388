#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs on a pristine Debian root (12 or 13), in a directory holding ai-tl-controller_*.deb: installs it as
# the README says, then checks that the program answers --version with the package's version, that the
# recommended libddcutil of that release came along and is the one DDC/CI would use, that the desktop entry's program and icon exist, and that the
# window starts (offscreen, as there is no display) and is still running a few seconds later, and that
# started with the desktop entry's command line it keeps its settings under ~/.config.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
settle_seconds=5

before=$(dpkg-query --show | wc -l)
apt-get update -qq
apt-get install -y -qq ./ai-tl-controller_*.deb >apt-install.log 2>&1 || { cat apt-install.log; exit 1; }
echo "deb-installs: apt-get installed the package and $(($(dpkg-query --show | wc -l) - before - 1)) others"

echo "== ai-tl-controller --version"
version_output=$(ai-tl-controller --version)
echo "$version_output"
version_line=$(head -n 1 <<<"$version_output")
package_version=$(dpkg-query --show --showformat='${Version}' ai-tl-controller)
expected="ai-tl-controller ${package_version%-*}" # the program's version is the package's without its revision
[ "$version_line" = "$expected" ] || { echo "deb-installs: expected '$expected'"; exit 1; }

dpkg-query --show --showformat='${Package} ${Version} ${Status}\n' 'libddcutil[0-9]*' | grep ' install ok installed$' ||
    { echo "deb-installs: the recommended libddcutil was not installed"; exit 1; }
grep -qE '^DDC/CI: libddcutil [0-9]+\.[0-9]+' <<<"$version_output" ||
    { echo "deb-installs: --version names no libddcutil for DDC/CI"; exit 1; }

entry=$(dpkg-query --listfiles ai-tl-controller | grep '^/usr/share/applications/.*\.desktop$')
exec_line=$(sed -n 's/^Exec=//p' "$entry")
program=${exec_line%% *}
icon=$(sed -n 's/^Icon=//p' "$entry")
command -v "$program" >/dev/null || { echo "deb-installs: $entry starts '$program', not on PATH"; exit 1; }
ls /usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null ||
    { echo "deb-installs: $entry names icon '$icon', not installed"; exit 1; }
echo "deb-installs: $entry starts $(command -v "$program") with icon $icon"

work=$(mktemp -d)
status=0
(cd "$work" && QT_QPA_PLATFORM=offscreen timeout "$settle_seconds" ai-tl-controller >"$work/log" 2>&1) ||
    status=$?
if [ "$status" != 124 ]; then
    cat "$work/log"
    echo "deb-installs: the program ended (status $status) within $settle_seconds s of starting"
    exit 1
fi
echo "deb-installs: the installed program started and was still running after $settle_seconds s"

# Started as the menu starts it, the program keeps its settings under ~/.config, in a directory it made
# for its owner alone; nothing is written in the working directory.
home=$(mktemp -d)
menu_dir=$(mktemp -d)
status=0
# shellcheck disable=SC2086 # the entry's command line is split into words, as a desktop does
(cd "$menu_dir" && env -u XDG_CONFIG_HOME HOME="$home" QT_QPA_PLATFORM=offscreen \
    timeout "$settle_seconds" $exec_line >"$work/menu-log" 2>&1) || status=$?
if [ "$status" != 124 ]; then
    cat "$work/menu-log"
    echo "deb-installs: started as the menu entry says ($exec_line), the program ended (status $status)"
    exit 1
fi
settings_dir="$home/.config/ai-tl-controller"
[ "$(stat -c %a "$settings_dir" 2>/dev/null)" = 700 ] ||
    { echo "deb-installs: '$exec_line' did not make $settings_dir with mode 700"; ls -la "$home" "$home/.config"; exit 1; }
[ -z "$(ls -A "$menu_dir")" ] || { echo "deb-installs: the program wrote into its working directory"; exit 1; }
echo "deb-installs: '$exec_line' keeps its settings in $settings_dir (mode 700)"
