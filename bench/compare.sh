#!/usr/bin/env bash
# Kestrow's frame path next to what a Linux user passes frames with today (PipeWire, GStreamer's
# shm elements, and a raw AF_UNIX round trip as the floor), in one session, printed as one table.
#
# Each repetition runs every system once unpinned and once with all its processes on CPU 0, one
# after the other, so that drift on the machine hits them all alike. Kestrow runs twice each time:
# with its frame threads asking for real-time scheduling ("rt") and with KESTROW_REALTIME=0
# ("nort"), as PipeWire runs with and without its real-time streams. All runs are lock-step (one
# frame in flight) and unthrottled. Kestrow runs with one receiver, like the peers, and with eight
# (variant "-8rx": eight receiver processes, each frame waited for until all eight have it). The
# table gives, per system, the median over the repetitions of the median latency, of the CPU per
# frame of all its processes (daemon or service included), and of the producer's and the daemon's
# or service's part of it, with the [min–max] range, and the ratios to PipeWire "rt" (one consumer)
# taken within each repetition (same size, same pinning) and then their median. A second table
# holds Kestrow's producer and service CPU per frame with eight receivers against one, the ratio
# again taken within each repetition.
#
# The peers are the programs and scripts of the anchors folder (its README says how they measure);
# the packages they need come from scripts/install-deps.sh --bench. Kestrow's side is
# kestrow_kit_latency_bench: configure with -DKESTROW_BENCHMARKS=ON and build it first.
#
# usage: bench/compare.sh [build-dir]          (build-dir: build/default)
# Last, it runs kestrow_service_share_bench (SHARE_SECONDS, 10) for the service's share at scale.
# env:   ANCHORS  the anchors folder (default: ../shared/bench/anchors beside the repository)
#        REPS     repetitions (3); SIZES "1920x1080" (add 3840x2160 for 4K); FRAMES per run (3000)
#        PINNING  "0 1" (0 = unpinned, 1 = all on CPU 0)
#        OUT      where raw output and results.txt go (default: a fresh folder under /tmp)
# A benchmark: never part of the tests.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/default}
ANCHORS=${ANCHORS:-$ROOT/../shared/bench/anchors}
REPS=${REPS:-3}
SIZES=${SIZES:-1920x1080}
FRAMES=${FRAMES:-3000}
PINNING=${PINNING:-"0 1"}
KESTROW_BENCH=$BUILD/bench/kit/kestrow_kit_latency_bench

if [ ! -x "$ANCHORS/run_pipewire.sh" ]; then
	echo "no anchors at $ANCHORS (set ANCHORS)" >&2
	exit 2
fi
if [ ! -x "$KESTROW_BENCH" ]; then
	echo "no $KESTROW_BENCH: configure $BUILD with -DKESTROW_BENCHMARKS=ON and build kestrow_kit_latency_bench" >&2
	exit 2
fi
"$ROOT/scripts/install-deps.sh" --bench

export OUT=${OUT:-$(mktemp -d /tmp/kestrow-compare.XXXXXX)}
export BIN=$OUT/bin TMPBASE=$OUT/run
mkdir -p "$OUT" "$TMPBASE"
BIN=$BIN "$ANCHORS/build.sh" > "$OUT/build.log"
: > "$OUT/results.txt"
export N_UNTHR=$FRAMES

# The anchors' result line: appended to results.txt and printed.
result() { echo "RESULT rep=$REP $*" | tee -a "$OUT/results.txt"; }
kv() { grep -h -o -E "(^| )$1=[^ ]+" "$2" 2>/dev/null | head -1 | sed 's/^ //; s/^[^=]*=//'; }

# The raw round trip: 32 bytes there and back over a SOCK_SEQPACKET pair.
seqpacket() {
	local log=$OUT/seqpacket$VSUF.rep$REP.out
	timeout 60 $PINCMD "$BIN/seqpacket_pingpong" -n 20000 -W 1000 -r 0 -T 30 > "$log" || true
	result sys=seqpacket-32B variant=rtt$VSUF size=32B rate=0 frames=20000 lat_med_us=$(kv lat_med_us "$log") \
		lat_p99_us=$(kv lat_p99_us "$log") cpu_total_us=$(kv cpu_us_per_rt "$log")
}

# Kestrow, lock-step, real-time threads allowed (rt) or not (nort).
kestrow() {
	local variant=$1 allowed=1 log
	[ "$variant" = nort ] && allowed=0
	log=$OUT/kestrow-$variant$VSUF.rep$REP.out
	KESTROW_REALTIME=$allowed timeout 300 $PINCMD "$KESTROW_BENCH" --modes lockstep --receivers 1,8 --sizes "${SIZES// /,}" \
		--frames "$FRAMES" --reps 1 > "$log" 2>&1 || true
	grep '^RESULT ' "$log" | sed -E "s/^RESULT rep=[0-9]+ /RESULT rep=$REP /; s/ variant=([^ ]+)/ variant=\\1-$variant$VSUF/" \
		| tee -a "$OUT/results.txt"
}

# PipeWire, with real-time streams (rt) or without (nort). A run whose consumer saw no frame (on
# this machine the first link after the daemon starts now and then never gets going) is run once
# more, on its own.
pipewire() {
	local variant=$1 size
	VARIANT=$variant timeout 300 "$ANCHORS/run_pipewire.sh" "$SIZES" 0 | grep '^RESULT' || true
	for size in $SIZES; do
		if grep "^RESULT rep=$REP sys=pipewire variant=$variant$VSUF size=$size " "$OUT/results.txt" | tail -1 | grep -q ' lat_med_us= '; then
			echo "# pipewire $variant$VSUF $size saw no frame; once more"
			VARIANT=$variant timeout 300 "$ANCHORS/run_pipewire.sh" "$size" 0 | grep '^RESULT' || true
		fi
	done
}

for ((REP = 1; REP <= REPS; REP++)); do
	export REP
	for PIN in $PINNING; do
		export PIN
		PINCMD=""
		VSUF=""
		if [ "$PIN" = 1 ]; then
			PINCMD="taskset -c 0"
			VSUF="-pin0"
		fi
		echo "=== repetition $REP, $([ "$PIN" = 1 ] && echo "all on CPU 0" || echo unpinned), $(date +%T)"
		seqpacket
		# Kestrow's two settings change places every repetition.
		first=rt second=nort
		((REP % 2 == 0)) && first=nort second=rt
		kestrow $first
		pipewire rt
		pipewire nort
		PARTS=A timeout 300 "$ANCHORS/run_gst.sh" "$SIZES" 0 | grep '^RESULT' || true
		kestrow $second
	done
done

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); results in $OUT/results.txt"
echo
python3 - "$OUT/results.txt" <<'EOF'
import re
import statistics
import sys
from collections import defaultdict

# A run that measured nothing (no latency: its consumer saw no frame) is counted apart.
rows, failed = [], defaultdict(int)
for line in open(sys.argv[1]):
    if line.startswith("RESULT "):
        row = dict(re.findall(r"(\w+)=(\S*)", line))
        if row.get("lat_med_us"):
            rows.append(row)
        else:
            failed[(row["sys"], row["variant"], row["size"])] += 1

def number(row, key):
    try:
        return float(row.get(key, ""))
    except ValueError:
        return None

def pinning(variant):
    return "-pin0" if variant.endswith("-pin0") else ""

# PipeWire with real-time streams, per repetition, size and pinning: what the ratios are taken to.
reference = {}
for row in rows:
    if row["sys"] == "pipewire" and row["variant"] in ("rt", "rt-pin0"):
        reference[(row["rep"], row["size"], pinning(row["variant"]))] = row

groups = defaultdict(list)
for row in rows:
    groups[(pinning(row["variant"]), row["size"], row["sys"], row["variant"])].append(row)
for system, variant, size in failed:
    groups[(pinning(variant), size, system, variant)]  # a row even when every run failed

def cell(values, digits=0):
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    text = f"{statistics.median(values):.{digits}f}"
    if len(values) > 1:
        text += f" [{min(values):.{digits}f}–{max(values):.{digits}f}]"
    return text

def ratios(group, key):
    values = []
    for row in group:
        base = reference.get((row["rep"], row["size"], pinning(row["variant"])))
        mine, theirs = number(row, key), base and number(base, key)
        if mine is not None and theirs:
            values.append(mine / theirs)
    return f"{statistics.median(values):.2f}" if values else "–"

print("| pinning | size | system | variant | runs | latency µs, median | CPU µs per frame, all processes | producer | daemon or service | latency ÷ PipeWire rt | CPU ÷ PipeWire rt |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
order = {"kestrow": 0, "pipewire": 1, "gst-shm": 2, "seqpacket-32B": 3}
for key in sorted(groups, key=lambda k: (k[0], k[1] != "32B", k[1], order.get(k[2], 9), k[3].replace("-8rx", ""), "-8rx" in k[3])):
    group = groups[key]
    pin, size, system, variant = key
    runs = f"{len(group)}" + (f" (+{failed[(system, variant, size)]} failed)" if failed[(system, variant, size)] else "")
    print(f"| {'CPU 0' if pin else 'unpinned'} | {size} | {system} | {variant} | {runs} | "
          f"{cell([number(r, 'lat_med_us') for r in group])} | {cell([number(r, 'cpu_total_us') for r in group])} | "
          f"{cell([number(r, 'cpu_prod_us') for r in group], 1)} | {cell([number(r, 'cpu_daemon_us') for r in group], 1)} | "
          f"{ratios(group, 'lat_med_us')} | {ratios(group, 'cpu_total_us')} |")

# Kestrow with eight receivers against one: the same repetition, size, pinning and scheduling.
single = {(r["rep"], r["size"], r["variant"]): r for r in rows if r["sys"] == "kestrow" and r.get("receivers", "1") == "1"}
print()
print("| pinning | size | Kestrow variant, 8 receivers | runs | producer CPU µs per frame, 1 → 8 | ÷ | service CPU µs per frame, 1 → 8 | ÷ |")
print("|---|---|---|---|---|---|---|---|")
for key in sorted(groups):
    pin, size, system, variant = key
    group = [r for r in groups[key] if system == "kestrow" and r.get("receivers", "1") == "8"]
    pairs = [(single.get((r["rep"], r["size"], r["variant"].replace("-8rx", ""))), r) for r in group]
    pairs = [(one, eight) for one, eight in pairs if one]
    if not pairs:
        continue
    def change(field):
        before = cell([number(one, field) for one, _ in pairs], 1)
        after = cell([number(eight, field) for _, eight in pairs], 1)
        quotients = [number(eight, field) / number(one, field) for one, eight in pairs if number(one, field)]
        return f"{before} → {after} | " + (f"{statistics.median(quotients):.2f}" if quotients else "–")
    print(f"| {'CPU 0' if pin else 'unpinned'} | {size} | {variant} | {len(pairs)} | {change('cpu_prod_us')} | {change('cpu_daemon_us')} |")
EOF

# The service's share of a vCPU with the service off every frame's path: 64 clients with 4 outputs
# each at 60 fps and 256 receivers (a run of its own; it has no peer to compare with).
SHARE_BENCH=$BUILD/bench/service/kestrow_service_share_bench
if [ -x "$SHARE_BENCH" ]; then
	echo
	timeout 300 "$SHARE_BENCH" --seconds "${SHARE_SECONDS:-10}" 2>&1 | tee "$OUT/service-share.out" | grep -v '^RESULT' || true
else
	echo "(no $SHARE_BENCH: build kestrow_service_share_bench for the service's share at scale)"
fi
