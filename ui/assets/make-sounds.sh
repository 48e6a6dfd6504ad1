#!/usr/bin/env bash
# Regenerates the two timer sounds with sox: a soft two-note chime rising for
# start (E5 → B5) and falling for stop (G5 → C5), each note a sine with a quiet octave and
# a quarter-sine fade, a touch of reverb, mono MP3 at 96 kbit/s (about 8 KB each).
# Needs: sox libsox-fmt-mp3 bc (scripts/install.sh installs them).
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/public/sounds"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

note() { # file seconds frequency
  sox -n -r 44100 -c 2 "$1" synth "$2" sine "$3" sine "$(echo "$3*2" | bc -l)" \
    remix 1v0.8,2v0.2 fade q 0.004 "$2" "$(echo "$2*0.85" | bc -l)"
}
chime() { # name first-frequency second-frequency
  note "$tmp/a.wav" 0.16 "$2"
  note "$tmp/b.wav" 0.42 "$3"
  sox "$tmp/a.wav" "$tmp/b.wav" -c 1 "$tmp/$1.wav" gain -8 reverb 25 50 60 gain -n -3 pad 0 0.05
  sox "$tmp/$1.wav" -C 96 "$out/$1.mp3"
}

mkdir -p "$out"
chime timer-start 659.25 987.77
chime timer-stop 783.99 523.25
ls -l "$out"
