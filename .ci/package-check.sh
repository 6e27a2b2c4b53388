#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# package-check.sh [FRESH_MACHINE_TOOL]
# Builds the .deb here (scripts/package.sh), checks it with lintian (no error or warning may remain;
# the accepted tags are overridden with their reasons in the package) and its desktop entry and
# metainfo with their validators, then installs it with apt-get on a pristine Debian 12 root that never had the build
# dependencies, and runs it there (.ci/deb-installs.sh): the package alone must bring in every library
# the program needs. The fresh-machine tool runs a command in a clone of a git checkout, so the package
# goes to it in a throwaway repository of its own, beside the script that installs it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fresh_machine=$(realpath "${1:-../shared/tools/fresh-machine.sh}")
source scripts/deps.sh
aitl_install_missing desktop-file-utils appstream lintian

bash scripts/package.sh
package=(build-deb/ai-tl-controller_*.deb)
echo "== package-check: $(basename "${package[0]}")"
dpkg-deb --field "${package[0]}" Depends Recommends Section Maintainer

echo "== lintian"
# Errors and warnings fail; the overrides shipped in the package (data/debian/lintian-overrides) say why
# each remaining tag is accepted. Root is no problem for reading a .deb, so its notice is left out.
lintian_status=0
lintian_report=$(lintian --fail-on error,warning --display-info "${package[0]}" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$lintian_report" || true
[ "$lintian_status" = 0 ] || { echo "package-check: lintian found errors or warnings (above)"; exit 1; }
echo "lintian: no errors or warnings"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "${package[0]}" "$work/tree"
echo "== desktop-file-validate"
desktop-file-validate "$work"/tree/usr/share/applications/*.desktop
echo "desktop-file-validate: no errors or warnings" # it prints nothing when the entry is valid
echo "== appstreamcli validate --no-net"
appstreamcli validate --no-net "$work"/tree/usr/share/metainfo/*.metainfo.xml
appstreamcli validate-tree --no-net "$work/tree"

mkdir "$work/check"
cp "${package[0]}" .ci/deb-installs.sh "$work/check/"
git -C "$work/check" init -q
git -C "$work/check" add .
git -C "$work/check" -c user.name=ci -c user.email=ci@localhost commit -q -m "The package to install"
bash "$fresh_machine" "$work/check" "bash deb-installs.sh"
