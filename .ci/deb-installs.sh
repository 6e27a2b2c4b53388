#!/usr/bin/env bash
# Runs on a pristine Debian 12 root, in a directory holding ai-tl-controller_*.deb: installs it as the
# README says, then checks that the program answers --version with the package's version, that the
# recommended libddcutil came along, that the desktop entry's program and icon exist, and that the
# window starts (offscreen, as there is no display) and is still running a few seconds later.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
settle_seconds=5

before=$(dpkg-query --show | wc -l)
apt-get update -qq
apt-get install -y -qq ./ai-tl-controller_*.deb >apt-install.log 2>&1 || { cat apt-install.log; exit 1; }
echo "deb-installs: apt-get installed the package and $(($(dpkg-query --show | wc -l) - before - 1)) others"

echo "== ai-tl-controller --version"
version_line=$(ai-tl-controller --version)
echo "$version_line"
expected="ai-tl-controller $(dpkg-query --show --showformat='${Version}' ai-tl-controller)"
[ "$version_line" = "$expected" ] || { echo "deb-installs: expected '$expected'"; exit 1; }

dpkg-query --show --showformat='${Package} ${Version} ${Status}\n' libddcutil4 | grep ' install ok installed$' ||
    { echo "deb-installs: the recommended libddcutil4 was not installed"; exit 1; }

entry=$(dpkg-query --listfiles ai-tl-controller | grep '^/usr/share/applications/.*\.desktop$')
program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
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
