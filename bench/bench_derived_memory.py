"""Peak memory and time of a fit with the virtual-feature search (and, separately, the
automatic interaction search) against the same fit without it.

Each configuration runs in a fresh process: the data are made, the peak resident size
is reset (/proc/self/clear_refs), one fit runs, and the peak (VmHWM) above the resident
size before the fit is reported as a multiple of the training matrix (rows x columns x 8
bytes). The NumPy matrix itself is part of the resident size before the fit.

    .venv/bin/python bench/bench_derived_memory.py [--rows 1000000] [--cols 20] [--rounds 1]

(after `bash scripts/setup.sh`; needs only NumPy and tarvolt). Run by hand, never in CI.
The load average is printed: other jobs on the machine skew the times, not the memory.
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import tarvolt

    rows, cols, rounds, settings = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(key)

    rng = np.random.default_rng(0)
    x = rng.uniform(0.5, 3.0, size=(rows, cols))
    y = np.sin(2.0 * x[:, 0] / x[:, 1]) + 0.3 * x[:, 2] + 0.1 * rng.normal(size=rows)
    x[rng.random(x.shape) < 0.01] = np.nan
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    m = tarvolt.TarvoltModel(seed=1, **settings)
    t = time.perf_counter()
    m.fit(x, y, rounds)
    seconds = time.perf_counter() - t
    peak = status("VmHWM")
    print(json.dumps({"before": before, "peak": peak, "seconds": seconds,
                      "n_features": len(m.feature_split_counts())}))
""")


def run(rows, cols, rounds, settings):
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(cols), str(rounds), json.dumps(settings)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    matrix = a.rows * a.cols * 8
    print(f"{a.rows} x {a.cols}, training matrix {matrix / 2**20:.1f} MiB, {a.rounds} round(s), "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'configuration':<28}{'peak above start':>18}{'x matrix':>10}{'seconds':>10}{'features':>10}")
    base = None
    for name, settings in (("plain fit", {}),
                           ("virtual-feature search", {"jit_ltso_enabled": True}),
                           ("interaction search", {"auto_interactions": True})):
        r = run(a.rows, a.cols, a.rounds, settings)
        grow = r["peak"] - r["before"]
        if base is None:
            base = grow
        print(f"{name:<28}{grow / 2**20:>14.1f} MiB{grow / matrix:>10.2f}{r['seconds']:>10.1f}{r['n_features']:>10}"
              + ("" if name == "plain fit" else f"   (search alone: {(grow - base) / matrix:+.2f} x)"))


if __name__ == "__main__":
    main()
