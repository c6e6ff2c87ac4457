"""Long calls stop on a signal: Ctrl-C (or any signal handler that raises) during fit,
fit_binned or TarvoltDataset ends the call with the handler's exception and leaves the
model as it was. Running out of memory under an address-space limit is MemoryError,
never a process abort. Every case runs in a child process."""
import json
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals and limits")

# Generous: the stop itself takes a fraction of a second, but a loaded machine may
# delay the child's start-up and its first fit.
TIMEOUT = 120


def run_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


SIGINT_DURING_FIT = r"""
import signal, sys, time
import numpy as np, tarvolt
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if the parent ignores Ctrl-C
rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 20))
y = x[:, 0] + np.sin(x[:, 1]) + rng.normal(size=20000) * 0.1
m = tarvolt.TarvoltModel(max_depth=6, seed=3)
m.fit(x, y, 5)
before = m.predict(x)
print("fitting", flush=True)
try:
    m.fit(x, y, 10**7)
    print("finished")
except KeyboardInterrupt:
    after = m.predict(x)
    print("interrupted", m.n_trees(), bool(np.array_equal(before, after)))
"""


def test_ctrl_c_stops_a_long_fit_and_keeps_the_earlier_model():
    child = run_child(SIGINT_DURING_FIT)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(0.5)  # well inside the fit, which would run for hours
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=TIMEOUT)
        # The stop comes within a round or so; the bound only allows for a loaded machine.
        assert time.monotonic() - sent < 15
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "5", "True"]


# Each case: what to build before, and the long call. A timer signals every 10 ms; the
# handler counts its runs during the long call and raises Stop on the second. Signals
# that arrive while the call runs without running their handler leave one run pending
# for when it returns, so a Stop shows that handlers ran inside the call.
HANDLER_RAISES = r"""
import json, signal, sys
import numpy as np, tarvolt

class Stop(Exception):
    pass

inside = False
runs = 0

def handler(signum, frame):
    global runs
    if inside:
        runs += 1
        if runs == 2:
            raise Stop()

case = sys.argv[1]
rng = np.random.default_rng(1)
M = tarvolt.TarvoltModel
if case == "dataset":
    # Binning reads x in place and spreads over every CPU, so on one CPU and with an
    # evaluation set to code it still lasts well past two timer runs.
    import os
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    x = rng.normal(size=(2_000_000, 16))
    y = x[:, 0] + rng.normal(size=len(x))
    call = lambda: tarvolt.TarvoltDataset(x, y, num_bins=255, eval_x=x, eval_y=y)
    model = None
elif case in ("n_leaf_splits", "n_refine", "leaf_correction"):
    # Minutes of passes on 300 rows; the model was never trained and must stay so.
    x = rng.normal(size=(300, 5))
    y = x[:, 0] + rng.normal(size=300) * 0.3
    model = M(seed=2, **{case: 10**5})
    before, trees = None, 0
    call = lambda: model.fit(x, y, 20)
else:
    x = rng.normal(size=(3000, 5))
    y = x[:, 0] + rng.normal(size=3000) * 0.3
    if case == "multiclass":
        y = (x[:, 0] > 0).astype(float) + (x[:, 1] > 0.5)
        model = M(task="multiclass", seed=2)
    else:
        model = M(seed=2)
    model.fit(x, y, 3)
    before = model.predict(x)
    trees = model.n_trees()
    if case == "fit_binned":
        ds = tarvolt.TarvoltDataset(x, y)
        call = lambda: model.fit_binned(ds, 10**7)
    else:
        call = lambda: model.fit(x, y, 10**7)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
result = {"case": case}
try:
    inside = True
    call()
    inside = False
    result["outcome"] = "finished"
except Stop:
    inside = False
    result["outcome"] = "Stop"
signal.setitimer(signal.ITIMER_REAL, 0)
if model is not None:
    result["same_model"] = bool(model.n_trees() == trees and
                                (before is None or np.array_equal(model.predict(x), before)))
print(json.dumps(result))
"""


@pytest.mark.parametrize("case", ["fit", "multiclass", "fit_binned", "dataset",
                                  "n_leaf_splits", "n_refine", "leaf_correction"])
def test_a_raising_signal_handler_stops_the_call_with_its_exception(case):
    child = run_child(HANDLER_RAISES, case)
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    assert result["outcome"] == "Stop", result
    if case != "dataset":
        assert result["same_model"], result


OUT_OF_MEMORY = r"""
import resource, sys
import numpy as np, tarvolt
x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])
y = np.array([0.0, 1.0, 2.0])
m = tarvolt.TarvoltModel(n_trees_per_round=2**20, seed=1)
limit = 2 * 2**30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    m.fit(x, y, 2)
    print("fitted")
except MemoryError:
    print("MemoryError")
"""


def test_running_out_of_memory_under_an_address_space_limit_is_memory_error():
    child = run_child(OUT_OF_MEMORY)
    out, err = child.communicate(timeout=TIMEOUT)
    assert child.returncode == 0, (child.returncode, err)
    assert out.strip() == "MemoryError"
