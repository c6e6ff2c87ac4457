"""Long calls stop on a signal: Ctrl-C (or any signal handler that raises) during fit,
fit_binned, TarvoltDataset, predict or a wait for a pipe's other end ends the call with
the handler's exception and leaves the model as it was. Running out of memory under an
address-space limit is MemoryError, never a process abort. Every case runs in a child
process."""
import json
import os
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import tarvolt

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


# A pipe made in the test's folder, whose other end nobody opens (or opens late, from
# a thread of the same process: the wait must let other threads run).
PIPE_WAIT = r"""
import json, os, signal, sys, threading, time
import numpy as np, tarvolt
signal.signal(signal.SIGINT, signal.default_int_handler)
case, pipe, regular = sys.argv[1], sys.argv[2], sys.argv[3]
rng = np.random.default_rng(0)
x = rng.normal(size=(200, 3))
m = tarvolt.TarvoltModel(seed=1)
m.fit(x, x[:, 0], 3)
before = m.predict(x)
m.save_model(regular)
ticks = 0
def tick():
    global ticks
    while True:
        time.sleep(0.01)
        ticks += 1
threading.Thread(target=tick, daemon=True).start()
received = []
if case == "save, late reader":
    def read():
        time.sleep(0.5)
        with open(pipe, "rb") as f:
            received.append(f.read())
    peer = threading.Thread(target=read, daemon=True)
    peer.start()
elif case == "load, late writer":
    def write():
        time.sleep(0.5)
        with open(pipe, "wb") as f, open(regular, "rb") as g:
            f.write(g.read())
    threading.Thread(target=write, daemon=True).start()
print("waiting", flush=True)
result = {}
try:
    if case.startswith("save"):
        m.save_model(pipe)
        peer.join(10)
        result["same_bytes"] = received == [open(regular, "rb").read()]
    else:
        loaded = tarvolt.TarvoltModel.load_model(pipe)
        result["same_model"] = bool(np.array_equal(loaded.predict(x), before))
    result["outcome"] = "returned"
except KeyboardInterrupt:
    result["outcome"] = "KeyboardInterrupt"
result["ticks"] = ticks
result["unchanged"] = bool(np.array_equal(m.predict(x), before))
print(json.dumps(result))
"""


@pytest.mark.parametrize("case", ["save, no reader", "load, no writer", "save, late reader",
                                  "load, late writer"])
def test_a_wait_for_a_pipe_lets_threads_run_and_ctrl_c_end_it(tmp_path, case):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    child = run_child(PIPE_WAIT, case, pipe, tmp_path / "m.json")
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(1.0)  # the call waits for the pipe's other end meanwhile
        if "no" in case:
            child.send_signal(signal.SIGINT)
        # The wait ends at once (Ctrl-C) or within the half second the peer takes;
        # holding the interpreter lock, it would never end.
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    # The other thread kept running during the wait (it ticks every 10 ms).
    assert result.pop("ticks") >= 30, result
    if "no" in case:
        assert result == {"outcome": "KeyboardInterrupt", "unchanged": True}
    else:
        assert result["outcome"] == "returned" and result["unchanged"], result
        assert result.get("same_bytes", result.get("same_model")) is True, result
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)


# Ctrl-C sent while a long call works, answered late by as long as the call has left
# when its work polls the stop too rarely. The sizes make the whole call last several
# seconds; the bound leaves room for a loaded machine.
LATE_ANSWER = r"""
import json, signal, sys, time
import numpy as np, tarvolt
signal.signal(signal.SIGINT, signal.default_int_handler)
case = sys.argv[1]
rng = np.random.default_rng(0)
if case == "fold evidence":
    # Tuples of columns with thousands of levels: pairs, triples and quads with a key
    # per row.
    x = rng.integers(0, 3000, size=(150_000, 8)).astype(float)
    y = (x[:, 0] % 7) + rng.normal(size=len(x))
    model = tarvolt.TarvoltModel(cat_features=[True] * 8, cat_fold_evidence=True, cfe_max_pairs=64,
                                 cfe_max_triples=64, cfe_max_quads=64, seed=1)
    before = None
    call = lambda: model.fit(x, y, 1)
else:
    x = rng.normal(size=(3000, 10))
    y = x[:, 0] + np.sin(x[:, 1] * 3) + x[:, 2] * x[:, 3] + rng.normal(size=3000) * 0.1
    model = tarvolt.TarvoltModel(max_depth=8, seed=1)
    model.fit(x, y, 300)
    before = model.predict(x)
    # plain prediction is the fastest call: 1.5e6 rows took half a second on 8 idle CPUs
    rows = rng.normal(size=(5_000_000 if case == "predict" else 200_000, 10))
    call = {
        "predict": lambda: model.predict(rows),
        "predict_pruned": lambda: model.predict_pruned(rows, 0.5),
        "predict_with_tree_mask": lambda: model.predict_with_tree_mask(rows, [1] * 300),
        "predict_checkpoints": lambda: model.predict_checkpoints(rows, [100, 300]),
        "leaf_indices": lambda: model.leaf_indices(rows),
    }[case]
trees = model.n_trees()
print("calling", flush=True)
result = {}
try:
    call()
    result["outcome"] = "finished"
except KeyboardInterrupt:
    result["outcome"] = "KeyboardInterrupt"
    result["answered"] = time.monotonic()
result["same_model"] = model.n_trees() == trees and (before is None or
                                                     bool(np.array_equal(model.predict(x), before)))
print(json.dumps(result))
"""


@pytest.mark.parametrize("case", ["fold evidence", "predict", "predict_pruned", "predict_with_tree_mask",
                                  "predict_checkpoints", "leaf_indices"])
def test_ctrl_c_is_answered_within_a_second_or_so(case):
    child = run_child(LATE_ANSWER, case)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(0.5)  # inside the call, which lasts seconds
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    assert result["outcome"] == "KeyboardInterrupt" and result["same_model"], result
    # The stop itself takes a small fraction of a second.
    assert result["answered"] - sent < 1.5, result["answered"] - sent


# The shared pool of the prediction calls cannot start its threads when the address
# space is nearly used up (each thread reserves its stack).
POOL_CANNOT_START = r"""
import json, resource, sys
import numpy as np, tarvolt
sys.path.insert(0, sys.argv[1])
from test_interrupts import pool_test_model, digests
m, rows = pool_test_model()
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
limit = used + 20 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    out = digests(m, rows)
except BaseException as e:
    out = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def pool_test_model():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 4))
    m = tarvolt.TarvoltModel(max_depth=4, seed=1)
    m.fit(x, x[:, 0] + rng.normal(size=3000) * 0.1, 20)
    return m, rng.normal(size=(20000, 4))


def digests(m, rows):
    """Digests of the predictions, for a comparison that allocates little."""
    import hashlib
    return [hashlib.sha256(np.asarray(p, dtype=float).tobytes()).hexdigest()
            for p in (m.predict(rows), m.predict_pruned(rows, 0.5))]


@pytest.mark.skipif(not os.path.exists("/proc/self/statm") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs the process's own memory figures and a pool of several threads")
def test_predict_runs_on_the_calling_thread_when_the_pool_cannot_start():
    child = run_child(POOL_CANNOT_START, os.path.dirname(__file__))
    out, err = child.communicate(timeout=TIMEOUT)
    assert child.returncode == 0, (child.returncode, err)
    assert json.loads(out) == digests(*pool_test_model())


# A timer's handler that itself predicts with the same model while a long prediction
# holds the shared pool: its loops run inline, and both give the same predictions.
HANDLER_PREDICTS = r"""
import json, signal
import numpy as np, tarvolt
rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 10))
m = tarvolt.TarvoltModel(max_depth=8, seed=1)
m.fit(x, x[:, 0] + rng.normal(size=3000) * 0.1, 300)
some = x[:1000]
expected = m.predict(some)
rows = rng.normal(size=(3_000_000, 10))  # long enough on 8 idle CPUs for several ticks
whole = m.predict(rows)
inside, same = False, []
def handler(signum, frame):
    if inside:
        same.append(bool(np.array_equal(m.predict(some), expected)))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
inside = True
again = m.predict(rows)
inside = False
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"runs": len(same), "all_same": all(same), "whole_same": bool(np.array_equal(again, whole))}))
"""


def test_a_signal_handler_may_predict_while_a_prediction_runs():
    child = run_child(HANDLER_PREDICTS)
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    # Handlers ran during the call (else at most one would run, after it).
    assert result["runs"] >= 5 and result["all_same"] and result["whole_same"], result
