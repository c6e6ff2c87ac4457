"""The documentation stays true: docs/settings.md covers exactly the constructor's
settings, and the runnable examples of README.md and docs/*.md run as written.

Runnable convention: a fenced block that opens with ```python on the line right after a
line holding only `<!-- runnable -->` is an example that must run. The runnable blocks of
one file run in order in one namespace (a later block may use names an earlier one made),
in a fresh temporary working directory, which they must leave empty (files they write go to
a temporary folder of their own). Other ```python blocks (fragments that need the reader's
own data) are shown, not run.
"""
import inspect
import pathlib
import re

import pytest

import tarvolt

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = ROOT / "docs" / "settings.md"
RUNNABLE_MARK = "<!-- runnable -->"

ENTRY = re.compile(r"^### `([a-z_0-9]+)`\s*$")
INDEX_ROW = re.compile(r"^\| (\d+) \| `([a-z_0-9]+)` \| ([^|]+) \| \[([^\]]+)\]\(#[a-z0-9-]+\) \| [^|]+ \|$")
GROUP = re.compile(r"^## (.+?)\s*$")


def constructor_parameters():
    return list(inspect.signature(tarvolt.TarvoltModel).parameters.values())


def settings_lines():
    return SETTINGS.read_text(encoding="utf-8").splitlines()


def parse_entries():
    """(group heading, setting name) for every setting entry, in file order."""
    group, out = None, []
    for line in settings_lines():
        g = GROUP.match(line)
        if g:
            group = g.group(1)
        e = ENTRY.match(line)
        if e:
            out.append((group, e.group(1)))
    return out


def test_every_constructor_setting_has_exactly_one_entry():
    names = [p.name for p in constructor_parameters()]
    entries = [name for _, name in parse_entries()]
    assert len(names) == 147
    missing = sorted(set(names) - set(entries))
    unknown = sorted(set(entries) - set(names))
    repeated = sorted({n for n in entries if entries.count(n) > 1})
    assert (missing, unknown, repeated) == ([], [], [])


def test_entries_keep_constructor_order_inside_each_group():
    position = {p.name: i for i, p in enumerate(constructor_parameters())}
    by_group = {}
    for group, name in parse_entries():
        by_group.setdefault(group, []).append(position[name])
    for group, positions in by_group.items():
        assert positions == sorted(positions), group


def test_index_lists_every_setting_in_constructor_order_with_its_default_and_group():
    params = constructor_parameters()
    rows = [INDEX_ROW.match(line) for line in settings_lines()]
    rows = [r for r in rows if r]
    assert [(int(r.group(1)), r.group(2)) for r in rows] == [(i + 1, p.name) for i, p in enumerate(params)]
    entry_group = dict((name, group) for group, name in parse_entries())
    for r, p in zip(rows, params):
        shown = r.group(3).strip()
        # The signature shows "..." for the string and list defaults; the rest must agree.
        if p.default is not Ellipsis:
            if isinstance(p.default, bool) or p.default is None:
                assert shown == repr(p.default), p.name
            else:
                assert float(shown) == float(p.default), p.name
        assert r.group(4) == entry_group[p.name], p.name


def test_every_entry_states_its_default():
    lines = settings_lines()
    for i, line in enumerate(lines):
        if ENTRY.match(line):
            assert lines[i + 1].startswith("Default "), line


def runnable_blocks(path):
    """(line number, source) of every runnable block of a Markdown file."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == RUNNABLE_MARK:
            assert i + 1 < len(lines) and lines[i + 1].strip() == "```python", (
                f"{path.name}:{i + 1}: the runnable mark must stand right above a ```python block")
            start = i + 2
            end = start
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            assert end < len(lines), f"{path.name}:{start}: unclosed block"
            blocks.append((start + 1, "\n".join(lines[start:end]) + "\n"))
            i = end
        i += 1
    return blocks


DOC_FILES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def test_readme_has_runnable_examples():
    assert len(runnable_blocks(ROOT / "README.md")) >= 5


def test_readme_stays_a_first_read():
    # The README is what a newcomer reads whole; the details belong in docs/.
    assert len((ROOT / "README.md").read_text(encoding="utf-8").splitlines()) <= 250


@pytest.mark.parametrize("path", DOC_FILES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_runnable_examples_run(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__doc_example__"}
    for line, source in runnable_blocks(path):
        code = compile(source, f"{path.name}:{line}", "exec")
        exec(code, namespace)
    # A reader runs them by hand in a checkout: files they write go to a temporary folder,
    # never into the working directory.
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_module_docstring_describes_the_module():
    assert "TarvoltModel" in tarvolt.__doc__ and "TarvoltDataset" in tarvolt.__doc__


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped,
    spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def outside_code(path):
    """(line number, line) of the lines outside fenced code blocks; fails on an
    unclosed fence."""
    lines, inside, out = path.read_text(encoding="utf-8").splitlines(), False, []
    for i, line in enumerate(lines, 1):
        if line.strip().startswith("```"):
            inside = not inside
            continue
        if not inside:
            out.append((i, line))
    assert not inside, f"{path.name}: unclosed code fence"
    return out


@pytest.mark.parametrize("path", DOC_FILES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_tables_have_as_many_cells_as_their_header(path):
    header_cells = None
    for i, line in outside_code(path):
        if line.startswith("|"):
            cells = len(line.strip().strip("|").split("|"))
            if header_cells is None:
                header_cells = cells
            else:
                assert cells == header_cells, f"{path.name}:{i}: {cells} cells, header has {header_cells}"
        else:
            header_cells = None


@pytest.mark.parametrize("path", DOC_FILES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_links_reach_existing_files_and_headings(path):
    for i, line in outside_code(path):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"[a-z]+://", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = (path.parent / file_part).resolve() if file_part else path
            assert dest.exists(), f"{path.name}:{i}: {target}"
            if anchor:
                headings = [slug(h) for _, h in
                            ((n, l.lstrip("#")) for n, l in outside_code(dest) if l.startswith("#"))]
                assert anchor in headings, f"{path.name}:{i}: no heading for #{anchor}"
