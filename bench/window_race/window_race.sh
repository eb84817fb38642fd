#!/usr/bin/env bash
# The demo race in a real window under Xvfb: processor time of the program per second of play,
# for each build and picture path given, runs interleaved so that a busy machine weighs on all
# alike, and the median of each printed side by side.
#
#   bench/window_race/window_race.sh [-n RUNS] [-s WxH] [-f] NAME=PROGRAM[:OPTIONS] ...
#
# PROGRAM is a built torvane; it runs from a scratch copy of build/demo with OPTIONS (for instance
# "--picture-path gpu"). -f opens the window full screen (the whole WxH). Needs xvfb-run, xdotool.
set -euo pipefail
runs=5
screen=1920x1080
fullscreen=""
while getopts "n:s:f" flag; do
    case $flag in
    n) runs=$OPTARG ;;
    s) screen=$OPTARG ;;
    f) fullscreen="--fullscreen" ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
root="$(cd "$(dirname "$0")/../.." && pwd)"
demo="$root/build/demo"
[ -d "$demo" ] || { echo "build the demo first (build/demo missing)" >&2; exit 1; }
command -v xvfb-run >/dev/null && command -v xdotool >/dev/null ||
    { echo "needs xvfb-run and xdotool" >&2; exit 1; }
play_seconds=20
ticks=$(getconf CLK_TCK)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One race: select the track, hold the throttle, and read the program's processor time (user and
# system, from /proc) over `play_seconds` of racing, start-up left out.
cat >"$scratch/race.sh" <<'RACE'
#!/bin/bash
set -u
cd "$1"
shift
SDL_AUDIODRIVER=dummy ./torvane "$@" >out.txt 2>err.txt &
pid=$!
wid=$(timeout 30 xdotool search --sync --name 'Torvane' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; exit 3; fi
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 1
xdotool key Down; sleep 0.2; xdotool key Return; sleep 0.5
xdotool keydown Up
sleep 1
cpu() { awk '{print $14 + $15}' /proc/$pid/stat; }
start=$(cpu); t0=$(date +%s.%N)
sleep "$PLAY_SECONDS"
end=$(cpu); t1=$(date +%s.%N)
xdotool keyup Up
kill -TERM $pid
wait $pid
echo "$start $end $t0 $t1" >times.txt
RACE
chmod +x "$scratch/race.sh"

names=()
declare -A results
for entry in "$@"; do
    names+=("${entry%%=*}")
done
for ((run = 0; run < runs; ++run)); do
    for entry in "$@"; do
        name=${entry%%=*}
        spec=${entry#*=}
        program=${spec%%:*}
        options=""
        [[ $spec == *:* ]] && options=${spec#*:}
        folder="$scratch/$name"
        rm -rf "$folder"
        cp -r "$demo" "$folder"
        cp "$program" "$folder/torvane"
        # shellcheck disable=SC2086
        PLAY_SECONDS=$play_seconds xvfb-run -a -s "-screen 0 ${screen}x24" \
            "$scratch/race.sh" "$folder" $fullscreen $options >/dev/null 2>&1 || true
        if [ ! -s "$folder/times.txt" ]; then
            echo "$name: run $run failed" >&2
            cat "$folder/err.txt" >&2 || true
            continue
        fi
        read -r start end t0 t1 <"$folder/times.txt"
        share=$(awk -v a="$start" -v b="$end" -v t0="$t0" -v t1="$t1" -v hz="$ticks" \
            'BEGIN { printf "%.3f", (b - a) / hz / (t1 - t0) }')
        results[$name]="${results[$name]:-} $share"
        path_line=$(grep -m1 '^\[WINDOW\] Picture' "$folder/out.txt" || echo "(no picture line)")
        echo "run $run $name: $share of a core  $path_line"
    done
done
echo
echo "Processor time per second of racing, median of $runs (screen $screen${fullscreen:+, full screen}):"
for name in "${names[@]}"; do
    median=$(echo ${results[$name]:-} | tr ' ' '\n' | sort -n | awk '{a[NR] = $1} END {
        if (NR == 0) { print "none" } else if (NR % 2) { print a[(NR + 1) / 2] }
        else { printf "%.3f", (a[NR / 2] + a[NR / 2 + 1]) / 2 } }')
    printf "  %-12s %s   (runs:%s)\n" "$name" "$median" "${results[$name]:-}"
done
