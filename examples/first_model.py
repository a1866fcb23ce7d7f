"""A first model: variables, bounds, a block of constraints A @ x <= b over
an array of variables, and results read back as arrays."""

import numpy as np
import scipy.sparse as sp

import tarnexpy as tx

m = tx.Model("first")

# An array of variables with bounds for all of them at once.
x = m.addMVar(4, lb=0.0, ub=10.0, name="x")
m.update()
print(x)

# A sparse coefficient matrix and a right-hand side: one constraint per row.
A = sp.csr_matrix(np.array([[1.0, 2.0, 0.0, 0.0],
                            [0.0, 1.0, 3.0, 0.0],
                            [0.0, 0.0, 1.0, 4.0]]))
b = np.array([4.0, 5.0, 6.0])
rows = m.addConstr(A @ x <= b, name="row")
m.update()
print(rows)
print("right-hand sides:", rows.RHS)
print("names:", rows.Caption)

# The stand-in engine does not solve; a solution is written through the
# model's test support, then read back as arrays of the handles' shapes.
m._setsolution("X", [1.0, 1.5, 0.5, 1.25])
m._setsolution("Pi", [0.0, -0.5, -1.0])
print("x:", x.X)
print("A @ x:", (A @ x).getValue())
print("duals:", rows.Pi)
print("counts:", m.VarCount, m.NumConstrs)
