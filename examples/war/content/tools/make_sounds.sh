#!/bin/sh
# Makes the war example's sound clips from sine tones and noise with sox, so the
# example carries no recordings: ../bundles/sounds/*.ogg (and click.wav). The
# output is committed; run this again after changing a clip.
set -eu
out="$(cd "$(dirname "$0")/../bundles/sounds" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
s() { sox -q -r 44100 -c 1 -n "$@"; }

# a card slid off the deck: a short band of noise, fading
s "$out/deal.ogg" synth 0.18 pinknoise band 3000 2000 fade q 0.01 0.18 0.12 gain -6
# a card turned over: a dry tap
s "$out/flip.ogg" synth 0.07 brownnoise highpass 800 fade q 0.002 0.07 0.06 gain -3
# one chip set down: two bright partials ringing out
s "$tmp/c1.wav" synth 0.25 sine 3100 fade q 0.002 0.25 0.23 gain -8
s "$tmp/c2.wav" synth 0.25 sine 4650 fade q 0.002 0.25 0.2 gain -12
sox -q -m "$tmp/c1.wav" "$tmp/c2.wav" "$out/chip.ogg"
# a stack of chips moving: the chip four times, close together
sox -q "$out/chip.ogg" "$tmp/chip.wav"
sox -q "$tmp/chip.wav" "$tmp/chip_pad.wav" pad 0.07
sox -q "$tmp/chip.wav" "$tmp/chip_pad2.wav" pad 0.15
sox -q "$tmp/chip.wav" "$tmp/chip_pad3.wav" pad 0.24
sox -q -m "$tmp/chip.wav" "$tmp/chip_pad.wav" "$tmp/chip_pad2.wav" "$tmp/chip_pad3.wav" "$out/chips.ogg" gain -n -3
# a button: a short click, kept as WAV (the mixer reads both)
s "$out/click.wav" synth 0.04 square 1200 fade q 0.001 0.04 0.03 gain -14
# won: a rising major arpeggio; lost: a falling minor third
for n in C5:0 E5:0.09 G5:0.18 C6:0.27; do
  note=${n%%:*}; at=${n#*:}
  s "$tmp/win_$note.wav" synth 0.35 pluck "$note" fade q 0.005 0.35 0.25 gain -8 pad "$at"
done
sox -q -m "$tmp"/win_*.wav "$out/win.ogg" gain -n -3
s "$tmp/l1.wav" synth 0.3 triangle G4 fade q 0.01 0.3 0.1 gain -8
s "$tmp/l2.wav" synth 0.5 triangle E4 fade q 0.01 0.5 0.4 gain -8
sox -q "$tmp/l1.wav" "$tmp/l2.wav" "$out/lose.ogg"
# the lobby's music: four soft chords, eight seconds, made to loop
i=0
for chord in "C4 E4 G4" "A3 C4 E4" "F3 A3 C4" "G3 B3 D4"; do
  set -- $chord
  s "$tmp/ch$i.wav" synth 2 sine "$1" sine "$2" sine "$3" remix - fade q 0.3 2 0.5 gain -20
  i=$((i + 1))
done
sox -q "$tmp"/ch0.wav "$tmp"/ch1.wav "$tmp"/ch2.wav "$tmp"/ch3.wav "$out/lobby_music.ogg" reverb 40
ls -l "$out"
