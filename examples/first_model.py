"""A first model: variables, bounds, a constraint and attributes."""

import tarnexpy as tx

m = tx.Model("first")
x = m.addVar(lb=0.0, ub=10.0, name="x")
y = m.addVar(name="y")
m.update()
limit = m.addConstr(x + 2 * y <= 4, name="limit")
m.update()
print("variables:", m.getVars())
print("bounds of x:", x.LB, x.UB)
print("constraint:", limit, limit.Sense, limit.RHS)
print("counts:", m.NumVars, m.NumConstrs)
