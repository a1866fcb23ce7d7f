"""A first model: variables, bounds, a constraint and attributes."""

import tarnexpy as tx

m = tx.Model("first")
x = m.addVar(lb=0.0, ub=10.0, name="x")
y = m.addVar(name="y")
m.update()
print("variables:", m.variables())

limit = m.addConstr(x + 2 * y <= 4, name="limit")
m.update()
print("bounds of x:", x.LB, x.UB)
print("constraint:", limit, limit.Relation, limit.RHS)

# An array of variables: bounds for all of them at once, or row by row.
z = m.addMVar((2, 3), name="z")
m.update()
z.UB = 10
z[0].LB = [1.0, 2.0, 3.0]
m.update()
print(z)
print("lower bounds:\n", z.LB)
print("upper bounds:\n", z.UB)
print("counts:", m.VarCount, m.NumConstrs)
