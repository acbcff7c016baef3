#!/usr/bin/env bash
# Builds what a run needs and runs KOLMIR: the README's run command.
#   - Every outside service is stood in on this machine unless its real counterpart is configured
#     (scripts/demo-stack.sh says which and how): the backend with the demo account, the
#     speech-to-text service, the "Call Input" device playing a two-party call, a healthy Mac.
#   - In a graphical session the desktop app starts (it runs the orchestrator itself); without
#     one the orchestrator runs alone in the foreground.
#   - Quitting the app, closing its window or Ctrl+C stops everything it started.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs=${KOLMIR_JOBS:-$(nproc)}

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLMIR_BUILD_SHELL=ON \
    -DKOLMIR_BUILD_UI=ON -DKOLMIR_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
# Only the programs of this run (and the page inside the app), never the tests. A unity build:
# sources compiled in batches, so the heavy shared headers (Asio, Beast, nlohmann/json) are parsed
# and instantiated once a batch, which cuts a first build's compile time several times over.
mapfile -t targets < <(bash scripts/demo-stack.sh --targets)
cmake --build build/release -j"$jobs" --target "${targets[@]}"

exec bash scripts/demo-stack.sh build/release
