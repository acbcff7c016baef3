#!/usr/bin/env bash
# Writes a short two-party call as a 3-channel 48 kHz float WAV for kolmir-audio-feed: the remote
# side ("team") on channels 1 and 2 (the call pair), the user ("me") on channel 3 (the
# microphone). The two take turns, with a pause after every turn long enough for the speech
# service to close the sentence. Spoken by flite's kal16 voice, which the speech stand-in's
# recognizer understands best; its key words are the ones the window tests look for.
#
#   scripts/make-conversation.sh <out.wav>
set -euo pipefail
out=${1:?usage: make-conversation.sh <out.wav>}

# Turns in order: who speaks, and what.
turns=(
    "team|Hello world, thanks for joining the call."
    "me|Good morning, the quick brown fox is ready."
    "team|Can we ship the checkout next week?"
    "me|Yes, next week works for me."
)
pause_s=1.2

work=$(mktemp -d "${TMPDIR:-/tmp}/kolmir-conversation.XXXXXX")
trap 'rm -rf "$work"' EXIT

team_parts=()
me_parts=()
for i in "${!turns[@]}"; do
    who=${turns[$i]%%|*}
    text=${turns[$i]#*|}
    flite -voice kal16 -t "$text" -o "$work/raw$i.wav"
    # 48 kHz mono float, with the pause after the turn.
    sox "$work/raw$i.wav" -e floating-point -b 32 -c 1 "$work/turn$i.wav" rate 48000 pad 0 "$pause_s"
    # The other side is silent for exactly as long.
    sox "$work/turn$i.wav" "$work/quiet$i.wav" vol 0
    if [[ $who == team ]]; then
        team_parts+=("$work/turn$i.wav")
        me_parts+=("$work/quiet$i.wav")
    else
        team_parts+=("$work/quiet$i.wav")
        me_parts+=("$work/turn$i.wav")
    fi
done
sox "${team_parts[@]}" "$work/team.wav"
sox "${me_parts[@]}" "$work/me.wav"
sox -M "$work/team.wav" "$work/team.wav" "$work/me.wav" -e floating-point -b 32 "$out"
