#!/usr/bin/env bash
# Removes the bridge's native-messaging manifests: install-host.sh uninstall with the
# same options (--browser B..., --system, --root DIR, --user-data-dir DIR).
# Through symbolic links to the real folder (no readlink -f: macOS's bash and readlink).
self=${BASH_SOURCE[0]}
hops=0
while [[ -L $self ]] && ((hops++ < 40)); do
  link=$(readlink "$self")
  if [[ $link == /* ]]; then self=$link; else self=$(dirname "$self")/$link; fi
done
exec "$(dirname "$self")/install-host.sh" uninstall "$@"
