#!/usr/bin/env bash
# Builds the application and runs it: the README's run command.
#   - With no backend configured (KOLMIR_SERVER_URL in the environment or in config.json), the
#     stand-in backend runs on 127.0.0.1:8000 (the orchestrator's default) and the demo sign-in
#     is printed.
#   - In a graphical session the desktop app starts (it runs the orchestrator itself); without
#     one the orchestrator runs alone in the foreground.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs=${KOLMIR_JOBS:-$(nproc)}

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLMIR_BUILD_SHELL=ON \
    -DKOLMIR_BUILD_UI=ON >/dev/null
cmake --build build/release -j"$jobs"

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_json="$data_home/KOLMIR/config.json"
configured_url="${KOLMIR_SERVER_URL:-}"
if [[ -z "$configured_url" && -f "$config_json" ]]; then
    configured_url=$(node -e '
        try { const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
              process.stdout.write(typeof c.KOLMIR_SERVER_URL === "string" ? c.KOLMIR_SERVER_URL : ""); }
        catch { }' "$config_json")
fi

backend_pid=""
cleanup() {
    if [[ -n "$backend_pid" ]]; then
        kill -TERM "$backend_pid" 2>/dev/null || true
        wait "$backend_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

if [[ -n "$configured_url" ]]; then
    echo "[run] backend: $configured_url"
elif (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
    echo "[run] something already listens on 127.0.0.1:8000; using it as the backend"
else
    # The demo password is made once per machine and kept beside the stand-in's data.
    backend_dir="$data_home/kolmir-backend-dev"
    mkdir -p "$backend_dir"
    if [[ -z "${KOLMIR_DEV_DEMO_PASSWORD:-}" ]]; then
        if [[ ! -s "$backend_dir/demo-password" ]]; then
            (umask 077 && head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$backend_dir/demo-password")
        fi
        KOLMIR_DEV_DEMO_PASSWORD=$(cat "$backend_dir/demo-password")
        export KOLMIR_DEV_DEMO_PASSWORD
    fi
    build/release/dev/backend/kolmir-backend-dev --port 8000 --data-dir "$backend_dir" &
    backend_pid=$!
    echo "[run] stand-in backend on http://127.0.0.1:8000 — sign in as demo@kolmir.dev / $KOLMIR_DEV_DEMO_PASSWORD"
fi

# Off macOS, Setup & Health talks to a simulated Mac (dev/mac/README.md): its tools go first on
# the search path and its state is kept beside the stand-in backend's data. KOLMIR_SIM_MAC=0
# leaves it out.
if [[ "$(uname -s)" != Darwin && "${KOLMIR_SIM_MAC:-1}" != 0 ]]; then
    sim_dir="$data_home/kolmir-sim-mac"
    build/release/dev/mac/kolmir-sim-mac install "$sim_dir/bin"
    export KOLMIR_SIM_MAC_STATE="${KOLMIR_SIM_MAC_STATE:-$sim_dir/state.json}"
    [[ -f "$KOLMIR_SIM_MAC_STATE" ]] || build/release/dev/mac/kolmir-sim-mac init "$KOLMIR_SIM_MAC_STATE"
    export PATH="$sim_dir/bin:$PATH"
    echo "[run] simulated Mac: $KOLMIR_SIM_MAC_STATE (kolmir-sim-mac show; edit it to change the Mac)"
fi

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    build/release/stage/bin/kolmir-desktop
else
    echo "[run] no graphical session: running the orchestrator alone on 127.0.0.1:8770"
    echo "[run] (the page: cd ui && npm run dev, then open http://localhost:1420)"
    build/release/orchestrator/orchestrator
fi
