#!/usr/bin/env bash
# Removes the bridge's native-messaging manifests: install-host.sh uninstall with the
# same options (--browser B..., --system, --root DIR, --user-data-dir DIR).
# Through symbolic links to the real folder (Python's realpath: macOS has no readlink -f
# before 12.3; install-host.sh needs python3 anyway).
exec "$(dirname "$(python3 -I -c 'import os, sys; print(os.path.realpath(sys.argv[1]))' "${BASH_SOURCE[0]}")")/install-host.sh" uninstall "$@"
