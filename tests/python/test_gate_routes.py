"""The step gate's routes: the code's table of unruled routes and the routes of the leaf
step rule are the ones docs/development.md lists, and no file under src/ reaches the
training scores another way (making a GatedTree, taking an unlisted route, or minting the
refinement's proof of the rule elsewhere)."""
import pathlib
import re
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GATE = "src/leaf/step_gate.hpp"
ROUTES = "src/leaf/step_routes.hpp"
DOCS = "docs/development.md"
# The files that may make a GatedTree, and those that may mint the proof by their own
# reading of the rule.
GATE_FILES = {"src/leaf/step_gate.hpp", "src/leaf/step_gate.cpp"}
OWN_SHARES_FILES = {"src/leaf/leaf_step_rule.hpp", "src/leaf/leaf_step_rule.cpp", "src/refine/refine_trees.cpp"}


def enum_names(text, enum):
    m = re.search(r"enum class " + enum + r"\s*:\s*std::uint8_t\s*\{([^}]*)\}", text)
    assert m, f"enum {enum} not found"
    return [n.strip() for n in m.group(1).split(",") if n.strip()]


def code_table(root):
    """The unruled table of step_gate.hpp: [(enum value, name string, reason)]."""
    text = (root / GATE).read_text()
    m = re.search(r"UNRULED_ROUTES\{\{(.*?)\}\};", text, re.S)
    assert m, "UNRULED_ROUTES not found"
    rows = re.findall(r'\{UnruledRoute::(\w+),\s*"(\w+)",\s*((?:"[^"]*"\s*)+)\}', m.group(1))
    return [(v, n, "".join(re.findall(r'"([^"]*)"', r))) for v, n, r in rows], enum_names(text, "UnruledRoute")


def docs_table(root):
    """The route table of the docs: {route: rule column}."""
    rows = {}
    for line in (root / DOCS).read_text().splitlines():
        m = re.match(r"\s*\|\s*`(\w+)`\s*\|\s*([^|]+?)\s*\|\s*([^|]+?)\s*\|\s*$", line)
        if m:
            rows[m.group(1)] = (m.group(2), m.group(3))
    return rows


def route_faults(root):
    """Every disagreement between the tables, and every use under src/ of the gate's
    doors outside what they allow, as 'file:line: what'."""
    faults = []
    table, enum = code_table(root)
    values = [v for v, _, _ in table]
    if values != enum:
        faults.append(f"{GATE}: the table lists {values}, the enum holds {enum}")
    for v, n, reason in table:
        if v != n:
            faults.append(f"{GATE}: route {v} is named {n!r} in the table")
        if not reason.strip():
            faults.append(f"{GATE}: route {v} has no reason")
    ruled = enum_names((root / ROUTES).read_text(), "StepRoute")
    docs = docs_table(root)
    want = {v: "none" for v in values} | {r: "`route_step_rule`" for r in ruled}
    for route, rule in want.items():
        if route not in docs:
            faults.append(f"{DOCS}: route {route} missing from the route table")
        elif docs[route][0] != rule:
            faults.append(f"{DOCS}: route {route} has rule {docs[route][0]!r}, the code {rule!r}")
    for route in docs.keys() - want.keys():
        faults.append(f"{DOCS}: route {route} is in no table of the code")
    used = set()
    for path in sorted((root / "src").rglob("*.[ch]pp")):
        rel = path.relative_to(root).as_posix()
        for i, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            for v in re.findall(r"UnruledRoute::(\w+)", code):
                if rel not in GATE_FILES:
                    used.add(v)
                if v not in values:
                    faults.append(f"{rel}:{i}: unlisted unruled route {v}")
            if rel not in GATE_FILES and re.search(r"\bGatedTree\s*[({]", code):
                faults.append(f"{rel}:{i}: makes a GatedTree outside the gate")
            if rel not in OWN_SHARES_FILES and "rule_applied_by_own_shares" in code:
                faults.append(f"{rel}:{i}: mints the proof of the rule by its own shares")
            if rel not in GATE_FILES and re.search(r"\bpass_stored_tree\b", code):
                faults.append(f"{rel}:{i}: lets a stored tree through without a route")
    for v in values:
        if v not in used:
            faults.append(f"{GATE}: route {v} is listed but no code takes it")
    return faults


def test_repository_routes_agree():
    assert route_faults(ROOT) == []
    # The tables are not empty by accident: every unruled route and rule route is listed.
    table, _ = code_table(ROOT)
    assert len(table) >= 1 and len(docs_table(ROOT)) == len(table) + len(
        enum_names((ROOT / ROUTES).read_text(), "StepRoute"))


@pytest.fixture
def copy(tmp_path):
    for rel in (GATE, ROUTES, DOCS, "src/leaf/leaf_step_rule.hpp"):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / rel, tmp_path / rel)
    # One caller per listed route, so the copy starts clean.
    table, _ = code_table(ROOT)
    calls = "".join(f"  pass_unruled(UnruledRoute::{v}, trees, 0, 1.0);\n" for v, _, _ in table)
    (tmp_path / "src/train/uses.cpp").parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / "src/train/uses.cpp").write_text("void f() {\n" + calls + "}\n")
    assert route_faults(tmp_path) == []
    return tmp_path


def add_route(root, name, reason='"a reason"'):
    """A new route in the enum and the code's table (not in the docs)."""
    p = root / GATE
    text = p.read_text()
    text = re.sub(r"(enum class UnruledRoute : std::uint8_t \{[^}]*?)(\n\};)", r"\1\n  " + name + r",\2", text)
    text = text.replace("}};", f"    {{UnruledRoute::{name}, \"{name}\", {reason}}},\n}}}};", 1)
    p.write_text(text)


@pytest.mark.parametrize(
    "fault, expected",
    [
        # A call site taking a route the table does not hold.
        (lambda r: (r / "src/train/uses.cpp").write_text("void g() { pass_unruled(UnruledRoute::quiet, t, 0, 1.0); }\n"),
         "src/train/uses.cpp:1: unlisted unruled route quiet"),
        # A route added to the code and its table but not to the docs.
        (lambda r: add_route(r, "quiet"), "docs/development.md: route quiet missing from the route table"),
        # A route in the enum but not in the code's table.
        (lambda r: (r / GATE).write_text(
            re.sub(r"(enum class UnruledRoute : std::uint8_t \{)", r"\1\n  quiet,", (r / GATE).read_text())),
         "src/leaf/step_gate.hpp: the table lists"),
        # The docs giving a rule-less route a rule, or listing a route no code has.
        (lambda r: (r / DOCS).write_text((r / DOCS).read_text().replace("| `put_back` | none |", "| `put_back` | `route_step_rule` |")),
         "docs/development.md: route put_back has rule '`route_step_rule`'"),
        (lambda r: (r / DOCS).write_text((r / DOCS).read_text() + "\n| `quiet` | none | gone |\n"),
         "docs/development.md: route quiet is in no table of the code"),
        # A GatedTree made, or the proof minted, outside the places allowed.
        (lambda r: (r / "src/multiclass/x.cpp").parent.mkdir(parents=True, exist_ok=True)
         or (r / "src/multiclass/x.cpp").write_text("auto g = GatedTree(tree, 1.0, {}, false);\n"),
         "src/multiclass/x.cpp:1: makes a GatedTree outside the gate"),
        (lambda r: (r / "src/train/uses2.cpp").write_text("auto p = rule_applied_by_own_shares(rule, tree, false);\n"),
         "src/train/uses2.cpp:1: mints the proof of the rule by its own shares"),
        (lambda r: (r / "src/train/uses2.cpp").write_text("auto s = pass_stored_tree(trees, 0, 1.0);\n"),
         "src/train/uses2.cpp:1: lets a stored tree through without a route"),
        # A route listed everywhere that no code takes any more (a comment is no call).
        (lambda r: (r / "src/train/uses.cpp").write_text(
            (r / "src/train/uses.cpp").read_text().replace("  pass_unruled(UnruledRoute::put_back", "  // pass_unruled(UnruledRoute::put_back")),
         "src/leaf/step_gate.hpp: route put_back is listed but no code takes it"),
    ],
)
def test_faults_are_named(copy, fault, expected):
    fault(copy)
    faults = route_faults(copy)
    assert any(f.startswith(expected) for f in faults), faults
