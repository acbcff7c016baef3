#!/usr/bin/env bash
# The Debian package as a user meets it: built by CPack, checked by lintian (no errors), the menu
# entry and the AppStream file valid, installed with apt (its dependencies declared), the installed
# app started the way the menu starts it, under Xvfb against the run command's stand-ins, until the
# page asks the installed orchestrator for its Setup & Health report; then stopped and removed,
# leaving the user's data and the machine as they were.
#   package_test.sh <release build dir>     (the package target and the stand-ins built)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="$(cd "${1:?usage: package_test.sh <release build dir>}" && pwd)"

say() { printf '[package] %s\n' "$*"; }
fail() {
    printf '[package] FAILED: %s\n' "$*" >&2
    exit 1
}
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

shopt -s nullglob
debs=("$build"/kolmir_*.deb)
((${#debs[@]} == 1)) || fail "expected one kolmir_<version>_<arch>.deb in $build, found ${#debs[@]}"
deb=${debs[0]}
app_id=com.halvet.kolmir

# --- what is in it ---------------------------------------------------------------------------
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
for wanted in /usr/bin/kolmir-desktop /usr/lib/kolmir/orchestrator/orchestrator \
    "/usr/share/applications/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
    "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    "/usr/share/icons/hicolor/48x48/apps/$app_id.png" \
    "/usr/share/icons/hicolor/256x256/apps/$app_id.png" \
    /usr/share/doc/kolmir/copyright /usr/share/doc/kolmir/changelog.gz \
    /usr/share/man/man1/kolmir-desktop.1.gz; do
    grep -qx "$wanted" <<<"$contents" || fail "the package lacks $wanted"
done
if grep -E 'kolmir-(backend-dev|stt-dev|sim-mac|audio-feed)|_tests?$|\.a$' <<<"$contents"; then
    fail "stand-ins, tests or libraries are in the package (above)"
fi
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libportaudio2 libsqlite3-0 libcurl4 ca-certificates; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends does not name $lib: $depends"
done

# --- checks of the Debian tools --------------------------------------------------------------
say "lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors (above)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolmir-package.XXXXXX")
dpkg-deb --extract "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/$app_id.desktop" ||
    fail "the desktop entry is not valid (above)"
appstreamcli validate --no-net --pedantic "$tmp/root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the AppStream file is not valid (above)"

# --- install ---------------------------------------------------------------------------------
if dpkg-query -W -f='${Status}' kolmir 2>/dev/null | grep -q 'install ok installed'; then
    fail "kolmir is installed on this machine already; this test would replace it"
fi
installed_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' | awk '$4 == "installed" {print $1}' | sort; }
installed_packages >"$tmp/before"
app_pid=""
stack_pid=""
cleanup() {
    set +e
    [[ -n "$stack_pid" ]] && kill -TERM "$stack_pid" 2>/dev/null && wait "$stack_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' kolmir 2>/dev/null | grep -q 'install ok installed'; then
        "${sudo_cmd[@]}" apt-get remove -y -qq kolmir >/dev/null 2>&1
    fi
    # What the install pulled in goes too, so the machine is left as it was.
    installed_packages >"$tmp/after"
    mapfile -t added < <(comm -13 "$tmp/before" "$tmp/after")
    ((${#added[@]})) && "${sudo_cmd[@]}" apt-get purge -y -qq "${added[@]}" >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT

say "apt-get install $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$deb" \
    >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get could not install the package"; }
[[ -x /usr/bin/kolmir-desktop && -x /usr/lib/kolmir/orchestrator/orchestrator ]] ||
    fail "the installed programs are missing"

# --- start it as the menu does ----------------------------------------------------------------
# The entry's command, field codes removed, resolved on the search path like a menu does.
exec_line=$(sed -n 's/^Exec=//p' "/usr/share/applications/$app_id.desktop" | sed 's/ %[a-zA-Z]//g')
[[ "$(command -v "${exec_line%% *}")" == /usr/bin/kolmir-desktop ]] ||
    fail "the menu entry runs '$exec_line', not the installed kolmir-desktop"
wm_class=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$app_id.desktop")

home="$tmp/home"
mkdir -p "$home"
data="$home/.local/share/KOLMIR"
log="$data/logs/orchestrator.log"
password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
# Signed in already (as after an earlier run), so the page goes straight to the main screen and
# asks the orchestrator for the Setup & Health report.
cat >"$tmp/signed-in-app.sh" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
answer=\$(curl -sf -H 'Content-Type: application/json' \
    -d '{"email": "demo@kolmir.dev", "password": "$password"}' "\$KOLMIR_SERVER_URL/auth/login")
mkdir -p "$data"
node -e '
    const a = JSON.parse(process.argv[1]);
    require("fs").writeFileSync(process.argv[2], JSON.stringify({token: a.token, user: a.user, email: a.user.email}), {mode: 0o600});
' "\$answer" "$data/session.json"
echo \$\$ >"$tmp/app.pid"
exec $exec_line
SCRIPT
chmod +x "$tmp/signed-in-app.sh"

say "starting the installed app under Xvfb against the stand-ins"
env -u XDG_DATA_HOME -u KOLMIR_DATA_DIR -u KOLMIR_SERVER_URL -u DEEPGRAM_API_KEY \
    -u KOLMIR_AUDIO_DEVICE HOME="$home" KOLMIR_DEV_DEMO_PASSWORD="$password" KOLMIR_DEMO_BACKEND_PORT=0 \
    bash "$root/shell/tests/xvfb/with-xvfb.sh" bash -c \
    'echo "$DISPLAY" >"$1/display"; shift; exec "$@"' _ "$tmp" \
    bash "$root/scripts/demo-stack.sh" "$build" -- "$tmp/signed-in-app.sh" >"$tmp/run.log" 2>&1 &
stack_pid=$!

deadline=$((SECONDS + 120))
until [[ -f "$log" ]] && grep -q '\[http\] GET /health/full 200' "$log"; do
    if ! kill -0 "$stack_pid" 2>/dev/null || ((SECONDS > deadline)); then
        cat "$tmp/run.log" >&2
        [[ -f "$log" ]] && tail -n 30 "$log" >&2
        fail "the installed app's page never asked its orchestrator for /health/full"
    fi
    sleep 0.5
done
say "the page asked the installed orchestrator for /health/full"
grep -q "bundle dir: /usr/lib/kolmir/orchestrator" "$log" || fail "the orchestrator that answered is not the installed one"

# The window the menu would match: its WM_CLASS names the entry's StartupWMClass.
display=$(cat "$tmp/display")
classes=$(DISPLAY=$display xwininfo -root -children | sed -n 's/.*("\([^"]*\)" "\([^"]*\)").*/\1 \2/p')
grep -qw -- "$wm_class" <<<"$classes" || fail "no window of class $wm_class (windows: $classes)"

say "stopping"
app_pid=$(cat "$tmp/app.pid")
kill -TERM "$app_pid"
wait "$stack_pid" || true
stack_pid=""
grep -q '\[orchestrator\] shutdown complete' "$log" || fail "the orchestrator did not stop cleanly"
if kill -0 "$app_pid" 2>/dev/null; then fail "the app is still running"; fi
[[ -f "$data/buffer.db" ]] || fail "the user's data is not in $data"

say "removing the package"
"${sudo_cmd[@]}" apt-get remove -y -qq kolmir >/dev/null
[[ ! -e /usr/bin/kolmir-desktop ]] || fail "kolmir-desktop is still there after removal"
[[ -f "$data/buffer.db" && -f "$data/session.json" ]] || fail "removing the package touched the user's data"
say "passed"
