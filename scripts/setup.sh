#!/usr/bin/env bash
# Installs what building and running need: the Debian packages listed in scripts/deps/*.apt and
# the page's npm packages; with --tests also those of scripts/deps/tests/*.apt (test tools, the
# browser, the window-test drivers). Idempotent and quiet when everything is already present.
#   scripts/setup.sh [--tests]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

lists=("$root"/scripts/deps/*.apt)
[[ "${1:-}" == --tests ]] && lists+=("$root"/scripts/deps/tests/*.apt)
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "[setup] installing Debian packages: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# The page's packages, reinstalled only when the lock file changed.
if [[ -f "$root/ui/package-lock.json" ]]; then
    stamp="$root/ui/node_modules/.kolmir-lock-stamp"
    lock_sum=$(sha256sum "$root/ui/package-lock.json" | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
        echo "[setup] installing the page's npm packages"
        (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
        echo "$lock_sum" >"$stamp"
    fi
fi
