"""The native sources keep their layers: every quoted #include goes down a
layer or stays in its own folder, never up and never into another module.

The layers and modules are read from the CMake file, where they are
declared; the test holds whatever tree the checkout has.

The sources also stay on CPython's public API, and their comments name only
files that exist.
"""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
PYTHON_HEADERS = re.compile(r"^(Python\.h|structmember\.h|pybind11/|numpy/)")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
FILE_NAME = re.compile(r"(?<![\w./*-])[\w*][\w./*-]*\.(?:cpp|h|py)\b")
PRIVATE_API = re.compile(r"\b_Py[A-Za-z_]\w*")


def native_sources(root, tops=("src", "platform")):
    return [p for top in tops for p in sorted((root / top).rglob("*"))
            if p.suffix in (".h", ".cpp")]


def declared(cmake_text, name):
    m = re.search(r"set\(%s\s+([^)]*)\)" % name, cmake_text)
    assert m, "%s is not declared in CMakeLists.txt" % name
    return m.group(1).split()


def unit_of(rel, layers, modules):
    """(kind, name) of the folder a path from the root belongs to."""
    parts = rel.parts
    if parts[0] == "platform":
        return "platform", parts[1]
    if parts[0] == "src" and len(parts) > 2:
        if parts[1] in layers:
            return "layer", parts[1]
        if parts[1] in modules:
            return "module", parts[1]
    return "other", "/".join(parts[:2])


def violations(root, layers, modules):
    found = []
    for path in native_sources(root):
        rel = path.relative_to(root)
        kind, name = unit_of(rel, layers, modules)
        if kind == "other":
            found.append("%s: outside every declared folder" % rel)
            continue
        for bracket, target in INCLUDE.findall(path.read_text()):
            where = "%s includes %s" % (rel, target)
            if bracket == "<":
                if kind == "layer" and name == layers[0] and PYTHON_HEADERS.match(target):
                    found.append("%s: %s holds no Python header" % (where, name))
                continue
            if (path.parent / target).exists():
                resolved = path.parent / target
            elif (root / "src" / target).exists():
                resolved = root / "src" / target
            else:
                found.append("%s: no such header" % where)
                continue
            tkind, tname = unit_of(resolved.resolve().relative_to(root), layers, modules)
            if (tkind, tname) == (kind, name):
                continue
            if tkind == "layer" and (kind != "layer" or layers.index(tname) < layers.index(name)):
                continue
            found.append("%s: %s %s may not include %s %s" % (where, kind, name, tkind, tname))
    return found


def test_the_tree_keeps_its_layers():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    layers, modules = declared(cmake, "TNX_LAYERS"), declared(cmake, "TNX_MODULES")
    assert violations(ROOT, layers, modules) == []


@pytest.mark.parametrize("source, line, fault", [
    ("src/kernels/k.h", '#include "runtime/r.h"', "layer kernels may not include layer runtime"),
    ("src/kernels/k.h", "#include <Python.h>", "kernels holds no Python header"),
    ("src/runtime/r.h", '#include "arrays/a.h"', "layer runtime may not include layer arrays"),
    ("src/arrays/a.h", '#include "modx/m.h"', "layer arrays may not include module modx"),
    ("src/modx/m.cpp", '#include "mody/n.h"', "module modx may not include module mody"),
    ("src/modx/sub/s.cpp", '#include "mody/n.h"', "module modx may not include module mody"),
    ("platform/p/p.cpp", '#include "modx/m.h"', "platform p may not include module modx"),
    ("src/modx/m.cpp", '#include "gone.h"', "no such header"),
])
def test_a_wrong_include_is_named(tmp_path, source, line, fault):
    files = {"src/kernels/k.h": "", "src/runtime/r.h": '#include "kernels/k.h"\n',
             "src/arrays/a.h": '#include "runtime/r.h"\n#include "a2.h"\n', "src/arrays/a2.h": "",
             "src/modx/m.h": '#include "arrays/a.h"\n', "src/modx/m.cpp": '#include "m.h"\n',
             "src/modx/sub/s.cpp": '#include "modx/m.h"\n', "src/mody/n.h": "",
             "platform/p/p.cpp": '#include "runtime/r.h"\n'}
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    layers, modules = ["kernels", "runtime", "arrays", "cells"], ["modx", "mody"]
    assert violations(tmp_path, layers, modules) == []
    (tmp_path / source).write_text((tmp_path / source).read_text() + line + "\n")
    found = violations(tmp_path, layers, modules)
    assert len(found) == 1 and fault in found[0], found


def missing_named_files(root):
    """Files that a comment of the native sources names and the tree lacks. A
    name resolves from the commenting file's folder, from src/ or from the
    root; a bare file name may sit in any folder of the tree. A name with *
    stands for the files it matches, and names at least one."""
    tree = [p for top in ("src", "platform", "tests", "bench") for p in (root / top).rglob("*")]
    found = []
    for path in native_sources(root):
        for comment in COMMENT.findall(path.read_text()):
            for name in FILE_NAME.findall(comment):
                if any(p.is_file() for base in (path.parent, root / "src", root)
                       for p in base.glob(name)):
                    continue
                if "/" not in name and any(p.match(name) for p in tree):
                    continue
                found.append("%s names %s" % (path.relative_to(root), name))
    return found


def test_comments_name_files_that_exist():
    assert missing_named_files(ROOT) == []


@pytest.mark.parametrize("comment, named", [
    ("// Built by gone.cpp.", True),
    ("// The members live in gone_*.cpp by topic.", True),
    ("// The members live in *.cpp by topic.", False),
    ("/* see\n * cells/gone.h */", True),
    ("// Built by m.cpp in this folder.", False),
    ("// The kernels of kernels/k.h.", False),
    ("// Its twin, n.h, lives in another folder.", False),
    ("int k = 0;  // gone.cpp is the old name", True),
    ('const char *text = "gone.cpp";', False),
])
def test_a_comment_naming_a_missing_file_is_named(tmp_path, comment, named):
    for rel in ("src/kernels/k.h", "src/modx/m.cpp", "src/mody/n.h"):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("")
    (tmp_path / "src/modx/m.cpp").write_text(comment + "\n")
    found = missing_named_files(tmp_path)
    assert bool(found) == named and all("src/modx/m.cpp names" in f for f in found), found


def test_sources_use_public_python_api_only():
    used = ["%s: %s" % (path.relative_to(ROOT), name)
            for path in native_sources(ROOT, ("src",))
            for name in sorted(set(PRIVATE_API.findall(path.read_text())))]
    assert used == []
