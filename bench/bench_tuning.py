"""The measured examples of docs/tuning.md: tarvolt with its defaults beside the change
the guide suggests, on data that ships with scikit-learn and with the ISLP package.

Run by hand through run_bench_tuning.sh (never in CI), one experiment or all:
  bench/run_bench_tuning.sh [small|categorical|evidence|passes|coupled|derived|bins|confident|catmulti ...]

Protocol of every row: 5-fold cross-validation (shuffled with seed 0; stratified for
classes). Inside each training fold a fixed 20% stops the training early (patience 50,
at most 2,000 rounds, learning rate 0.05 unless a row says otherwise); the score is the
mean over the 5 test folds: RMSE for regression, mean Poisson deviance for counts, log-loss
for classes (lower is better). "trees" is the mean tree count kept.
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits, load_wine
from sklearn.model_selection import KFold, StratifiedKFold

import tarvolt

SEED = 0


def islp_csv(name):
    """A data file of the ISLP package, read without importing ISLP (its own imports pull
    in a deep-learning stack that these examples do not need)."""
    import importlib.util

    import pandas as pd

    islp = importlib.util.find_spec("ISLP")
    if islp is None:
        sys.exit("pip install --no-deps ISLP pandas  (the data files of the ISLP book)")
    return pd.read_csv(os.path.join(os.path.dirname(islp.origin), "data", name + ".csv"))


def bikeshare(day_as_category=False):
    """ISLP Bikeshare: 8,645 hours of 2011, target the hour's bikers (a count).
    Columns: season, month, day of year, hour, holiday, weekday, working day, weather,
    temperature, felt temperature, humidity, wind. Month, hour and weather are category
    codes; with day_as_category the day of year (365 levels) is one too."""
    df = islp_csv("Bikeshare")
    months = ["Jan", "Feb", "March", "April", "May", "June", "July", "Aug", "Sept", "Oct", "Nov", "Dec"]
    month = df["mnth"].map({m: i for i, m in enumerate(months)}).to_numpy(float)
    weather = df["weathersit"].astype("category").cat.codes.to_numpy(float)
    x = np.column_stack([
        df["season"], month, df["day"], df["hr"].astype(int), df["holiday"], df["weekday"],
        df["workingday"], weather, df["temp"], df["atemp"], df["hum"], df["windspeed"],
    ]).astype(float)
    cats = [False, True, day_as_category, True, False, False, False, True, False, False, False, False]
    return x, df["bikers"].to_numpy(float), cats


def caravan():
    """ISLP Caravan: 5,822 insurance customers, 85 columns, target whether they bought
    caravan insurance (6% did). Column 0 is the customer subtype, 41 levels."""
    df = islp_csv("Caravan")
    y = (df["Purchase"] == "Yes").to_numpy(float)
    x = df.drop(columns=["Purchase"]).to_numpy(float)
    return x, y


def kind_of_day():
    """Bikeshare relabelled by the kind of day, from its own holiday and workingday columns:
    0 working day, 1 weekend, 2 holiday (10 days of 2011, all on weekdays). The label is a
    function of the day of year and the weekday, both kept as columns; holiday and
    workingday are left out. Columns: season, month, day of year, hour, weekday, weather,
    temperature, felt temperature, humidity, wind; month, hour and weather categorical."""
    df = islp_csv("Bikeshare")
    x, _, cats = bikeshare()
    keep = [0, 1, 2, 3, 5, 7, 8, 9, 10, 11]
    y = np.where(df["holiday"] == 1, 2, np.where(df["workingday"] == 1, 0, 1)).astype(float)
    return x[:, keep], y, [cats[i] for i in keep]


def weather_class():
    """Bikeshare with the hour's weather as the target, 3 classes: clear, cloudy or misty,
    rain or snow (the single hour of heavy rain joins light rain). Columns: season, month,
    day of year, hour, holiday, weekday, working day, temperature, felt temperature,
    humidity, wind, casual and registered bikers; month and hour categorical."""
    df = islp_csv("Bikeshare")
    x, _, cats = bikeshare()
    keep = [0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11]
    y = df["weathersit"].map({"clear": 0, "cloudy/misty": 1, "light rain/snow": 2,
                              "heavy rain/snow": 2}).to_numpy(float)
    xw = np.column_stack([x[:, keep], df["casual"], df["registered"]]).astype(float)
    return xw, y, [cats[i] for i in keep] + [False, False]


def caravan_main_type():
    """ISLP Caravan with the customer main type (10 levels, column MOSHOOFD) as the target;
    the subtype (column 0, categorical; 40 of the codes 1-41 occur) nests inside it, each
    subtype in one main type, its codes grouped by main type; the other 83 columns
    (Purchase and the main type left out) are numeric."""
    df = islp_csv("Caravan")
    y = df["MOSHOOFD"].astype("category").cat.codes.to_numpy(float)
    x = df.drop(columns=["Purchase", "MOSHOOFD"]).to_numpy(float)
    return x, y


def saved_edges(model):
    """Per feature, the bin edges a fitted model used, read from its saved file."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.json")
        model.save_model(path)
        with open(path) as f:
            return json.load(f)["model"]["binned"]["bin_edges"]


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-12)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


def score(task, y, pred, k):
    if task == "regression":
        return float(np.sqrt(np.mean((pred - y) ** 2)))
    if task == "poisson":
        return poisson_deviance(y, pred)
    if task == "binary":
        p = np.clip(1.0 / (1.0 + np.exp(-pred)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    m = pred.reshape(-1, k)
    m = m - m.max(axis=1, keepdims=True)
    logp = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))


def cross_validate(x, y, task, settings, rounds=2000, patience=50, learning_rate=0.05):
    """Mean test score and mean tree count of tarvolt with `settings` over 5 folds."""
    k = int(y.max()) + 1 if task == "multiclass" else 1
    splitter = (StratifiedKFold(5, shuffle=True, random_state=SEED) if task in ("binary", "multiclass")
                else KFold(5, shuffle=True, random_state=SEED))
    scores, trees = [], []
    for fold, (tr, te) in enumerate(splitter.split(x, y)):
        inner = np.random.default_rng(SEED + fold).permutation(tr)
        cut = int(round(0.8 * len(inner)))
        fit_rows, val_rows = inner[:cut], inner[cut:]
        kw = dict(task=task, learning_rate=learning_rate, early_stopping_rounds=patience, seed=SEED)
        kw.update(settings)
        m = tarvolt.TarvoltModel(**kw)
        m.fit(x[fit_rows], y[fit_rows], rounds, eval_x=x[val_rows], eval_y=y[val_rows])
        scores.append(score(task, y[te], m.predict(x[te]), k))
        trees.append(m.n_trees())
    return float(np.mean(scores)), float(np.mean(trees))


def table(title, rows):
    """rows: (data label, settings label, task, x, y, settings[, cv options])."""
    print(f"\n{title}\n")
    print("| data | settings | score | trees |")
    print("|---|---|---|---|")
    for label, name, task, x, y, settings, *opts in rows:
        s, t = cross_validate(x, y, task, settings, **(opts[0] if opts else {}))
        # Near-deterministic sets score below 0.01: one more digit keeps their rows apart.
        print(f"| {label} | {name} | {s:.4f} | {t:.0f} |" if s >= 0.01 else f"| {label} | {name} | {s:.5f} | {t:.0f} |",
              flush=True)


def small():
    rows = []
    for label, (x, y), task in (("diabetes, 442 rows, RMSE", load_diabetes(return_X_y=True), "regression"),
                                ("wine, 178 rows, 3 classes, log-loss", load_wine(return_X_y=True), "multiclass"),
                                ("digits, 1,797 rows, 10 classes, log-loss", load_digits(return_X_y=True),
                                 "multiclass")):
        for mcw in (1, 5, 20, 50):
            rows.append((label, f"min_child_weight={mcw}", task, x.astype(float), y.astype(float),
                         dict(min_child_weight=float(mcw))))
    table("Small data: min_child_weight", rows)


def categorical():
    x, y, cats = bikeshare()
    hour_numeric = list(cats)
    hour_numeric[3] = False
    label = "Bikeshare, hour of 24 levels, Poisson deviance"
    rows = [
        (label, "hour categorical (defaults)", "poisson", x, y, dict(cat_features=cats)),
        (label, "hour categorical, cat_audit_strength=5", "poisson", x, y,
         dict(cat_features=cats, cat_audit_strength=5.0)),
        (label, "hour as a number", "poisson", x, y, dict(cat_features=hour_numeric)),
    ]
    # The same hours under codes with no order, as store or product ids have.
    relabelled = x.copy()
    relabelled[:, 3] = np.random.default_rng(1).permutation(24)[x[:, 3].astype(int)]
    rows += [
        (label, "hour codes relabelled at random, categorical", "poisson", relabelled, y, dict(cat_features=cats)),
        (label, "hour codes relabelled at random, as a number", "poisson", relabelled, y,
         dict(cat_features=hour_numeric)),
    ]
    xc, yc = caravan()
    flags = [True] + [False] * (xc.shape[1] - 1)
    label = "Caravan, subtype of 41 levels, log-loss"
    rows += [
        (label, "subtype categorical (defaults)", "binary", xc, yc, dict(cat_features=flags)),
        (label, "subtype categorical, cat_audit_strength=5", "binary", xc, yc,
         dict(cat_features=flags, cat_audit_strength=5.0)),
        (label, "subtype as a number", "binary", xc, yc, dict()),
    ]
    table("Categorical columns of tens of levels", rows)


def evidence():
    x, y, cats = bikeshare(day_as_category=True)
    ly = np.log1p(y)
    label = "Bikeshare, day of year as 365 levels, RMSE of log(1 + bikers)"
    rows = [
        (label, "raw categorical columns (defaults)", "regression", x, ly, dict(cat_features=cats)),
        (label, "cat_fold_evidence=True", "regression", x, ly, dict(cat_features=cats, cat_fold_evidence=True)),
        (label, "cat_fold_evidence=True, cfe_demote_raw=False", "regression", x, ly,
         dict(cat_features=cats, cat_fold_evidence=True, cfe_demote_raw=False)),
    ]
    table("Many-level categorical columns: fold evidence", rows)


def passes():
    xd, yd = (a.astype(float) for a in load_diabetes(return_X_y=True))
    xb, yb = (a.astype(float) for a in load_breast_cancer(return_X_y=True))
    xs, ys, cats = bikeshare()
    variants = [
        ("defaults", {}),
        ("n_refine=2", dict(n_refine=2)),
        ("n_leaf_splits=1", dict(n_leaf_splits=1)),
        ("corrective_block_refit, audit 0.2", dict(corrective_block_refit=True, corrective_audit_fraction=0.2)),
        ("subsample_rate=0.7", dict(subsample_rate=0.7)),
        ("n_refine=2, subsample_rate=0.7", dict(n_refine=2, subsample_rate=0.7)),
    ]
    rows = []
    for label, task, x, y, base in (("diabetes, RMSE", "regression", xd, yd, dict(min_child_weight=20.0)),
                                    ("breast cancer, log-loss", "binary", xb, yb, {}),
                                    ("Bikeshare, Poisson deviance", "poisson", xs, ys, dict(cat_features=cats))):
        for name, extra in variants:
            rows.append((label, name, task, x, y, {**base, **extra}))
    table("Passes over the finished ensemble", rows)


def coupled():
    x, y = (a.astype(float) for a in load_digits(return_X_y=True))
    label = "digits, log-loss, learning rate 0.1"
    opts = dict(learning_rate=0.1)
    rows = [
        (label, "per-class trees (defaults)", "multiclass", x, y, {}, opts),
        (label, "multi_output_tree", "multiclass", x, y, dict(multi_output_tree=True), opts),
        (label, "multi_output_tree, coupled leaves", "multiclass", x, y,
         dict(multi_output_tree=True, multiclass_coupled_leaves=True), opts),
        (label, "the same, newton_decrement_cap=4", "multiclass", x, y,
         dict(multi_output_tree=True, multiclass_coupled_leaves=True, newton_decrement_cap=4.0), opts),
        (label, "the same, newton_decrement_cap=16", "multiclass", x, y,
         dict(multi_output_tree=True, multiclass_coupled_leaves=True, newton_decrement_cap=16.0), opts),
    ]
    table("Coupled multiclass leaves", rows)


def derived():
    xd, yd = (a.astype(float) for a in load_diabetes(return_X_y=True))
    xb, yb = (a.astype(float) for a in load_breast_cancer(return_X_y=True))
    xs, ys, cats = bikeshare()
    rows = []
    for label, task, x, y, base in (("diabetes, RMSE", "regression", xd, yd, dict(min_child_weight=20.0)),
                                    ("breast cancer, log-loss", "binary", xb, yb, {}),
                                    ("Bikeshare, RMSE of log(1 + bikers)", "regression", xs, np.log1p(ys),
                                     dict(cat_features=cats))):
        for name, extra in (("defaults", {}), ("auto_interactions", dict(auto_interactions=True)),
                            ("jit_ltso_enabled", dict(jit_ltso_enabled=True))):
            rows.append((label, name, task, x, y, {**base, **extra}))
    table("Searched derived features", rows)


def folds(x, y):
    """The fit rows of each fold, as cross_validate draws them (classes only)."""
    for fold, (tr, _) in enumerate(StratifiedKFold(5, shuffle=True, random_state=SEED).split(x, y)):
        inner = np.random.default_rng(SEED + fold).permutation(tr)
        yield inner[:int(round(0.8 * len(inner)))]


def bins():
    x, y, cats = kind_of_day()
    day = x[:, 2]
    holidays = np.unique(day[y == 2])
    working = set(np.unique(day[y == 0]))
    print("\nDay of year in each training fold: distinct values, the model's bins, and the holidays"
          "\nthat share a bin with a working day (this column cannot tell those apart)")
    for nb in (256, 512, 1024):
        distinct, n_bins, mixed = [], [], []
        for fit_rows in folds(x, y):
            m = tarvolt.TarvoltModel(task="multiclass", num_bins=nb, cat_features=cats, seed=SEED)
            m.fit(x[fit_rows], y[fit_rows], 1)
            edges = np.asarray(saved_edges(m)[2])
            code = lambda v: min(int(np.searchsorted(edges, v)), len(edges) - 1)
            distinct.append(len(np.unique(day[fit_rows])))
            n_bins.append(len(edges))
            mixed.append(sum(any(d + o in working and code(d + o) == code(d) for o in (-1, 1)) for d in holidays))
        print(f"num_bins={nb}: values {distinct}, bins {n_bins}, holidays mixed {mixed} of {len(holidays)}")
    label = "Bikeshare, kind of day (3 classes), log-loss"
    rows = [
        (label, "num_bins=256 (defaults)", "multiclass", x, y, dict(cat_features=cats)),
        (label, "num_bins=512", "multiclass", x, y, dict(cat_features=cats, num_bins=512)),
        (label, "num_bins=1024", "multiclass", x, y, dict(cat_features=cats, num_bins=1024)),
        (label, "num_bins=256, min_child_weight=0.1, lambda_reg=0.1", "multiclass", x, y,
         dict(cat_features=cats, min_child_weight=0.1, lambda_reg=0.1)),
        (label, "num_bins=1024, min_child_weight=0.1, lambda_reg=0.1", "multiclass", x, y,
         dict(cat_features=cats, num_bins=1024, min_child_weight=0.1, lambda_reg=0.1)),
    ]
    table("Columns with more values than bins: num_bins", rows)


def confident():
    xk, yk, cats = kind_of_day()
    xm, ym = caravan_main_type()
    flags = [True] + [False] * (xm.shape[1] - 1)
    rows = []
    for label, x, y, base in (("Bikeshare, kind of day, num_bins=1024, log-loss", xk, yk,
                               dict(cat_features=cats, num_bins=1024)),
                              ("Caravan, main type (10 classes), log-loss", xm, ym, dict(cat_features=flags))):
        for mcw, lam in ((1.0, 1.0), (0.1, 1.0), (1.0, 0.1), (0.1, 0.1), (0.01, 0.1)):
            rows.append((label, f"min_child_weight={mcw:g}, lambda_reg={lam:g}", "multiclass", x, y,
                         {**base, "min_child_weight": mcw, "lambda_reg": lam}))
    # A set far from deterministic, for contrast.
    xw, yw, wcats = weather_class()
    for mcw, lam in ((1.0, 1.0), (0.1, 0.1)):
        rows.append(("Bikeshare, weather (3 classes), log-loss", f"min_child_weight={mcw:g}, lambda_reg={lam:g}",
                     "multiclass", xw, yw, dict(cat_features=wcats, min_child_weight=mcw, lambda_reg=lam)))
    table("Near-deterministic classes: min_child_weight and lambda_reg", rows)


def catmulti():
    xw, yw, cats = weather_class()
    hour_numeric = list(cats)
    hour_numeric[3] = False
    label = "Bikeshare, weather (3 classes), hour of 24 levels, log-loss"
    rows = [(label, "hour categorical (defaults)", "multiclass", xw, yw, dict(cat_features=cats))]
    for name, extra in (("cat_audit_strength=1", dict(cat_audit_strength=1.0)),
                        ("cat_audit_strength=5", dict(cat_audit_strength=5.0)),
                        ("cat_audit_strength=20", dict(cat_audit_strength=20.0)),
                        ("cat_smooth=10", dict(cat_smooth=10.0)),
                        ("max_cat_bins=8", dict(max_cat_bins=8))):
        rows.append((label, "hour categorical, " + name, "multiclass", xw, yw, dict(cat_features=cats, **extra)))
    rows.append((label, "hour as a number", "multiclass", xw, yw, dict(cat_features=hour_numeric)))
    xm, ym = caravan_main_type()
    flags = [True] + [False] * (xm.shape[1] - 1)
    label = "Caravan, main type (10 classes), subtype of 40 levels, log-loss"
    rows.append((label, "subtype categorical (defaults)", "multiclass", xm, ym, dict(cat_features=flags)))
    for name, extra in (("cat_audit_strength=1", dict(cat_audit_strength=1.0)),
                        ("cat_audit_strength=5", dict(cat_audit_strength=5.0)),
                        ("cat_smooth=10", dict(cat_smooth=10.0))):
        rows.append((label, "subtype categorical, " + name, "multiclass", xm, ym, dict(cat_features=flags, **extra)))
    rows.append((label, "subtype as a number", "multiclass", xm, ym, dict()))
    table("Categorical columns of tens of levels, multiclass", rows)


EXPERIMENTS = {f.__name__: f for f in (small, categorical, evidence, passes, coupled, derived, bins, confident,
                                       catmulti)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("experiments", nargs="*", help="any of " + ", ".join(EXPERIMENTS) + " (default: all)")
    names = ap.parse_args().experiments or list(EXPERIMENTS)
    unknown = [n for n in names if n not in EXPERIMENTS]
    if unknown:
        ap.error("unknown experiment: " + ", ".join(unknown))
    for name in names:
        EXPERIMENTS[name]()


if __name__ == "__main__":
    main()
