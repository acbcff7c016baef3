#!/usr/bin/env bash
# Runs a command on a private Xvfb display, then stops that server and waits for it to end.
#   with-xvfb.sh <command> [args...]
#
# Why not `xvfb-run -a`: its server resets whenever its last client disconnects, and a client
# connecting during that reset (the app started again right after it quit, or while a test polls
# the display) is dropped with "cannot open display"; and when removing its temporary folder fails
# it exits without stopping its server. Here the server chooses a free display itself
# (-displayfd), never resets, and is always stopped. Its log is shown when the command fails.
set -uo pipefail

[[ $# -gt 0 ]] || { echo "usage: with-xvfb.sh <command> [args...]" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kolmir-xvfb.XXXXXX") || exit 1
mkfifo "$work/display"
# Only local clients reach it: no TCP listener, and the server's default access list admits
# connections from this host over its socket.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 \
    3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
xvfb=$!

stop_server() {
    kill -TERM "$xvfb" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
}
finish() {
    stop_server
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server writes its display number once it accepts connections; end of file means it failed.
display=""
read -r -t 30 display <"$work/display"
if [[ ! $display =~ ^[0-9]+$ ]]; then
    echo "with-xvfb.sh: Xvfb did not start; its output:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi

DISPLAY=":$display" XAUTHORITY=/dev/null "$@"
status=$?
if [[ $status -ne 0 ]]; then
    echo "--- Xvfb :$display output ---" >&2
    tail -n 40 "$work/xvfb.log" >&2
fi
exit "$status"
