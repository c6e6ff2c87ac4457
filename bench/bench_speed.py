"""Speed and memory of tarvolt against LightGBM, XGBoost and scikit-learn's
HistGradientBoosting, every case in one run, each (case, library) in a fresh process.

Run by hand through run_bench_speed.sh (never in CI). Each figure is the median of
--repeats fresh processes, pinned with taskset to --cpus and run with one thread per
pinned CPU; "ratio" is tarvolt's figure over the best peer's (below 1: tarvolt wins).

Cases (settings as in bench_fit_predict.py: learning rate 0.1, 256 bins, L2 1, depth 6
unless said otherwise; data from its make_data):
  binary_1m       10^6 x 50 binary, 200 rounds
  binary_1m_nan   the same with 10% of the values NaN (missing completely at random)
  regression_100k 10^5 x 20 regression, 500 rounds
  binary_4m       4x10^6 x 20 binary, 100 rounds
  categorical     10^6 x 20 binary, 5 of the columns categorical with 50 levels, 200 rounds
  categorical_high  on ONE CPU (the first of --cpus), whatever --cpus says: 70,000 rows,
                  a categorical column of 3,000 levels and one of 1,100 (Zipf-skewed
                  levels) and 4 numeric, regression, 50 rounds (bench_high_cardinality.py's
                  data)
  leafwise        10^6 x 50 binary, leaf-wise, 255 leaves (no depth limit), 200 rounds
  regression_wide 2x10^5 x 500 regression, 100 rounds
  multiclass      10^6 x 50, 5 classes (bench_multiclass.py's synthetic data), 50 rounds,
                  one tree per class and round; tarvolt also grows one multi-output tree
                  per round ("tarvolt_mo"), and its time over the per-class time is a
                  figure of its own
  threads         binary_1m with 50 rounds on 1 CPU and on 4 CPUs: the speed-up
  row_scaling     binary data of 50 features from binary_1m's generator at 10^5, 3x10^5,
                  10^6 and 3x10^6 rows, 50 rounds: the fit's time at each size (binning
                  included), its growth from the smallest size to the largest, and the
                  exponent b of time = a * n^b (least squares on log-log over the four
                  sizes); tarvolt, LightGBM and XGBoost also build their own dataset first
                  (TarvoltDataset, lightgbm.Dataset, xgboost.QuantileDMatrix), which gives the
                  training time without binning (the 10^6 size is binary_1m's own data).
                  It takes about twice binary_1m's run, so it stays in the default run.
  memory          peak resident memory above the input while fitting binary_1m
                  (tarvolt also through TarvoltDataset + fit_binned, a row of its own)
  memory_nan      the same on binary_1m_nan
  model_memory    resident bytes per tree node of a trained model (300 trees of depth 8
                  on the first 10^5 rows of binary_1m), measured as the growth of the
                  process over 10 loaded copies of the saved model; tarvolt also gives
                  its bytes per tree of a model of 2^16 one-leaf trees
  latency         one call predicting 1 row and 100 rows (median of many calls) with
                  the binary_1m model (200 trees of depth 6); every prediction case calls
                  LightGBM's Booster.predict and XGBoost's Booster.inplace_predict, the
                  fastest road each has for a NumPy matrix
  predict_large   raw scores of 10^6 x 50 rows with the binary_1m model
  predict_wide    raw scores of 2x10^5 x 500 rows with 100 depth-6 trees fit on
                  2x10^4 x 500 rows

The peers run OpenMP; on a shared machine its busy waiting collapses under load (a
worker spins on a processor the others need), so they run with OMP_WAIT_POLICY=passive
unless --omp-wait-policy says otherwise.

Times are wall-clock seconds of the call alone; CPU seconds (user + system of the
process during the call) are printed beside them, since on a shared machine the wall
time moves with the load. Data are made once and kept under --data-dir.
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_fit_predict import make_data  # noqa: E402
from bench_high_cardinality import make_data as make_high_cardinality_data  # noqa: E402
from bench_multiclass import make_multiclass_data  # noqa: E402

LIBS = ("tarvolt", "lightgbm", "xgboost", "sklearn")
LEARNING_RATE = 0.1
NUM_BINS = 256
MULTICLASS_CLASSES = 5


# ---- data ------------------------------------------------------------------------------

def data_spec(case):
    """(rows, features, task, nan_fraction, categorical columns) of a case's training data."""
    return {
        "binary_1m": (1_000_000, 50, "binary", 0.0, 0),
        "binary_1m_nan": (1_000_000, 50, "binary", 0.1, 0),
        "regression_100k": (100_000, 20, "regression", 0.0, 0),
        "binary_4m": (4_000_000, 20, "binary", 0.0, 0),
        "categorical": (1_000_000, 20, "binary", 0.0, 5),
        "categorical_high": (70_000, 6, "regression", 0.0, 2),
        "leafwise": (1_000_000, 50, "binary", 0.0, 0),
        "wide": (20_000, 500, "binary", 0.0, 0),
        "regression_wide": (200_000, 500, "regression", 0.0, 0),
        "multiclass": (1_000_000, 50, "multiclass", 0.0, 0),
    }[case]


def load_data(case, data_dir, extra_rows=0, rows=0):
    """x, y of the case (extra_rows more rows past the training rows, for prediction; rows,
    when given, in place of the case's own training rows)."""
    case_rows, feats, task, nan_frac, n_cat = data_spec(case)
    total = (rows or case_rows) + extra_rows
    path = os.path.join(data_dir, f"{case}_{total}.npz")
    if os.path.exists(path):
        with np.load(path) as z:
            return z["x"], z["y"]
    if case == "categorical_high":
        x, y = make_high_cardinality_data(total, [3000, 1100], task, nan_frac, 20261218)
        # The categorical columns last, where make_model expects them.
        x = np.ascontiguousarray(np.roll(x, -n_cat, axis=1))
    elif task == "multiclass":
        x, y = make_multiclass_data(total, feats, MULTICLASS_CLASSES, 20240611)
    else:
        x, y_reg, y_bin = make_data(total, feats, 20240611)
        y = y_reg if task == "regression" else y_bin
    rng = np.random.default_rng(7)
    if n_cat and case != "categorical_high":
        # Columns 15..19 become categories 0..49 (their quantile bucket), so each still
        # carries the signal its numeric column had.
        for j in range(feats - n_cat, feats):
            ranks = np.argsort(np.argsort(x[:, j], kind="stable"), kind="stable")
            x[:, j] = (ranks * 50 // total).astype(np.float64)
    if nan_frac:
        x[rng.random(x.shape) < nan_frac] = np.nan
    os.makedirs(data_dir, exist_ok=True)
    np.savez(path, x=x, y=y)
    return x, y


# ---- libraries --------------------------------------------------------------------------

def make_model(lib, case, task, threads, rounds):
    rows, feats, _, _, n_cat = data_spec(case)
    cats = list(range(feats - n_cat, feats))
    leafwise = case == "leafwise"
    depth = -1 if leafwise else 6
    if lib in ("tarvolt", "tarvolt_mo"):
        import tarvolt
        kw = dict(task=task, learning_rate=LEARNING_RATE, num_bins=NUM_BINS, lambda_reg=1.0,
                  min_child_weight=1.0, gamma=0.0, seed=1)
        if n_cat:
            kw["cat_features"] = [j in cats for j in range(feats)]
        if leafwise:
            kw.update(grow_policy="leafwise", max_leaves=255, max_depth=64)
        else:
            kw.update(grow_policy="depthwise", max_depth=6)
        if lib == "tarvolt_mo":
            kw["multi_output_tree"] = True
        m = tarvolt.TarvoltModel(**kw)
        return (lambda x, y: m.fit(x, y, rounds)), m
    if lib == "lightgbm":
        import lightgbm
        cls = lightgbm.LGBMRegressor if task == "regression" else lightgbm.LGBMClassifier  # 5 classes too
        m = cls(n_estimators=rounds, learning_rate=LEARNING_RATE, max_depth=depth,
                num_leaves=255 if leafwise else 64, max_bin=NUM_BINS, reg_lambda=1.0,
                min_child_weight=1.0, min_child_samples=1, min_split_gain=0.0, n_jobs=threads,
                random_state=1, verbose=-1)
        return (lambda x, y: m.fit(x, y, categorical_feature=cats or "auto")), m
    if lib == "xgboost":
        import xgboost
        cls = xgboost.XGBRegressor if task == "regression" else xgboost.XGBClassifier
        kw = dict(n_estimators=rounds, learning_rate=LEARNING_RATE, max_bin=NUM_BINS,
                  tree_method="hist", reg_lambda=1.0, min_child_weight=1.0, gamma=0.0,
                  n_jobs=threads, random_state=1)
        if leafwise:
            kw.update(grow_policy="lossguide", max_leaves=255, max_depth=0)
        else:
            kw.update(grow_policy="depthwise", max_depth=6)
        if n_cat:
            kw.update(enable_categorical=True, max_cat_to_onehot=1,
                      feature_types=["c" if j in cats else "q" for j in range(feats)])
        m = cls(**kw)
        return (lambda x, y: m.fit(x, y)), m
    if lib == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
        m = cls(max_iter=rounds, learning_rate=LEARNING_RATE, max_bins=NUM_BINS - 1,
                max_depth=None if leafwise else 6, max_leaf_nodes=255 if leafwise else None,
                l2_regularization=1.0, min_samples_leaf=1, early_stopping=False, random_state=1,
                categorical_features=[j in cats for j in range(feats)] if n_cat else None)
        return (lambda x, y: m.fit(x, y)), m
    raise SystemExit(f"unknown library {lib}")


def make_dataset_model(lib, threads, rounds):
    """The binary_1m model with the library's own dataset built apart: (build(x, y),
    train(dataset)), so that binning and training are timed one by one."""
    if lib == "tarvolt":
        import tarvolt
        _, m = make_model(lib, "binary_1m", "binary", threads, rounds)
        return (lambda x, y: tarvolt.TarvoltDataset(x, y, num_bins=NUM_BINS),
                lambda d: m.fit_binned(d, rounds))
    # The native names of the settings make_model gives the peers' scikit-learn models:
    # both roads fit the same trees.
    if lib == "lightgbm":
        import lightgbm
        params = dict(objective="binary", learning_rate=LEARNING_RATE, max_depth=6, num_leaves=64,
                      max_bin=NUM_BINS, lambda_l2=1.0, min_sum_hessian_in_leaf=1.0,
                      min_data_in_leaf=1, min_gain_to_split=0.0, num_threads=threads, seed=1,
                      verbose=-1)
        return (lambda x, y: lightgbm.Dataset(x, label=y, params=params).construct(),
                lambda d: lightgbm.train(params, d, num_boost_round=rounds))
    if lib == "xgboost":
        import xgboost
        params = dict(objective="binary:logistic", learning_rate=LEARNING_RATE, max_bin=NUM_BINS,
                      tree_method="hist", reg_lambda=1.0, min_child_weight=1.0, gamma=0.0,
                      nthread=threads, seed=1, grow_policy="depthwise", max_depth=6)
        return (lambda x, y: xgboost.QuantileDMatrix(x, label=y, max_bin=NUM_BINS, nthread=threads),
                lambda d: xgboost.train(params, d, num_boost_round=rounds))
    raise SystemExit(f"{lib} has no dataset road here")


def raw_predict(lib, m, x):
    """Raw scores through each library's fastest interface for a NumPy matrix: the peers'
    own boosters, not their scikit-learn wrappers, whose argument checks cost more than
    the trees on a single row."""
    if lib == "tarvolt":
        return m.predict(x)
    if lib == "lightgbm":
        return m.booster_.predict(x, raw_score=True)
    if lib == "xgboost":
        return m.get_booster().inplace_predict(x, predict_type="margin")
    return m.decision_function(x) if hasattr(m, "decision_function") else m.predict(x)


# ---- one measurement in this process ------------------------------------------------------

def cpu_seconds():
    t = os.times()
    return t.user + t.system


def reset_peak_memory():
    """Restarts the kernel's high-water mark of this process's resident memory."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def timed(f):
    gc.collect()
    c0, t0 = cpu_seconds(), time.perf_counter()
    out = f()
    return time.perf_counter() - t0, cpu_seconds() - c0, out


def warm_up(lib, case, task, threads, x, y):
    fit, m = make_model(lib, case, task, threads, 2)
    fit(x[:2000], y[:2000])
    raw_predict(lib, m, x[:100])


def run_one(lib, case, data_dir, threads, rounds, rows=0):
    """Runs one measurement and returns its figures as a dict (rows: the training rows of a
    row_scaling run)."""
    if case in ("binary_1m", "binary_1m_nan", "regression_100k", "binary_4m", "categorical",
                "categorical_high", "leafwise", "regression_wide", "multiclass", "threads",
                "row_scaling"):
        data_case = "binary_1m" if case in ("threads", "row_scaling") else case
        x, y = load_data(data_case, data_dir, rows=rows)
        task = data_spec(data_case)[2]
        warm_up(lib, data_case, task, threads, x, y)
        fit, _ = make_model(lib, data_case, task, threads, rounds)
        wall, cpu, _ = timed(lambda: fit(x, y))
        return {"wall": wall, "cpu": cpu}
    if case == "row_scaling_dataset":
        x, y = load_data("binary_1m", data_dir, rows=rows)
        warm_up(lib, "binary_1m", "binary", threads, x, y)
        build, train = make_dataset_model(lib, threads, rounds)
        bin_wall, bin_cpu, dataset = timed(lambda: build(x, y))
        wall, cpu, _ = timed(lambda: train(dataset))
        return {"bin": bin_wall, "bin_cpu": bin_cpu, "wall": wall, "cpu": cpu}
    if case in ("memory", "memory_dataset", "memory_nan", "memory_nan_dataset"):
        data_case = "binary_1m_nan" if case.startswith("memory_nan") else "binary_1m"
        x, y = load_data(data_case, data_dir)
        warm_up(lib, data_case, "binary", threads, x, y)
        fit, m = make_model(lib, data_case, "binary", threads, rounds)
        gc.collect()
        base = memory_kb("VmRSS")
        reset_peak_memory()
        if case.endswith("_dataset"):
            import tarvolt
            def go():
                d = tarvolt.TarvoltDataset(x, y)
                m.fit_binned(d, rounds)
            go()
        else:
            fit(x, y)
        return {"peak_mb": (memory_kb("VmHWM") - base) / 1024.0}
    if case == "model_memory":
        return model_memory(lib, data_dir, threads, rounds)
    if case in ("latency", "predict_large"):
        x, y = load_data("binary_1m", data_dir, extra_rows=1_000_000)
        x_tr, y_tr, x_te = x[:1_000_000], y[:1_000_000], x[1_000_000:]
        warm_up(lib, "binary_1m", "binary", threads, x_tr, y_tr)
        fit, m = make_model(lib, "binary_1m", "binary", threads, rounds)
        fit(x_tr, y_tr)
        if case == "predict_large":
            raw_predict(lib, m, x_te[:10000])
            wall, cpu, _ = timed(lambda: raw_predict(lib, m, x_te))
            return {"wall": wall, "cpu": cpu}
        out = {}
        for n in (1, 100):
            rows = [np.ascontiguousarray(x_te[i * n:(i + 1) * n]) for i in range(200)]
            for r in rows[:20]:
                raw_predict(lib, m, r)
            times = []
            for r in rows:
                t0 = time.perf_counter()
                raw_predict(lib, m, r)
                times.append(time.perf_counter() - t0)
            out[f"rows_{n}"] = statistics.median(times)
        return out
    if case == "predict_wide":
        x, y = load_data("wide", data_dir, extra_rows=200_000)
        x_tr, y_tr, x_te = x[:20_000], y[:20_000], x[20_000:]
        warm_up(lib, "wide", "binary", threads, x_tr, y_tr)
        fit, m = make_model(lib, "wide", "binary", threads, rounds)
        fit(x_tr, y_tr)
        raw_predict(lib, m, x_te[:1000])
        wall, cpu, _ = timed(lambda: raw_predict(lib, m, x_te))
        return {"wall": wall, "cpu": cpu}
    raise SystemExit(f"unknown case {case}")


def save_for_loading(lib, m, folder):
    """Saves a trained model; returns (path, node count)."""
    path = os.path.join(folder, f"model_{lib}")
    if lib == "tarvolt":
        m.save_model(path)
        with open(path) as f:
            trees = json.load(f)["model"]["trees"]
        return path, sum(len(t["split_features"]) for t in trees)
    if lib == "xgboost":
        path += ".ubj"
        booster = m.get_booster()
        booster.save_model(path)
        dump = booster.get_dump()
        return path, sum(len([ln for ln in t.splitlines() if ln.strip()]) for t in dump)
    if lib == "lightgbm":
        m.booster_.save_model(path)
        def count(node):
            return 1 + (count(node["left_child"]) + count(node["right_child"])
                        if "left_child" in node else 0)
        return path, sum(count(t["tree_structure"]) for t in m.booster_.dump_model()["tree_info"])
    import pickle
    with open(path, "wb") as f:
        pickle.dump(m, f)
    return path, sum(len(p.nodes) for it in m._predictors for p in it)


def load_saved(lib, path):
    if lib == "tarvolt":
        import tarvolt
        return tarvolt.TarvoltModel.load_model(path)
    if lib == "xgboost":
        import xgboost
        return xgboost.Booster(model_file=path)
    if lib == "lightgbm":
        import lightgbm
        return lightgbm.Booster(model_file=path)
    import pickle
    with open(path, "rb") as f:
        return pickle.load(f)


def loaded_copies_bytes(lib, path, copies):
    """In this (fresh) process: growth of resident memory per loaded copy, after one
    copy has been loaded and dropped so that the libraries' own start-up is not counted."""
    load_saved(lib, path)
    gc.collect()
    base = memory_kb("VmRSS")
    held = [load_saved(lib, path) for _ in range(copies)]
    gc.collect()
    return (memory_kb("VmRSS") - base) * 1024.0 / copies


def loaded_bytes(lib, path, copies=10):
    """loaded_copies_bytes in a fresh process, where no memory freed earlier is reused."""
    proc = subprocess.run([sys.executable, __file__, "--load-copies", lib, path, str(copies)],
                          capture_output=True, text=True, check=True)
    return float(proc.stdout.strip().splitlines()[-1])


def model_memory(lib, data_dir, threads, rounds):
    import tempfile
    x, y = load_data("binary_1m", data_dir)
    x, y = np.ascontiguousarray(x[:100_000, :20]), y[:100_000]
    fit, m = make_model_depth(lib, threads, rounds, 8)
    fit(x, y)
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        path, nodes = save_for_loading(lib, m, folder)
        out["bytes/node"] = loaded_bytes(lib, path) / nodes
        if lib == "tarvolt":
            # Trees that never split: a constant target leaves nothing to gain. Enough
            # of them that the file text a load frees is not kept among the heap's
            # free blocks (it is mapped and returned), which would count as theirs.
            fit1, m1 = make_model_depth(lib, threads, 2 ** 16, 3)
            fit1(x[:200], np.zeros(200))
            path1, n1 = save_for_loading(lib, m1, folder)
            out["bytes/one-leaf tree"] = loaded_bytes(lib, path1) / n1
    return out


def make_model_depth(lib, threads, rounds, depth):
    """The binary_1m model of a library with another depth."""
    if lib == "tarvolt":
        import tarvolt
        m = tarvolt.TarvoltModel(task="binary", learning_rate=LEARNING_RATE, num_bins=NUM_BINS,
                                 lambda_reg=1.0, min_child_weight=1.0, gamma=0.0, seed=1,
                                 grow_policy="depthwise", max_depth=depth)
        return (lambda x, y: m.fit(x, y, rounds)), m
    if lib == "lightgbm":
        import lightgbm
        m = lightgbm.LGBMClassifier(n_estimators=rounds, learning_rate=LEARNING_RATE,
                                    max_depth=depth, num_leaves=2 ** depth, max_bin=NUM_BINS,
                                    reg_lambda=1.0, min_child_weight=1.0, min_child_samples=1,
                                    min_split_gain=0.0, n_jobs=threads, random_state=1, verbose=-1)
        return (lambda x, y: m.fit(x, y)), m
    if lib == "xgboost":
        import xgboost
        m = xgboost.XGBClassifier(n_estimators=rounds, learning_rate=LEARNING_RATE, max_bin=NUM_BINS,
                                  tree_method="hist", reg_lambda=1.0, min_child_weight=1.0, gamma=0.0,
                                  n_jobs=threads, random_state=1, grow_policy="depthwise",
                                  max_depth=depth)
        return (lambda x, y: m.fit(x, y)), m
    from sklearn.ensemble import HistGradientBoostingClassifier
    m = HistGradientBoostingClassifier(max_iter=rounds, learning_rate=LEARNING_RATE,
                                       max_bins=NUM_BINS - 1, max_depth=depth,
                                       max_leaf_nodes=None, l2_regularization=1.0,
                                       min_samples_leaf=1, early_stopping=False, random_state=1)
    return (lambda x, y: m.fit(x, y)), m


# ---- driver ------------------------------------------------------------------------------

DEFAULT_ROUNDS = {"binary_1m": 200, "binary_1m_nan": 200, "regression_100k": 500,
                  "binary_4m": 100, "categorical": 200, "categorical_high": 50, "leafwise": 200,
                  "regression_wide": 100, "multiclass": 50, "threads": 50,
                  "row_scaling": 50, "row_scaling_dataset": 50,
                  "memory": 50, "memory_dataset": 50, "memory_nan": 50, "memory_nan_dataset": 50,
                  "model_memory": 300, "latency": 200, "predict_large": 200, "predict_wide": 100}
ROW_SCALING_ROWS = (100_000, 300_000, 1_000_000, 3_000_000)
TRAIN_CASES = ("binary_1m", "binary_1m_nan", "regression_100k", "binary_4m", "categorical",
               "categorical_high", "leafwise", "regression_wide", "multiclass")


def cpu_list(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


def measure(lib, case, cpus, args, rows=0):
    """Median of args.repeats fresh pinned processes (each figure on its own)."""
    runs = []
    for _ in range(args.repeats):
        cmd = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__, "--one",
               lib, case, "--threads", str(len(cpus)), "--data-dir", args.data_dir,
               "--rounds", str(args.rounds or max(1, round(DEFAULT_ROUNDS[case] * args.scale))),
               "--rows", str(rows)]
        env = dict(os.environ, OMP_NUM_THREADS=str(len(cpus)))
        if args.omp_wait_policy:
            env["OMP_WAIT_POLICY"] = args.omp_wait_policy
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            print(f"  {case} {lib}: failed\n{proc.stderr[-2000:]}", flush=True)
            return None
        runs.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def rows_label(n):
    """10^5, 3x10^5, ... for the sizes of the row-scaling case."""
    e = len(str(n)) - 1
    lead = n // 10 ** e
    return f"{lead}x10^{e}" if lead != 1 else f"10^{e}"


def row_scaling(libs, cpus, args, add):
    """Fits every size in fresh processes; adds the time at each size and the growth from
    the smallest size to the largest as rows, and returns the exponents as
    [(figure, {lib: b})]."""
    exponents = []
    roads = (("fit", "row_scaling", libs),
             ("train", "row_scaling_dataset", [lib for lib in libs if lib != "sklearn"]))
    for road, case, road_libs in roads:
        times = {}  # lib: [seconds at each size]
        for lib in road_libs:
            per_size = []
            for n in ROW_SCALING_ROWS:
                r = measure(lib, case, cpus, args, rows=n)
                if not r:
                    break
                per_size.append(r["wall"])
                extra = f", binning {r['bin']:.3f} s" if "bin" in r else ""
                print(f"    row_scaling {road} {lib} {rows_label(n)}: {r['wall']:.3f} s "
                      f"(cpu {r['cpu']:.2f} s{extra})", flush=True)
            if len(per_size) == len(ROW_SCALING_ROWS):
                times[lib] = per_size
        if not times:
            continue
        b = {lib: float(np.polyfit(np.log(ROW_SCALING_ROWS), np.log(t), 1)[0])
             for lib, t in times.items()}
        for lib, t in times.items():
            print(f"    row_scaling {road} {lib}: "
                  + ", ".join(f"{rows_label(n)} {v:.3f} s" for n, v in zip(ROW_SCALING_ROWS, t))
                  + f"; b {b[lib]:.3f}", flush=True)
        for i, n in enumerate(ROW_SCALING_ROWS):
            add("row_scaling", f"{road} {rows_label(n)} s", {lib: t[i] for lib, t in times.items()})
        add("row_scaling", f"{road} growth", {lib: t[-1] / t[0] for lib, t in times.items()})
        exponents.append((f"{road} b", b))
    return exponents


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cases", default="all", help="comma list of cases (default all)")
    ap.add_argument("--libs", default=",".join(LIBS))
    ap.add_argument("--cpus", default="0-3", help="CPUs to pin to (default 0-3)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=0, help="override every case's rounds")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiply every case's rounds (e.g. 0.25 on a busy machine)")
    ap.add_argument("--data-dir", default="/tmp/tarvolt-bench-speed-data")
    ap.add_argument("--omp-wait-policy", default="passive",
                    help="OMP_WAIT_POLICY of every run ('' leaves it unset)")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--rows", type=int, default=0, help="training rows of a row_scaling run")
    ap.add_argument("--one", nargs=2, metavar=("LIB", "CASE"),
                    help="run one measurement here and print it as JSON")
    ap.add_argument("--load-copies", nargs=3, metavar=("LIB", "PATH", "COPIES"),
                    help="print the bytes one more loaded copy of a saved model takes")
    args = ap.parse_args()
    if args.load_copies:
        lib, path, copies = args.load_copies
        print(loaded_copies_bytes(lib, path, int(copies)))
        return
    if os.environ.get("CI") == "true":
        sys.exit("bench_speed.py is run by hand, not in CI")
    if args.one:
        lib, case = args.one
        threads = args.threads or len(os.sched_getaffinity(0))
        res = run_one(lib, case, args.data_dir, threads, args.rounds or DEFAULT_ROUNDS[case],
                      args.rows)
        print(json.dumps(res))
        return

    # The dataset road is measured inside its memory and row-scaling cases.
    cases = ([c for c in DEFAULT_ROUNDS if not c.endswith("_dataset")] if args.cases == "all"
             else args.cases.split(","))
    libs = args.libs.split(",")
    cpus = cpu_list(args.cpus)
    print(f"{len(cpus)} CPUs pinned ({args.cpus}), {args.repeats} fresh processes per figure, "
          f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
    rows = []  # (case, figure, {lib: value})
    exponents = []  # (case, figure, {lib: b}): compared by difference, not by ratio

    def add(case, figure, per_lib):
        rows.append((case, figure, per_lib))
        cells = "  ".join(f"{lib} {v:.4g}" for lib, v in per_lib.items())
        print(f"  {case:<16} {figure:<12} {cells}", flush=True)

    for case in cases:
        if case == "row_scaling":
            exponents += [(case, figure, b) for figure, b in row_scaling(libs, cpus, args, add)]
            continue
        if case == "threads":
            per = {}
            for lib in libs:
                one = measure(lib, case, cpus[:1], args)
                many = measure(lib, case, cpus[:4], args)
                if one and many:
                    per[lib] = one["wall"] / many["wall"]
                    print(f"    {case} {lib}: 1 CPU {one['wall']:.3f} s, 4 CPUs {many['wall']:.3f} s",
                          flush=True)
            add(case, "speed-up", per)
            continue
        if case in ("memory", "memory_nan"):
            per = {}
            for lib in libs:
                r = measure(lib, case, cpus, args)
                if r:
                    per[lib] = r["peak_mb"]
            add(case, "peak MB", per)
            if "tarvolt" in libs:
                r = measure("tarvolt", case + "_dataset", cpus, args)
                if r:
                    # The dataset road against the same peers.
                    add(case, "peak MB dataset",
                        dict({k: v for k, v in per.items() if k != "tarvolt"}, tarvolt=r["peak_mb"]))
            continue
        results = {}
        case_libs = libs + ["tarvolt_mo"] if case == "multiclass" and "tarvolt" in libs else libs
        case_cpus = cpus[:1] if case == "categorical_high" else cpus
        for lib in case_libs:
            r = measure(lib, case, case_cpus, args)
            if r:
                results[lib] = r
                print(f"    {case} {lib}: {r}", flush=True)
        if not results:
            continue
        for figure in next(iter(results.values())):
            add(case, figure, {lib: r[figure] for lib, r in results.items() if figure in r})
        if "tarvolt" in results and "tarvolt_mo" in results:
            add(case, "mo/per-class",
                {"tarvolt": results["tarvolt_mo"]["wall"] / results["tarvolt"]["wall"]})

    print("\n| case | figure | tarvolt | best peer | ratio |")
    print("|---|---|---|---|---|")
    for case, figure, per in rows:
        peers = {k: v for k, v in per.items() if k in LIBS and k != "tarvolt"}
        if "tarvolt" not in per or not peers:
            continue
        higher_better = figure == "speed-up"
        best = (max if higher_better else min)(peers, key=peers.get)
        print(f"| {case} | {figure} | {per['tarvolt']:.4g} | {best} {peers[best]:.4g} | "
              f"{per['tarvolt'] / peers[best]:.2f} |")
    for case, figure, per in rows:
        # Figures only tarvolt has (no peer to compare with) are listed after the table.
        if "tarvolt" in per and len(per) == 1:
            print(f"{case} {figure}: tarvolt {per['tarvolt']:.4g}")
    for case, figure, b in exponents:
        # Time grows as n^b; tarvolt's b less the lowest peer b (at most 0: it grows no faster).
        peers = {k: v for k, v in b.items() if k != "tarvolt"}
        cells = ", ".join(f"{lib} {v:.3f}" for lib, v in b.items())
        line = f"{case} {figure}: {cells}"
        if "tarvolt" in b and peers:
            low = min(peers, key=peers.get)
            line += f"; tarvolt - {low} {b['tarvolt'] - peers[low]:+.3f}"
        print(line)
    print(f"\nload average at the end {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
