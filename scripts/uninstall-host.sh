#!/usr/bin/env bash
# Removes the bridge's native-messaging manifests: install-host.sh uninstall with the
# same options (--browser B..., --system, --root DIR, --user-data-dir DIR).
exec "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/install-host.sh" uninstall "$@"
