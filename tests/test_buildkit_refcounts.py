"""Repeated calls of the tarnexpy._buildkit helpers, their failures
included, leave the reference counts of their arguments unchanged and
leak nothing."""

import numpy as np
import pytest

from leakcheck import assert_no_leaks
from tarnexpy import _buildkit as bk
from tarnexpy._arrayexpr import MQuadExpr, MVar


@pytest.fixture(scope="module")
def setup(six_solved_vars):
    vs, arr = six_solved_vars
    x = MVar(arr)
    le = vs[0] + 2.0 * vs[1]
    qe = vs[0] * vs[1] + vs[2]
    e = x + 1.0
    q = MQuadExpr._from_mvar_times_mvar(x[:1], x[1:2])
    coldata = list(range(6))
    return vs, (x, le, qe, e, q, coldata)


def keyed():
    gen = ((i, j) for i in range(2) for j in "ab")
    key = bk._genexpr_key(gen)
    next(gen)
    return key()


OPERATIONS = {
    "simpleexpr": lambda vs, x, le, qe, e, q, c: [bk._simpleexpr(a) for a in
                                                  (3.0, vs[0], le, qe, x[:1], e[:1], q)],
    "simpleexpr-refused": lambda vs, x, le, qe, e, q, c: bk._simpleexpr("text"),
    "cindex": lambda vs, x, le, qe, e, q, c: (bk._extract_varlike_cindex(vs[1]),
                                              bk._extract_varlike_cindex(x[2:3])),
    "cindex-refused": lambda vs, x, le, qe, e, q, c: bk._extract_constrlike_cindex(vs[0]),
    "predvar": lambda vs, x, le, qe, e, q, c: (bk._convert_mle_to_predvar_predval(e),
                                               bk._convert_mle_to_predvar_predval(e * 2.0)),
    "names": lambda vs, x, le, qe, e, q, c: (bk._indexname("x", (1, 2)),
                                             bk._nd_indexed_names("x", (1, 5)),
                                             bk._nd_indexed_names("x", (2, 3)),
                                             bk.simplify_tuple((vs[0],))),
    "names-refused": lambda vs, x, le, qe, e, q, c: bk._nd_indexed_names(7, (2, 2)),
    "genexpr-key": lambda vs, x, le, qe, e, q, c: keyed(),
    "listify": lambda vs, x, le, qe, e, q, c: bk._listify(2, ["a", "b"], v=[[1, 2], [3, 4]],
                                                          w=vs[0]).listify("v", None),
    "coldata": lambda vs, x, le, qe, e, q, c: (
        bk._map_coldata_to_vars(c, vs[3]), bk._map_coldata_to_vars(c, x, np.float64),
        bk._map_coldata_to_vars(c, {"a": vs[0], "b": vs[1]}), bk._map_coldata_to_vars(c, [x])),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_no_reference_leaks(setup, op):
    vs, args = setup
    assert_no_leaks(lambda: op(vs, *args), operands=(*vs, *args), times=500)
