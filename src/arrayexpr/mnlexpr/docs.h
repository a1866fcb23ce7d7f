// Docstrings of the class MNLExpr and its members.
#ifndef ARRAYEXPR_MNLEXPR_DOCS_H
#define ARRAYEXPR_MNLEXPR_DOCS_H

namespace arrayexpr::mnlexpr_docs {

// Class docstring for MNLExpr, handed to the class body by mnlexpr_body. The leading newline and
// the trailing run of spaces give it the layout of a Python triple-quoted docstring, so an
// indenting cleanup such as inspect.cleandoc treats it like one written in Python.
inline constexpr const char *kClass =
    "\n"
    "    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    You create such objects through operations with MVar objects (add,\n"
    "    multiply, matrix multiply, divide, power, etc) or by applying nonlinear\n"
    "    functions from the curvemath module.\n"
    "\n"
    "    Many concepts, properties and methods of the MNLExpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy\n"
    "    documentation.\n"
    "    ";

// Docstring of the member sum, the only entry in the member table that carries one. The signature
// it shows, sum(axis=None), has to stay in step with the table's text "self, axis=None", since the
// two are written separately.
inline constexpr const char *kSum =
    "\n"
    "        ROUTINE:\n"
    "          sum(axis=None)\n"
    "\n"
    "        PURPOSE:\n"
    "          Sum the elements of the MNLExpr.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          axis (int, optional):\n"
    "                Sum along the specified axis.  If set to None, summation takes\n"
    "                place along all axes of this MNLExpr.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MNLExpr representing the sum.\n"
    "\n"
    "        EXAMPLE:\n"
    "          x = model.addMVar((2, 2))\n"
    "          y = model.addMVar((2, 2))\n"
    "          expr = x / y\n"
    "          sum_row = expr.sum(axis=0)  # Sum along the rows of `x / y`\n"
    "          sum_col = expr.sum(axis=1)  # Sum along the columns of `x / y`\n"
    "          sum_all = expr.sum()        # Sum all terms in this MNLExpr\n"
    "        ";

}  // namespace arrayexpr::mnlexpr_docs

#endif  // ARRAYEXPR_MNLEXPR_DOCS_H
