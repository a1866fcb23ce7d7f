"""Prints the oldest releases of the package's dependencies that
pyproject.toml declares for the running Python, as pip requirements
("numpy==1.23.2 scipy==1.9.2"): the lower bound of every dependency whose
marker holds here. A dependency without a lower bound, or with a marker on
anything but python_version, stops the run: CI would not know what to test.
"""

import operator
import pathlib
import re
import sys
import tomllib

COMPARE = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne,
           ">=": operator.ge, ">": operator.gt}
MARKER = re.compile(r"""^python_version\s*(<=|>=|==|!=|<|>)\s*['"](\d+)\.(\d+)['"]$""")
REQUIREMENT = re.compile(r"^([A-Za-z0-9_.-]+)\s*>=\s*([0-9][0-9A-Za-z.]*)$")


def marker_holds(marker):
    here = sys.version_info[:2]
    for clause in marker.split(" and "):
        match = MARKER.match(clause.strip())
        if not match:
            sys.exit(f"oldest_deps: cannot evaluate the marker {marker!r}")
        op, major, minor = match.groups()
        if not COMPARE[op](here, (int(major), int(minor))):
            return False
    return True


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    pins = {}
    for dependency in project["dependencies"]:
        requirement, _, marker = dependency.partition(";")
        if marker and not marker_holds(marker.strip()):
            continue
        match = REQUIREMENT.match(requirement.strip())
        if not match:
            sys.exit(f"oldest_deps: {dependency!r} gives no plain lower bound")
        name, version = match.groups()
        if name in pins:
            sys.exit(f"oldest_deps: two lower bounds of {name} hold here")
        pins[name] = version
    print(" ".join(f"{name}=={version}" for name, version in pins.items()))


if __name__ == "__main__":
    main()
