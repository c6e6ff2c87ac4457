"""Monotone constraints side by side: violating rows, largest dip and test RMSE.

Run with a Python that has tarvolt (the tarvolt columns) and with one that has
lightgbm and xgboost (the peer columns); both make the same data from the same seeds.
    .venv/bin/python bench/monotone_table.py
    /work/peers/bin/python bench/monotone_table.py
A row violates when its prediction moves against the sign anywhere while one
constrained feature sweeps 50 values from its 1st to its 99th training percentile.
"""
import numpy as np

ROUNDS, DEPTH, RATE, LEAVES = 200, 6, 0.1, 31


def datasets():
    r = np.random.default_rng(0)
    x = r.uniform(-2, 2, (6500, 5))
    y = x[:, 0] * (1 + 0.5 * np.abs(x[:, 2])) + np.sin(2 * x[:, 1]) + 0.5 * x[:, 1] * x[:, 3]
    yield "A: 5 uniform, +1 on x0", x, y + r.normal(0, 0.7, len(y)), [1, 0, 0, 0, 0], [], 6000
    r = np.random.default_rng(1)
    x = r.uniform(-1, 1, (6500, 6))
    y = (np.logaddexp(0, 3 * x[:, 0]) + 1.5 * x[:, 0] - 1.2 * x[:, 1] + 0.6 * x[:, 1] * x[:, 2]
         + np.cos(3 * x[:, 3]) + 0.5 * x[:, 0] * x[:, 4])
    yield "B: 6 uniform, +1 x0, -1 x1", x, y + r.normal(0, 0.5, len(y)), [1, -1, 0, 0, 0, 0], [], 6000
    r = np.random.default_rng(2)
    num = r.uniform(-2, 2, (6500, 4))
    cat = r.integers(0, 20, 6500).astype(float)
    effect = r.normal(0, 1, 20)
    y = 1.2 * num[:, 1] + np.sin(2 * num[:, 0]) + effect[cat.astype(int)] + 0.5 * num[:, 2] * num[:, 3]
    y = y + r.normal(0, 0.6, len(y))
    num[r.random(num.shape) < 0.1] = np.nan
    x = np.column_stack([num, cat])
    yield "C: 20-level cat + 10% NaN, +1 on x1", x, y, [0, 1, 0, 0, 0], [4], 6000
    from sklearn.datasets import load_diabetes
    d = load_diabetes()
    x, y = d.data, d.target
    perm = np.random.default_rng(3).permutation(len(y))
    x, y = x[perm], y[perm]
    yield "D: diabetes, +1 on bmi and s5", x, y, [0, 0, 1, 0, 0, 0, 0, 0, 1, 0], [], 332


def sweep(predict, x_train, x_rows, signs):
    bad = np.zeros(len(x_rows), bool)
    worst = 0.0
    for j, s in enumerate(signs):
        if not s:
            continue
        col = x_train[:, j][np.isfinite(x_train[:, j])]
        grid = np.quantile(col, np.linspace(0.01, 0.99, 50))
        xs = np.repeat(x_rows, len(grid), axis=0)
        xs[:, j] = np.tile(grid, len(x_rows))
        p = np.asarray(predict(xs)).reshape(len(x_rows), len(grid))
        drop = -(np.diff(p, axis=1) * s).min(axis=1)
        tol = 1e-9 * (1 + np.abs(p).max())
        bad |= drop > tol
        worst = max(worst, float(drop.max()))
    return int(bad.sum()), worst


def rmse(p, y):
    return float(np.sqrt(np.mean((np.asarray(p) - y) ** 2)))


def tarvolt_fits(x, y, signs, cats, n_tr):
    import tarvolt
    xt, yt, xe, ye = x[:n_tr], y[:n_tr], x[n_tr:], y[n_tr:]
    rows = x if len(y) < 1000 else xe
    cf = [j in cats for j in range(x.shape[1])]
    out = []
    for name, kw in [("depthwise", {}), ("best-first", dict(grow_policy="leafwise", max_leaves=LEAVES)),
                     ("oblivious", dict(grow_policy="oblivious"))]:
        base = dict(learning_rate=RATE, max_depth=DEPTH, seed=0, cat_features=cf, **kw)
        free = tarvolt.TarvoltModel(**base)
        free.fit(xt, yt, ROUNDS)
        m = tarvolt.TarvoltModel(monotone_constraints=signs, **base)
        try:
            m.fit(xt, yt, ROUNDS)
        except ValueError as e:
            out.append(f"{name}: refused ({str(e)[:60]}...)")
            continue
        b, w = sweep(m.predict, xt, rows, signs)
        r1, r0 = rmse(m.predict(xe), ye), rmse(free.predict(xe), ye)
        out.append(f"{name}: {b}/{len(rows)} rows, dip {w:.3g}, RMSE {r1:.4f} (free {r0:.4f}, {100 * (r1 / r0 - 1):+.1f}%)")
    return out


def peer_fits(x, y, signs, cats, n_tr):
    import lightgbm as lgb
    import xgboost as xgb
    xt, yt, xe, ye = x[:n_tr], y[:n_tr], x[n_tr:], y[n_tr:]
    rows = x if len(y) < 1000 else xe
    out = []
    for mono in (None, signs):
        kw = dict(n_estimators=ROUNDS, learning_rate=RATE, num_leaves=LEAVES, max_depth=DEPTH, verbose=-1, n_jobs=2,
                  random_state=0)
        if mono:
            kw["monotone_constraints"] = mono
        m = lgb.LGBMRegressor(**kw)
        m.fit(xt, yt, categorical_feature=cats if cats else "auto")
        lg = (m, rmse(m.predict(xe), ye))
        kw = dict(n_estimators=ROUNDS, learning_rate=RATE, max_depth=DEPTH, tree_method="hist", random_state=0, n_jobs=2)
        if mono:
            kw["monotone_constraints"] = tuple(mono)
        xg = xgb.XGBRegressor(**kw).fit(xt, yt)
        xg = (xg, rmse(xg.predict(xe), ye))
        if mono is None:
            free = (lg[1], xg[1])
    for name, (m, r1), r0 in [("LightGBM", lg, free[0]), ("XGBoost", xg, free[1])]:
        b, w = sweep(m.predict, xt, rows, signs)
        out.append(f"{name}: {b}/{len(rows)} rows, dip {w:.3g}, RMSE {r1:.4f} (free {r0:.4f}, {100 * (r1 / r0 - 1):+.1f}%)")
    return out


if __name__ == "__main__":
    try:
        import tarvolt  # noqa: F401
        fits = tarvolt_fits
    except ImportError:
        fits = peer_fits
    for title, x, y, signs, cats, n_tr in datasets():
        print(title)
        for line in fits(x, y, signs, cats, n_tr):
            print("   ", line)
