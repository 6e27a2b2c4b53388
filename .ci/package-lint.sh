#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# package-lint.sh: builds the .deb for the Debian release this runs on (scripts/package.sh), checks it with
# that release's lintian (no error or warning may remain; the accepted tags are overridden with their reasons
# in the package) and its desktop entry and metainfo with their validators. Prints the package's path last.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
aitl_install_missing desktop-file-utils appstream lintian >&2

bash scripts/package.sh >&2
package=(build-deb/ai-tl-controller_*.deb)
echo "== package-lint: $(basename "${package[0]}") on Debian $(cat /etc/debian_version)" >&2
dpkg-deb --field "${package[0]}" Depends Recommends Section Maintainer >&2

echo "== lintian $(lintian --version | awk '{ print $2 }')" >&2
# Root is no problem for reading a .deb, so its notice is left out.
lintian_status=0
lintian_report=$(lintian --fail-on error,warning --display-info "${package[0]}" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$lintian_report" >&2 || true
[ "$lintian_status" = 0 ] || { echo "package-lint: lintian found errors or warnings (above)" >&2; exit 1; }
echo "lintian: no errors or warnings" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "${package[0]}" "$work/tree"
echo "== desktop-file-validate" >&2
desktop-file-validate "$work"/tree/usr/share/applications/*.desktop >&2
echo "desktop-file-validate: no errors or warnings" >&2 # it prints nothing when the entry is valid
echo "== appstreamcli validate --no-net" >&2
appstreamcli validate --no-net "$work"/tree/usr/share/metainfo/*.metainfo.xml >&2
appstreamcli validate-tree --no-net "$work/tree" >&2
realpath "${package[0]}"
