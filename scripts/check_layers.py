#!/usr/bin/env python3
"""Checks that the folders under src/ stand in layers: a file includes only its own
folder or folders below it, and only src/python includes Python or NumPy headers.
Prints each offending include as file:line and exits 1 when there is any."""
import pathlib
import re
import sys

# From the ground up. A folder may include itself and any folder listed before it.
LAYERS = [
    "platform",   # worker pools, seeded generator, hashing, CPU count, environment, errors
    "numeric",    # dense SPD solver, score transforms, saturating arithmetic
    "io",         # JSON reader and writer, whole-file reads and atomic writes
    "binning",    # the binned matrix, binning of columns, coding of new rows, virtual features
    "tree",       # tree record and builder, walks and evaluators, flat trees, margins, leaf terms
    "search",     # histograms, row partitioning, single-output split searches
    "multi_output_search",  # split searches of multi-output (vector-leaf) trees, with their Newton scores
    "grow",       # the growers and split acceptance
    "model",      # the settings table, the model record, task and grow-policy kinds
    "model_file", # the model file: documents of every record, validation, save and load
    "objective",  # gradients, losses, metrics, rank mixing, class labels
    "leaf",       # leaf refits, shrinkers, soft-leaf refit, tree scaling, lookup audit, experts
    "sample",     # row samplers, feature sampling and signal, per-member feature choice
    "refine",     # whole-ensemble passes: leaf re-splitting, refinement, sibling merging, block weights
    "train",      # the boosting loop, its per-round steps, leaf stage, post-loop trials
    "multiclass", # the softmax trainer of task "multiclass" and its per-class trees
    "encode",     # ordered target statistics, categorical fold evidence: fit and replay
    "derived",    # interaction search, virtual-feature search and scoring, their fit phases
    "fit",        # fit driver, fit_binned, checks, dataset, base score, trainer dispatch
    "predict",    # prediction, its variants, reports and post-fit edits
    "pcf",        # key hashing and class posteriors
    "python",     # the binding: the only code that includes Python.h
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
PYTHON_HEADERS = re.compile(r"^(Python\.h|numpy/|structmember\.h|frameobject\.h)")


def check(src: pathlib.Path) -> list[str]:
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            faults.append(f"{folder.relative_to(src.parent)}: folder missing from the layer list in {__file__}")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        shown = path.relative_to(src.parent)
        if own not in rank:
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            if own != "python" and PYTHON_HEADERS.match(target):
                faults.append(f"{shown}:{n}: core file includes {target}; only src/python may")
                continue
            if m.group(1) != '"':
                continue
            top = target.split("/")[0] if "/" in target else own
            if top not in rank:
                faults.append(f"{shown}:{n}: includes {target} from no known folder")
            elif rank[top] > rank[own]:
                faults.append(f"{shown}:{n}: {own}/ includes {target}, a folder above it")
    return faults


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root / "src")
    for f in faults:
        print(f)
    if faults:
        print(f"layer check: {len(faults)} include(s) break the layers", file=sys.stderr)
        return 1
    print("layer check: every include under src/ points to its own folder or one below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
