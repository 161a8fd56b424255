#!/usr/bin/env bash
# Registers the bridge as the native-messaging host "org.cardbridge.bridge" for the browsers
# named on the command line, or removes that registration again.
#
#   install-host.sh [install] --browser B [--browser B...] --extension-id ID [...]
#                   [--bridge PATH] [--system] [--root DIR] [--user-data-dir DIR]
#   install-host.sh uninstall --browser B [--browser B...] [--system] [--root DIR]
#                   [--user-data-dir DIR]
#
#   --browser B          chromium, chrome (Google Chrome) or firefox; "all" for the three.
#                        Only the browsers named are touched.
#   --extension-id ID    an extension allowed to start the bridge, repeatable. Chromium and
#                        Chrome ids are 32 letters a-p; Firefox add-on ids look like
#                        name@example.org or {8-4-4-4-12 hex digits}. Each browser gets the
#                        ids of its own format and needs at least one.
#   --bridge PATH        the bridge program (default: the bridge installed beside this
#                        script, else build/release/src/bridge of this checkout); the
#                        manifest gets its absolute path.
#   --system             the system-wide folders (/etc/chromium/native-messaging-hosts,
#                        /etc/opt/chrome/native-messaging-hosts,
#                        /usr/lib/mozilla/native-messaging-hosts) instead of the user's
#                        ($XDG_CONFIG_HOME/chromium/NativeMessagingHosts,
#                        $XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts,
#                        $HOME/.mozilla/native-messaging-hosts).
#                        On macOS (uname -s is Darwin) the user's folders are under
#                        "$HOME/Library/Application Support/": Chromium/NativeMessagingHosts,
#                        Google/Chrome/NativeMessagingHosts, Mozilla/NativeMessagingHosts;
#                        the system-wide ones "/Library/Application Support/Chromium/...",
#                        /Library/Google/Chrome/NativeMessagingHosts and
#                        "/Library/Application Support/Mozilla/NativeMessagingHosts".
#                        WE_HOST_SYSTEM, when set, stands for what uname -s prints.
#   --root DIR           with --system: the system folders under DIR (a staging root).
#   --user-data-dir DIR  Chromium or Chrome started with --user-data-dir=DIR reads
#                        DIR/NativeMessagingHosts instead of the user's folder.
#
# Install writes one manifest per browser, all or nothing: every folder is created and
# checked for writing before the first manifest is written. With --system, folders it
# creates are 0755 whatever the umask, and every level above a manifest must be searchable
# by all users (their browsers read it), or nothing is written. Uninstall removes only the
# manifest files, and only one that names this host; folders stay.
# Prints each path written or removed. Exit status 0 on success; otherwise a reason on
# stderr and status 1 (2 for a usage error).
#
# Runs under bash 3.2 (macOS's /bin/bash): no associative arrays, no mapfile, no case
# changes in expansions, no empty array expanded under set -u, and none of GNU's readlink -f
# or stat -c taken for granted.
set -euo pipefail

readonly host_name="org.cardbridge.bridge"
if [[ -x /usr/bin/python3 ]]; then python=(/usr/bin/python3 -I); else python=(python3 -I); fi
# Through symbolic links (the package links it into /usr/bin) to its real folder (Python's
# realpath: macOS has no readlink -f before 12.3).
here=$(dirname "$("${python[@]}" -c 'import os, sys; print(os.path.realpath(sys.argv[1]))' "${BASH_SOURCE[0]}")")

die() {
  echo "install-host.sh: $*" >&2
  exit 1
}
usage() {
  echo "install-host.sh: $*" >&2
  echo "usage: install-host.sh [install|uninstall] --browser chromium|chrome|firefox|all ... --extension-id ID ... [--bridge PATH] [--system [--root DIR]] [--user-data-dir DIR]" >&2
  exit 2
}

# The manifest templates: packaging/manifests of a checkout, or the installed copies.
templates=""
for candidate in "$here/../packaging/manifests" "$here/manifests" "$here/../../share/cardbridge/manifests"; do
  if [[ -r $candidate/chromium.json.in && -r $candidate/firefox.json.in ]]; then
    templates=$(cd "$candidate" && pwd)
    break
  fi
done

action=install
if [[ $# -gt 0 && ($1 == install || $1 == uninstall) ]]; then
  action=$1
  shift
fi
browsers=()
ids=()
bridge=""
system=0
root=""
user_data_dir=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --browser | --extension-id | --bridge | --root | --user-data-dir)
      [[ $# -ge 2 ]] || usage "$1 needs a value"
      case $1 in
        --browser)
          case $2 in
            chromium | chrome | firefox) browsers+=("$2") ;;
            all) browsers+=(chromium chrome firefox) ;;
            *) usage "unknown browser '$2' (chromium, chrome, firefox or all)" ;;
          esac
          ;;
        --extension-id) ids+=("$2") ;;
        --bridge) bridge=$2 ;;
        --root) root=$2 ;;
        --user-data-dir) user_data_dir=$2 ;;
      esac
      shift 2
      ;;
    --system)
      system=1
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) usage "unknown argument '$1'" ;;
  esac
done

((${#browsers[@]})) || usage "name at least one browser with --browser"
# Whether browser $1 is among those named (names hold no spaces).
named() {
  case " ${browsers[*]} " in
    *" $1 "*) return 0 ;;
  esac
  return 1
}
# Each browser once, in the order given.
given=("${browsers[@]}")
browsers=()
for b in "${given[@]}"; do
  # The first one is checked against an empty list, which set -u refuses to expand.
  if ((${#browsers[@]} == 0)) || ! named "$b"; then browsers+=("$b"); fi
done
[[ -z $root || $system == 1 ]] || usage "--root needs --system"
if [[ -n $user_data_dir ]]; then
  ((system == 0)) || usage "--user-data-dir and --system exclude each other"
  named firefox && usage "--user-data-dir is for chromium or chrome, not firefox"
  ((${#browsers[@]} == 1)) || usage "--user-data-dir belongs to one browser"
  [[ -d $user_data_dir ]] || die "no browser data folder $user_data_dir"
  user_data_dir=$(cd "$user_data_dir" && pwd)
fi
if ((system == 0)); then
  [[ -n ${HOME:-} && $HOME == /* ]] || die "HOME is not set to an absolute path"
fi
if [[ -n $root ]]; then
  [[ -d $root ]] || die "no root folder $root"
  root=$(cd "$root" && pwd)
fi

# The system whose folders are used: what uname -s prints, or WE_HOST_SYSTEM (for tests).
host_system=${WE_HOST_SYSTEM:-$(uname -s)}

# The folder a browser reads this host's manifest from on macOS.
manifest_dir_macos() {
  if ((system)); then
    case $1 in
      chromium) echo "$root/Library/Application Support/Chromium/NativeMessagingHosts" ;;
      chrome) echo "$root/Library/Google/Chrome/NativeMessagingHosts" ;;
      firefox) echo "$root/Library/Application Support/Mozilla/NativeMessagingHosts" ;;
    esac
  elif [[ -n $user_data_dir ]]; then
    echo "$user_data_dir/NativeMessagingHosts"
  else
    case $1 in
      chromium) echo "$HOME/Library/Application Support/Chromium/NativeMessagingHosts" ;;
      chrome) echo "$HOME/Library/Application Support/Google/Chrome/NativeMessagingHosts" ;;
      firefox) echo "$HOME/Library/Application Support/Mozilla/NativeMessagingHosts" ;;
    esac
  fi
}

# The folder a browser reads this host's manifest from.
manifest_dir() {
  if [[ $host_system == Darwin ]]; then
    manifest_dir_macos "$1"
    return
  fi
  local config=${XDG_CONFIG_HOME:-$HOME/.config}
  [[ $config == /* ]] || config=$HOME/.config
  if ((system)); then
    case $1 in
      chromium) echo "$root/etc/chromium/native-messaging-hosts" ;;
      chrome) echo "$root/etc/opt/chrome/native-messaging-hosts" ;;
      firefox) echo "$root/usr/lib/mozilla/native-messaging-hosts" ;;
    esac
  elif [[ -n $user_data_dir ]]; then
    echo "$user_data_dir/NativeMessagingHosts"
  else
    case $1 in
      chromium) echo "$config/chromium/NativeMessagingHosts" ;;
      chrome) echo "$config/google-chrome/NativeMessagingHosts" ;;
      firefox) echo "$HOME/.mozilla/native-messaging-hosts" ;;
    esac
  fi
}

# Writes the manifest for browser $1 to $2 from its template (JSON built by Python, so
# that any path or id is escaped correctly), through a temporary file and a rename.
render() {
  local browser=$1 target=$2 template=chromium
  [[ $browser == firefox ]] && template=firefox
  "${python[@]}" - "$templates/$template.json.in" "$target" "$host_name" "$bridge" "${browser_ids[@]}" <<'PY'
import json, os, sys

template, target, name, path, *ids = sys.argv[1:]
firefox = os.path.basename(template).startswith("firefox")
text = open(template, encoding="utf-8").read()
text = text.replace("@WE_HOST_NAME@", json.dumps(name)[1:-1])
text = text.replace("@WE_BRIDGE_PATH@", json.dumps(path)[1:-1])
allowed = ids if firefox else [f"chrome-extension://{i}/" for i in ids]
text = text.replace("@WE_FIREFOX_IDS_JSON@" if firefox else "@WE_CHROMIUM_ORIGINS_JSON@",
                    ", ".join(json.dumps(a) for a in allowed))
json.loads(text)  # a template that no longer renders valid JSON is a fault here
# A new file of its own (never an existing file or a link planted under the name), readable
# by every user whatever the umask, then renamed over the manifest.
tmp = f"{target}.{os.urandom(6).hex()}.tmp"
fd = -1
try:
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    os.fchmod(fd, 0o644)
    data = text.encode("utf-8")
    while data:
        data = data[os.write(fd, data):]
    os.fsync(fd)
    os.close(fd)
    fd = -1
    os.rename(tmp, target)
except OSError as e:
    if fd >= 0:
        os.close(fd)
    try:
        os.unlink(tmp)
    except OSError:
        pass
    sys.exit(f"install-host.sh: cannot write {target}: {e.strerror}")
PY
}

# --system: makes folder $1 (under $root) level by level, each new level 0755 whatever the
# umask, and checks that every level from the top is a folder all users can search: a
# browser runs as any user and must reach the manifest.
system_folder() {
  local dir=$1 level part parts
  IFS=/ read -ra parts <<<"${dir#"$root"/}"
  level=$root
  [[ -n $root ]] || check_searchable /
  for part in "${parts[@]}"; do
    [[ -n $part ]] || continue
    level=$level/$part
    if [[ ! -e $level && ! -L $level ]]; then
      mkdir -m 0755 "$level" 2>/dev/null || die "cannot create $level (use --system only as root, or check its permissions)"
    fi
    [[ -d $level ]] || die "cannot create $dir: $level is not a folder"
    check_searchable "$level"
  done
}

check_searchable() {
  local mode
  # GNU stat, else the BSD stat of macOS.
  mode=$(stat -L -c %a "$1" 2>/dev/null || stat -L -f %Lp "$1" 2>/dev/null) || die "cannot read the permissions of $1"
  # The search bit for others: without it no other user's browser can reach the manifest.
  (((8#$mode & 8#1) == 1)) ||
    die "$1 (mode $mode) cannot be entered by other users, so their browsers could not read the manifest; make it searchable (chmod o+x) or install per user"
}

chromium_id() { [[ $1 =~ ^[a-p]{32}$ ]]; }
# Firefox's own rule for add-on ids: {uuid} or an e-mail-like name.
firefox_id() {
  [[ $1 =~ ^\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}$ ]] ||
    [[ $1 =~ ^[A-Za-z0-9._-]*@[A-Za-z0-9._-]+$ && ${#1} -le 255 ]]
}

install() {
  [[ -n $templates ]] || die "manifest templates not found (packaging/manifests)"
  ((${#ids[@]})) || usage "give the allowed extension with --extension-id"
  local id chromium_ids=() firefox_ids=()
  for id in "${ids[@]}"; do
    if chromium_id "$id"; then
      chromium_ids+=("$id")
    elif firefox_id "$id"; then
      firefox_ids+=("$id")
    else
      die "'$id' is not an extension id (Chromium/Chrome: 32 letters a-p; Firefox: name@example.org or {uuid})"
    fi
  done

  if [[ -z $bridge ]]; then
    for bridge in "$here/bridge" "$here/../build/release/src/bridge" ""; do
      [[ -z $bridge || -x $bridge ]] && break
    done
    [[ -n $bridge ]] || die "no bridge program found: build it (cmake --preset release && cmake --build --preset release) or give --bridge PATH"
  fi
  [[ -e $bridge ]] || die "no bridge program at $bridge"
  [[ -f $bridge ]] || die "$bridge is not a file"
  [[ -x $bridge ]] || die "$bridge is not executable"
  bridge=$(cd "$(dirname "$bridge")" && pwd -P)/$(basename "$bridge")

  local browser dir dirs=()
  for browser in "${browsers[@]}"; do
    case $browser in
      firefox) ((${#firefox_ids[@]})) || die "no Firefox add-on id given for firefox (like name@example.org)" ;;
      *) ((${#chromium_ids[@]})) || die "no Chromium extension id given for $browser (32 letters a-p)" ;;
    esac
  done
  # Every folder made and checked before anything is written.
  for browser in "${browsers[@]}"; do
    dir=$(manifest_dir "$browser")
    if ((system)); then
      system_folder "$dir"
    else
      mkdir -p "$dir" 2>/dev/null || die "cannot create $dir (check its permissions)"
    fi
    [[ -w $dir && -x $dir ]] || die "cannot write to $dir"
    dirs+=("$dir")
  done
  local i
  for i in "${!browsers[@]}"; do
    browser=${browsers[$i]}
    if [[ $browser == firefox ]]; then browser_ids=("${firefox_ids[@]}"); else browser_ids=("${chromium_ids[@]}"); fi
    render "$browser" "${dirs[$i]}/$host_name.json" || exit 1
    echo "installed ${dirs[$i]}/$host_name.json"
  done
}

uninstall() {
  ((${#ids[@]} == 0)) || usage "uninstall takes no --extension-id"
  [[ -z $bridge ]] || usage "uninstall takes no --bridge"
  local browser dir file
  for browser in "${browsers[@]}"; do
    dir=$(manifest_dir "$browser")
    file=$dir/$host_name.json
    if [[ ! -e $file ]]; then
      echo "not installed for $browser: $file"
      continue
    fi
    # Only a manifest of this host is ours to remove.
    "${python[@]}" -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])).get("name") == sys.argv[2] else 1)' \
      "$file" "$host_name" 2>/dev/null || die "$file is not a manifest of $host_name; left in place"
    rm -f "$file" 2>/dev/null || true
    [[ ! -e $file ]] || die "cannot remove $file"
    echo "removed $file"
  done
}

"$action"
