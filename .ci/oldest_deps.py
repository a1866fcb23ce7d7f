"""Prints the oldest releases of the package's dependencies that
pyproject.toml declares for the running Python, as pip requirements
("numpy==1.23.2 scipy==1.9.2"): the lower bound of every dependency whose
marker holds here. A dependency without a lower bound, or with a marker on
anything but python_version, stops the run: CI would not know what to test.

It runs under every Python the package declares, 3.10 included, which has no
TOML reader and may have nothing installed: it reads the one array it needs,
`dependencies` of the [project] table, a list of plain strings.
"""

import operator
import pathlib
import re
import sys

COMPARE = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne,
           ">=": operator.ge, ">": operator.gt}
MARKER = re.compile(r"""^python_version\s*(<=|>=|==|!=|<|>)\s*['"](\d+)\.(\d+)['"]$""")
REQUIREMENT = re.compile(r"^([A-Za-z0-9_.-]+)\s*>=\s*([0-9][0-9A-Za-z.]*)$")

TABLE = re.compile(r"^[ \t]*\[([^\]\n]*)\][ \t]*(?:#.*)?$", re.M)
ARRAY_START = re.compile(r"^[ \t]*dependencies[ \t]*=[ \t]*\[", re.M)
# Inside the array: blanks, comments, commas, and strings without escapes
# (basic "..." or literal '...'); anything else is refused, not guessed at.
ARRAY_ITEM = re.compile(r"""\s+|\#[^\n]*|,|"([^"\\\n]*)"|'([^'\n]*)'""")


def fail(message):
    sys.exit(f"oldest_deps: {message}")


def project_dependencies(text):
    tables = list(TABLE.finditer(text))
    starts = [i for i, t in enumerate(tables) if t.group(1).strip() == "project"]
    if len(starts) != 1:
        fail("pyproject.toml has no single [project] table")
    i = starts[0]
    body_end = tables[i + 1].start() if i + 1 < len(tables) else len(text)
    found = list(ARRAY_START.finditer(text, tables[i].end(), body_end))
    if len(found) != 1:
        fail("the [project] table has no single dependencies = [ ... ]")
    items, pos = [], found[0].end()
    while not text.startswith("]", pos):
        match = ARRAY_ITEM.match(text, pos)
        if not match:
            line = text.count("\n", 0, pos) + 1
            fail(f"cannot read the dependencies array at line {line} of pyproject.toml")
        if match.lastindex:
            items.append(match.group(match.lastindex))
        pos = match.end()
    return items


def marker_holds(marker):
    here = sys.version_info[:2]
    for clause in marker.split(" and "):
        match = MARKER.match(clause.strip())
        if not match:
            fail(f"cannot evaluate the marker {marker!r}")
        op, major, minor = match.groups()
        if not COMPARE[op](here, (int(major), int(minor))):
            return False
    return True


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    pins = {}
    for dependency in project_dependencies((root / "pyproject.toml").read_text()):
        requirement, _, marker = dependency.partition(";")
        if marker and not marker_holds(marker.strip()):
            continue
        match = REQUIREMENT.match(requirement.strip())
        if not match:
            fail(f"{dependency!r} gives no plain lower bound")
        name, version = match.groups()
        if name in pins:
            fail(f"two lower bounds of {name} hold here")
        pins[name] = version
    print(" ".join(f"{name}=={version}" for name, version in pins.items()))


if __name__ == "__main__":
    main()
