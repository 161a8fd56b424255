#!/usr/bin/env bash
# Assembles one variant of the example extension in OUTDIR, ready to load unpacked
# (Chromium: --load-extension=OUTDIR or chrome://extensions "Load unpacked"; Firefox:
# about:debugging "Load Temporary Add-on", or zip OUTDIR's contents as an .xpi).
#
#   extension/make-variant.sh chromium|firefox OUTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 chromium|firefox OUTDIR" >&2; exit 2; }
case "$1" in chromium | firefox) ;; *) echo "make-variant.sh: unknown variant $1" >&2; exit 2 ;; esac
mkdir -p "$2"
cp "$here/$1/manifest.json" "$here/bridge-client.js" "$here/page-routes.js" "$here/background.js" \
  "$here/driver-config.js" "$here/content-script.js" "$here/options.html" "$here/options.js" "$2/"
if [ "$1" = chromium ]; then cp "$here/managed-schema.json" "$2/"; fi
# The licence travels with every copy of the extension.
cp "$here/../LICENSE" "$2/LICENSE"
