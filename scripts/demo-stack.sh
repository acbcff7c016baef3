#!/usr/bin/env bash
# The run command's stack: KOLMIR with every outside service stood in on this machine, all on
# loopback, from the programs of a build directory.
#
#   scripts/demo-stack.sh <build dir> [-- <app command> [args...]]
#   scripts/demo-stack.sh --targets        the build targets a run needs, one a line
#
# Each stand-in runs only while its real counterpart is not configured (in the environment or in
# the user's config.json):
#   KOLMIR_SERVER_URL    else: kolmir-backend-dev with the demo account and a few entities
#   DEEPGRAM_API_KEY     else: kolmir-stt-dev in recognizer mode; its key, its address and a CA
#                        bundle (the system's CAs plus its test CA) go into the app's
#                        environment only, never into config.json
#   KOLMIR_AUDIO_DEVICE  else (and unless KOLMIR_REAL_AUDIO=1, which keeps the user's own sound
#                        server): on the Linux path (KOLMIR_PLATFORM=linux, the default off
#                        macOS) a private PulseAudio server whose default output "Speakers"
#                        plays the team side of a two-party call and whose default input
#                        "Microphone" hears the user's side; on the macOS path
#                        (KOLMIR_PLATFORM=macos) a private jackd (dummy backend) with
#                        kolmir-audio-feed playing the call as "Call Input", and the simulated
#                        Mac with a healthy setup (off macOS; KOLMIR_SIM_MAC=0 leaves it out)
# Then the app: the staged desktop app in a graphical session, else the orchestrator alone (or
# the command given after --).
#
# Stopping (the app ends, Ctrl+C, SIGTERM or SIGHUP): the app first, so that the orchestrator can
# store a call in progress while its services are still there, then the stand-ins; all within
# 10 s. The stand-ins run in sessions of their own so that Ctrl+C in the terminal reaches the app
# and not them; a guard stops them if this script is killed outright.
#
# Settings for side-by-side runs and tests: KOLMIR_DEMO_BACKEND_PORT (default 8000; 0 picks a
# free port), KOLMIR_ORCHESTRATOR_PORT (the orchestrator's own, default 8770).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '[run] %s\n' "$*"; }
fail() {
    printf '[run] %s\n' "$*" >&2
    exit 1
}

graphical() { [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; }

# --- what is configured ----------------------------------------------------------------------
if [[ -n "${XDG_DATA_HOME:-}" && "${XDG_DATA_HOME}" == /* ]]; then
    data_home=$XDG_DATA_HOME
else
    data_home="$HOME/.local/share"
fi
config_json="$data_home/KOLMIR/config.json"

# The three settings that replace a stand-in, as config.json holds them (non-empty strings only,
# as the orchestrator reads them), one "NAME=value" a line.
config_values() {
    [[ -f "$config_json" ]] || return 0
    node -e '
        let c = {};
        try { c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); } catch { }
        for (const k of ["KOLMIR_SERVER_URL", "DEEPGRAM_API_KEY", "KOLMIR_AUDIO_DEVICE",
                         "KOLMIR_PLATFORM"])
            if (c && typeof c[k] === "string" && c[k] !== "" && !/[\r\n]/.test(c[k]))
                process.stdout.write(k + "=" + c[k] + "\n");' "$config_json"
}
declare -A from_config=()
while IFS='=' read -r name value; do
    [[ -n "$name" ]] && from_config[$name]=$value
done < <(config_values)

# The value the orchestrator will see: config.json wins over the environment.
configured() {
    local name=$1
    if [[ -n "${from_config[$name]:-}" ]]; then
        printf '%s' "${from_config[$name]}"
    else
        printf '%s' "${!name:-}"
    fi
}

server_url=$(configured KOLMIR_SERVER_URL)
deepgram_key=$(configured DEEPGRAM_API_KEY)
audio_device=$(configured KOLMIR_AUDIO_DEVICE)
want_backend=$([[ -z "$server_url" ]] && echo 1 || echo 0)
want_stt=$([[ -z "$deepgram_key" ]] && echo 1 || echo 0)
want_audio=$([[ -z "$audio_device" && "${KOLMIR_REAL_AUDIO:-0}" != 1 ]] && echo 1 || echo 0)
platform=$(configured KOLMIR_PLATFORM)
if [[ "$platform" != linux && "$platform" != macos ]]; then
    platform=$([[ "$(uname -s)" == Darwin ]] && echo macos || echo linux)
fi
# The audio stand-in: a private sound server on the Linux path, JACK on the macOS path.
audio_standin=none
if [[ $want_audio == 1 ]]; then
    audio_standin=$([[ $platform == linux ]] && echo pulse || echo jack)
fi
want_sim_mac=0
if [[ $audio_standin == jack && "$(uname -s)" != Darwin && "${KOLMIR_SIM_MAC:-1}" != 0 ]]; then
    want_sim_mac=1
fi

if [[ "${1:-}" == --targets ]]; then
    if graphical; then echo stage; else echo orchestrator; fi
    [[ $want_backend == 1 ]] && echo kolmir-backend-dev
    [[ $want_stt == 1 ]] && echo kolmir-stt-dev
    [[ $audio_standin == jack ]] && echo kolmir-audio-feed
    [[ $want_sim_mac == 1 ]] && echo kolmir-sim-mac
    exit 0
fi

build=$(cd "${1:?usage: demo-stack.sh <build dir> [-- <app command>...]}" && pwd)
shift
app=()
if [[ "${1:-}" == -- ]]; then
    shift
    app=("$@")
fi
if ((${#app[@]} == 0)); then
    if graphical; then
        app=("$build/stage/bin/kolmir-desktop")
    else
        app=("$build/orchestrator/orchestrator")
    fi
fi

orchestrator_port=${KOLMIR_ORCHESTRATOR_PORT:-8770}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if listening "$orchestrator_port"; then
    fail "something already listens on 127.0.0.1:$orchestrator_port (another KOLMIR?); quit it first"
fi

# --- the run's folder and the processes it started ---------------------------------------------
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/kolmir-run.XXXXXX")
declare -A standin_pid=()
standin_order=() # start order; stopped in reverse
app_pid=""
guard_pid=""
stopped=0

# Ends one or more of our children: SIGTERM, then SIGKILL for those still there after `bound`
# seconds; every one is reaped. (Bash reaps ended children as they go, so kill -0 fails for them.)
end_children() {
    local bound=$1
    shift
    (($# > 0)) || return 0
    kill -TERM "$@" 2>/dev/null || true
    local rounds=$((bound * 20)) pid alive
    while :; do
        alive=()
        for pid in "$@"; do
            if kill -0 "$pid" 2>/dev/null; then alive+=("$pid"); fi
        done
        ((${#alive[@]} > 0)) || break
        if ((rounds-- <= 0)); then
            kill -KILL "${alive[@]}" 2>/dev/null || true
            break
        fi
        sleep 0.05
    done
    for pid in "$@"; do
        wait "$pid" 2>/dev/null || true
    done
}

stop_all() {
    ((stopped)) && return 0
    stopped=1
    trap '' INT TERM HUP # the stop runs to its end
    if [[ -n "$guard_pid" ]]; then
        # The guard itself first: an app that ends at once can bring us here before the guard has
        # made its own process group, and a guard left alive would wait for this script forever.
        # Then its group, which holds its sleeping child once it exists.
        kill -KILL "$guard_pid" 2>/dev/null || true
        kill -KILL -- "-$guard_pid" 2>/dev/null || true
        wait "$guard_pid" 2>/dev/null || true
    fi
    # The app first: the desktop app gives its orchestrator 5 s to store a call in progress.
    if [[ -n "$app_pid" ]]; then
        end_children 7 "$app_pid"
    fi
    # The audio feeds before their sound server; the others at once. Each stand-in leads a
    # process group of its own, which goes with it (a feed's player).
    local first=() i name
    for ((i = ${#standin_order[@]} - 1; i >= 0; i--)); do
        name=${standin_order[$i]}
        [[ $name == jackd || $name == pulse ]] && continue
        first+=("${standin_pid[$name]}")
        kill -TERM -- "-${standin_pid[$name]}" 2>/dev/null || true
    done
    end_children 2 "${first[@]}"
    for name in jackd pulse; do
        if [[ -n "${standin_pid[$name]:-}" ]]; then
            end_children 1 "${standin_pid[$name]}"
        fi
    done
    rm -rf "$run_dir"
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP

# Starts a stand-in in a session of its own (Ctrl+C in the terminal does not reach it) with its
# output in the run's folder.
start_standin() {
    local name=$1
    shift
    setsid "$@" >"$run_dir/$name.log" 2>&1 </dev/null &
    standin_pid[$name]=$!
    standin_order+=("$name")
}

# Waits until the stand-in's output has a line matching `regex` and prints the match; fails the
# run with its output when it ends first or takes longer than `seconds`.
wait_for_line() {
    local name=$1 regex=$2 seconds=$3
    local deadline=$((SECONDS + seconds)) match
    while :; do
        if match=$(grep -m1 -oE "$regex" "$run_dir/$name.log"); then
            printf '%s' "$match"
            return 0
        fi
        if ! kill -0 "${standin_pid[$name]}" 2>/dev/null || ((SECONDS >= deadline)); then
            cat "$run_dir/$name.log" >&2
            fail "$name did not come up"
        fi
        sleep 0.05
    done
}

random_hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# --- the stand-ins, started side by side -------------------------------------------------------
app_env=()

if [[ $want_backend == 1 ]]; then
    backend_port=${KOLMIR_DEMO_BACKEND_PORT:-8000}
    if [[ $backend_port != 0 ]] && listening "$backend_port"; then
        # A stand-in started by hand (or another run's): use it as it is.
        want_backend=0
        server_url="http://127.0.0.1:$backend_port"
        app_env+=("KOLMIR_SERVER_URL=$server_url")
        say "something already listens on 127.0.0.1:$backend_port; using it as the backend"
    else
        # The demo password is made once per machine and kept beside the stand-in's data.
        backend_dir="$data_home/kolmir-backend-dev"
        mkdir -p "$backend_dir"
        demo_password=${KOLMIR_DEV_DEMO_PASSWORD:-}
        if [[ -z "$demo_password" ]]; then
            if [[ ! -s "$backend_dir/demo-password" ]]; then
                (umask 077 && random_hex 12 >"$backend_dir/demo-password")
            fi
            demo_password=$(cat "$backend_dir/demo-password")
        fi
        KOLMIR_DEV_DEMO_PASSWORD=$demo_password start_standin backend \
            "$build/dev/backend/kolmir-backend-dev" --port "$backend_port" \
            --data-dir "$backend_dir" --seed-entities "$root/dev/backend/demo-entities.json"
    fi
else
    say "backend: $server_url"
fi

if [[ $want_stt == 1 ]]; then
    stt_key=$(random_hex 16)
    KOLMIR_DEV_STT_KEY=$stt_key start_standin stt \
        "$build/dev/stt/kolmir-stt-dev" --mode recognizer --ca-out "$run_dir/stt-ca.pem"
else
    say "speech-to-text: the configured Deepgram key"
fi

if [[ $audio_standin == pulse ]]; then
    # A private server: its own socket, runtime folder and home; the user's own server, if any,
    # is never touched, and the app is given this one's address only.
    pulse_dir="$run_dir/pulse"
    mkdir -p "$pulse_dir/home" "$pulse_dir/run/pulse"
    chmod 700 "$pulse_dir/run"
    HOME="$pulse_dir/home" XDG_RUNTIME_DIR="$pulse_dir/run" PULSE_RUNTIME_PATH="$pulse_dir/run/pulse" \
        start_standin pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --log-target=stderr \
        -L "module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" \
        -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
        -L "module-null-sink sink_name=voice sink_properties=device.description=Voice" \
        -L "module-virtual-source source_name=microphone master=voice.monitor channels=1 source_properties=device.description=Microphone"
    bash "$root/scripts/make-conversation.sh" "$run_dir/conversation.wav"
    sox "$run_dir/conversation.wav" -b 16 "$run_dir/team.wav" remix 1
    sox "$run_dir/conversation.wav" -b 16 "$run_dir/me.wav" remix 3
    app_env+=("PULSE_SERVER=unix:$pulse_dir/native" "KOLMIR_PLATFORM=linux")
elif [[ $want_audio == 1 ]]; then
    # jack2 frees the registry entry of a server that died hard only when a server of the same
    # name starts again, so the demo takes one of two fixed names, held by a lock on a file for
    # as long as this script (and the jackd that inherits the lock) lives.
    jack_server=""
    for slot in 0 1; do
        exec {jack_lock}>"${TMPDIR:-/tmp}/kolmir-demo-jack-$slot.lock"
        if flock -n "$jack_lock"; then
            jack_server="kolmir-demo-$slot"
            break
        fi
        exec {jack_lock}>&-
    done
    [[ -n $jack_server ]] || fail "two demo stacks are running already (no JACK server name is free)"
    JACK_NO_START_SERVER=1 start_standin jackd \
        jackd -n "$jack_server" --no-realtime -t 10000 -d dummy -r 48000 -p 1200 -C 2 -P 2
    bash "$root/scripts/make-conversation.sh" "$run_dir/conversation.wav"
    JACK_NO_START_SERVER=1 start_standin feed \
        "$build/dev/audio-feed/kolmir-audio-feed" --file "$run_dir/conversation.wav" --loop \
        --server "$jack_server" --wait-server 10
    # The JACK device is PortAudio's, which is the macOS path's capture.
    app_env+=("JACK_DEFAULT_SERVER=$jack_server" "JACK_NO_START_SERVER=1" "KOLMIR_PLATFORM=macos")
elif [[ -n "$audio_device" ]]; then
    say "audio: the configured device \"$audio_device\""
else
    say "audio: the desktop's own sound server (KOLMIR_REAL_AUDIO=1)"
fi

if [[ $want_sim_mac == 1 ]]; then
    mkdir -p "$run_dir/mac"
    "$build/dev/mac/kolmir-sim-mac" install "$run_dir/mac/bin" >/dev/null
    "$build/dev/mac/kolmir-sim-mac" init "$run_dir/mac/state.json" --preset ready >/dev/null
    app_env+=("PATH=$run_dir/mac/bin:$PATH" "KOLMIR_SIM_MAC_STATE=$run_dir/mac/state.json")
fi

# --- in dependency order: each is up before the app starts -----------------------------------
if [[ $want_backend == 1 ]]; then
    server_url=$(wait_for_line backend 'http://127\.0\.0\.1:[0-9]+' 30)
    app_env+=("KOLMIR_SERVER_URL=$server_url")
fi
if [[ $want_stt == 1 ]]; then
    stt_url=$(wait_for_line stt 'wss://127\.0\.0\.1:[0-9]+/v1/listen' 60)
    # OpenSSL reads SSL_CERT_FILE instead of its default file: the system's CAs stay in it.
    cat "${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}" "$run_dir/stt-ca.pem" \
        >"$run_dir/ca-bundle.pem"
    app_env+=("DEEPGRAM_API_KEY=$stt_key" "KOLMIR_DEEPGRAM_URL=$stt_url"
        "SSL_CERT_FILE=$run_dir/ca-bundle.pem")
    say "speech-to-text: stand-in recognizer on $stt_url (its key is handed to the app only)"
fi
if [[ $audio_standin == pulse ]]; then
    export_pulse=("PULSE_SERVER=unix:$pulse_dir/native")
    deadline=$((SECONDS + 20))
    until env "${export_pulse[@]}" pactl info >/dev/null 2>&1; do
        if ! kill -0 "${standin_pid[pulse]}" 2>/dev/null || ((SECONDS >= deadline)); then
            cat "$run_dir/pulse.log" >&2
            fail "the private sound server did not come up"
        fi
        sleep 0.1
    done
    env "${export_pulse[@]}" pactl set-default-sink speakers
    env "${export_pulse[@]}" pactl set-default-source microphone
    # The two sides of the call, played over and over into "Speakers" and the microphone's voice.
    PULSE_SERVER="unix:$pulse_dir/native" start_standin team \
        bash -c 'while paplay -d speakers "$1"; do :; done' team "$run_dir/team.wav"
    PULSE_SERVER="unix:$pulse_dir/native" start_standin me \
        bash -c 'while paplay -d voice "$1"; do :; done' me "$run_dir/me.wav"
    say "audio: a private sound server (PulseAudio): \"Speakers\" plays the call's team side, \"Microphone\" hears the user's side"
elif [[ $audio_standin == jack ]]; then
    wait_for_line feed '\[audio-feed\] ready' 30 >/dev/null
    say "audio: \"Call Input\" on the private JACK server $jack_server, playing a two-party call"
fi
if [[ $want_sim_mac == 1 ]]; then
    say "simulated Mac: $run_dir/mac/state.json (kolmir-sim-mac show <file>)"
fi

if [[ $want_backend == 1 ]]; then
    say "stand-in backend on $server_url — sign in as demo@kolmir.dev / $demo_password"
fi
if graphical; then
    say "starting the desktop app"
else
    say "no graphical session: running the orchestrator alone on 127.0.0.1:$orchestrator_port"
    say "(the page: cd ui && npm run dev, then open http://localhost:1420)"
fi
env "${app_env[@]}" "${app[@]}" &
app_pid=$!

if ((${#standin_order[@]} > 0)); then
    # Should this script be killed outright: the app is stopped, then the stand-ins.
    pids=()
    for name in "${standin_order[@]}"; do pids+=("${standin_pid[$name]}"); done
    setsid bash -c '
        while kill -0 "$1" 2>/dev/null; do sleep 1; done
        app=$2
        shift 2
        kill -TERM "$app" 2>/dev/null
        for _ in $(seq 70); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
        for pid in "$@"; do kill -TERM -- "-$pid" 2>/dev/null; done
        kill -TERM "$@" 2>/dev/null' guard $$ "$app_pid" "${pids[@]}" </dev/null >/dev/null 2>&1 &
    guard_pid=$!
fi

status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
