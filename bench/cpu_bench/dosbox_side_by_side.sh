#!/usr/bin/env bash
# The interpreter beside DOSBox's cores on the benchmark's own program, in one run, in processor
# time: DOSBox runs a long build of cpu_bench.asm (OUTER passes) and a one-pass build, and the
# difference is its emulation alone, without its start-up and shutdown; ours is cpu_bench's own
# figure (processor time of the run loop alone). Each side is run ROUNDS times, alternating, and
# the medians are printed with their ratio.
#
#   bench/cpu_bench/dosbox_side_by_side.sh [build dir] [cores...]
#
# Needs dosbox (Debian's 0.74: cores dynamic, normal, simple) and nasm. The display and the sound
# go to SDL's dummy drivers, so it runs without either.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
cores=("${@:-dynamic}")
[ ${#cores[@]} -eq 0 ] && cores=(dynamic)
ROUNDS=${ROUNDS:-5}
OUTER=${OUTER:-40000}
INNER=1000
for tool in dosbox nasm; do
    command -v "$tool" >/dev/null || { echo "dosbox_side_by_side: needs $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The instruction count of cpu_bench.asm for OUTER passes, as its header gives it.
count() { echo $((7 + $1 * (1 + INNER * 19 + 9) + 1)); }
nasm -f bin -i "$root/asm/" -DOUTER="$OUTER" -DINNER=$INNER -o "$work/LONG.EXE" "$here/cpu_bench.asm"
nasm -f bin -i "$root/asm/" -DOUTER=1 -DINNER=$INNER -o "$work/SHORT.EXE" "$here/cpu_bench.asm"

# Processor seconds (user + system) of DOSBox running one program with one core.
dosbox_seconds() {
    local core=$1 program=$2 conf="$work/dosbox-$1.conf"
    cat >"$conf" <<CONF
[sdl]
output=surface
[render]
frameskip=10
[cpu]
core=$core
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c "$work"
c:
$program
exit
CONF
    TIMEFORMAT='%U %S'
    { time SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox -conf "$conf" -noconsole \
        >/dev/null 2>&1; } 2>"$work/time"
    awk '{print $1 + $2}' "$work/time"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

long=$(count "$OUTER")
short=$(count 1)
ours=()
declare -A theirs
for ((round = 1; round <= ROUNDS; ++round)); do
    ours+=("$("$build/bench/cpu_bench/cpu_bench" --cached | awk '/with blocks/ {print $3}')")
    for core in "${cores[@]}"; do
        t_long=$(dosbox_seconds "$core" LONG.EXE)
        t_short=$(dosbox_seconds "$core" SHORT.EXE)
        theirs[$core]+="$(awk -v n=$((long - short)) -v a="$t_long" -v b="$t_short" \
            'BEGIN {d = a - b; if (d <= 0) d = 1e-9; printf "%.1f", n / d / 1e6}') "
    done
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
printf '%-24s %8.1f MIPS  (median of %d: %s)\n' "torvane, blocks" "$ours_median" "$ROUNDS" "${ours[*]}"
for core in "${cores[@]}"; do
    m=$(printf '%s\n' ${theirs[$core]} | median)
    ratio=$(awk -v a="$ours_median" -v b="$m" 'BEGIN {printf "%.2f", a / b}')
    printf '%-24s %8.1f MIPS  (median of %d: %s) -> torvane %sx\n' "dosbox core=$core" "$m" \
        "$ROUNDS" "${theirs[$core]% }" "$ratio"
done
