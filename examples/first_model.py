"""A first model: variables, bounds and attributes."""

import tarnexpy as tx

m = tx.Model("first")
x = m.addVar(lb=0.0, ub=10.0, name="x")
y = m.addVar(name="y")
m.update()
print("variables:", m.getVars())
