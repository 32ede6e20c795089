#!/bin/bash
# The module's fan-out at scale, against PowerShell's own Invoke-Command,
# over computers each in a network namespace of its own
# (tests/fleet/netns.sh), side by side at each size: wall time, the
# controller's CPU time (its PowerShell and the ssh it starts) and peak
# memory, each also per computer, and how many sessions were at work at
# once (the ssh processes beneath the controller, sampled every 100 ms). Every
# computer's device file is checked after each run against what was
# reported; a report that is not true fails the benchmark.
#
#   fleet_scale.sh SOURCE_DIR BUILD_DIR
#
# VEXLIN_SCALE_SIZES names the sizes (by default "100 400 1000"),
# VEXLIN_SCALE_THROTTLE the ThrottleLimit of both (64), VEXLIN_SCALE_METHODS
# which are run ("module invoke", by default). The fleet is stood
# up once, at the largest size. Needs what netns.sh needs; without it, it
# is skipped (77). Each session starts a PowerShell on the computer's side
# (60 to 100 MB, a second of CPU): at a ThrottleLimit of 64, some 6 GB.
set -u
# In a mount namespace of its own: the namespaces' mounts (one each under
# /run/netns) then stay out of every other process's view here, for a
# PowerShell reads the whole mount table for each path it resolves.
# (A tmpfs of its own there: nothing of them is left there after it.)
if [ -z "${VEXLIN_SCALE_ALONE:-}" ] && unshare -m --propagation private true 2>/dev/null; then
	exec env VEXLIN_SCALE_ALONE=1 unshare -m --propagation private \
		sh -c 'mkdir -p /run/netns && mount -t tmpfs vexlin-netns /run/netns && exec bash "$0" "$@"' "$0" "$@"
fi
sizes=${VEXLIN_SCALE_SIZES:-100 400 1000}
throttle=${VEXLIN_SCALE_THROTTLE:-64}
methods=${VEXLIN_SCALE_METHODS:-module invoke}
. "$(dirname "$0")/../tests/fleet/netns.sh" "$1" "$2"
largest=0
for n in $sizes; do
	[[ $n =~ ^[1-9][0-9]*$ ]] || { echo "FAIL: a size of '$n'"; exit 1; }
	[ "$n" -gt "$largest" ] && largest=$n
done
netns_check_size "$largest"
computers=()
for i in $(seq -w 1 "$largest"); do
	computers+=("pc$i")
done
start=$(date +%s)
netns_start "${computers[@]}"
echo "stood up in $(($(date +%s) - start)) s"

# The controller's ssh children, and the resident memory of it and all
# beneath it, every 100 ms: one line "SESSIONS BYTES" a sample.
cat >"$fleet/sample.py" <<'PY'
import os, sys, time
root, out = int(sys.argv[1]), sys.argv[2]
me, page = os.getpid(), os.sysconf("SC_PAGE_SIZE")
with open(out, "w") as f:
    while os.path.exists(f"/proc/{root}"):
        parent, comm = {}, {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                s = open(f"/proc/{d}/stat").read()
            except OSError:
                continue
            name, rest = s[s.index("(") + 1:s.rindex(")")], s[s.rindex(")") + 2:].split()
            parent[int(d)], comm[int(d)] = int(rest[1]), name
        tree, changed = {root}, True
        while changed:
            changed = False
            for p, pp in parent.items():
                if pp in tree and p not in tree and p != me:
                    tree.add(p)
                    changed = True
        rss = 0
        for p in tree:
            try:
                rss += int(open(f"/proc/{p}/statm").read().split()[1]) * page
            except OSError:
                pass
        sessions = sum(1 for p in tree if comm.get(p) == "ssh")
        f.write(f"{sessions} {rss}\n")
        f.flush()
        time.sleep(0.1)
PY
export VEXLIN_FLEET=$fleet VEXLIN_NATIVE=$program VEXLIN_SAMPLER=$fleet/sample.py
failed=0
: >"$fleet/results.jsonl"
for n in $sizes; do
	for method in $methods; do
		# (In the background, waited for: a signal to this shell is then
		# acted on at once.)
		in_controller "${netns_unmounted[@]}" "$pwsh" -NoLogo -NoProfile -NonInteractive -File "$source/bench/fleet_scale.ps1" \
			-Method "$method" -Count "$n" -Throttle "$throttle" >"$fleet/out-$method-$n.txt" &
		wait $!
		line=$(tail -1 "$fleet/out-$method-$n.txt")
		echo "$line"
		case $line in
		'{'*) echo "$line" >>"$fleet/results.jsonl" ;;
		*) tail -20 "$fleet/out-$method-$n.txt"; echo "FAIL: no figures from $method at $n"; failed=1; continue ;;
		esac
		case $line in
		*'"Untrue":[]'*) ;;
		*) echo "FAIL: $method at $n reported what the device files do not show"; failed=1 ;;
		esac
	done
done
python3 - "$fleet/results.jsonl" "$throttle" "$(nproc)" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(f"\nThrottleLimit {sys.argv[2]}, {sys.argv[3]} cores; CPU: the controller's PowerShell and its ssh children;")
print("max RSS: the controller's PowerShell; tree: its peak with its children, sampled")
h = f"{'size':>5} {'method':<14} {'wall s':>7} {'/pc ms':>7} {'CPU s':>7} {'/pc ms':>7} {'RSS MB':>7} {'tree MB':>8} {'/pc MB':>7} {'sess mean':>9} {'max':>4}  results"
print(h)
print("-" * len(h))
for r in rows:
    n, mb = r["Count"], 1 << 20
    name = "Disable-Vexlin" if r["Method"] == "module" else "Invoke-Command"
    print(f"{n:>5} {name:<14} {r['Wall']:>7.1f} {1000 * r['Wall'] / n:>7.0f} {r['Cpu']:>7.1f} {1000 * r['Cpu'] / n:>7.0f}"
          f" {r['MaxRss'] / mb:>7.0f} {r['TreeRss'] / mb:>8.0f} {r['TreeRss'] / mb / n:>7.2f} {r['SessionsMean']:>9.1f} {int(r['SessionsMax']):>4}  {r['Results']}")
    if r.get("WorkersLeft"):
        print(f"      (CPU short: {r['WorkersLeft']} worker process(es) had not ended a minute after the run, their time not counted)")
PY
exit $failed
