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

# A block of constraints over the array, one per element, read back as arrays.
caps = m.addConstr(z <= [[4.0, 5.0, 6.0], [7.0, 8.0, 9.0]], name="cap")
m.update()
print(caps)
print("right-hand sides:\n", caps.RHS)
print("counts:", m.VarCount, m.NumConstrs)
