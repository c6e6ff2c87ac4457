"""The layer check of src/: passes on the repository, names the file and line of an
include that points upward or of Python headers in the core."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_repository_passes():
    out = run_check(ROOT)
    assert out.returncode == 0, out.stdout


@pytest.mark.parametrize(
    "path, line, expected",
    [
        ("tree/walk.hpp", '#include "train/loop.hpp"', "src/tree/walk.hpp:2: tree/ includes train/loop.hpp"),
        ("fit/driver.cpp", "#include <Python.h>", "src/fit/driver.cpp:2: core file includes Python.h"),
        ("grow/grow.cpp", "#include <numpy/arrayobject.h>", "src/grow/grow.cpp:2: core file includes numpy/"),
        ("binning/bins.cpp", '#include "nowhere/x.hpp"', "src/binning/bins.cpp:2: includes nowhere/x.hpp from no known"),
        ("extras/x.cpp", '#include "platform/env.hpp"', "src/extras: folder missing from the layer list"),
    ],
)
def test_faults_are_named_with_file_and_line(tmp_path, path, line, expected):
    target = tmp_path / "src" / path
    target.parent.mkdir(parents=True)
    target.write_text("// a file\n" + line + "\n")
    # Includes that stay in their folder or point downward are fine beside the fault.
    (tmp_path / "src" / "train").mkdir(exist_ok=True)
    (tmp_path / "src" / "train" / "loop.cpp").write_text('#include "tree/walk.hpp"\n#include "train/loop.hpp"\n')
    out = run_check(tmp_path)
    assert out.returncode == 1
    assert len(out.stdout.splitlines()) == 1
    assert out.stdout.startswith(expected)


def test_python_folder_may_include_python_headers(tmp_path):
    (tmp_path / "src" / "python").mkdir(parents=True)
    (tmp_path / "src" / "python" / "m.cpp").write_text('#include <Python.h>\n#include "fit/driver.hpp"\n')
    assert run_check(tmp_path).returncode == 0
