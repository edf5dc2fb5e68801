#!/bin/sh
# Before the doors open: the soundcheck's preset, then the vocal channel as the engineer wants
# it, then a line for the show log. Any refusal stops the script (set -e).
set -e

# The soundcheck's mics may need 48V: the recall may switch it on.
lumivane-ctl recall "Soundcheck A" --phantom-ok
lumivane-ctl set input 1 mode mic >/dev/null
lumivane-ctl set input 1 phantom on >/dev/null
lumivane-ctl set input 1 gain 30 >/dev/null
lumivane-ctl set output 1 level -6 >/dev/null

gain=$(lumivane-ctl get input 1 gain)
level=$(lumivane-ctl get output 1 level)
echo "Vocal preamp at $gain, output 1 at $level"
