// Docstrings of the class MQuadExpr and its members.
#ifndef ARRAYEXPR_MQUADEXPR_DOCS_H
#define ARRAYEXPR_MQUADEXPR_DOCS_H

namespace arrayexpr::mquadexpr_docs {

// The class docstring is handed to ClassBody by mquadexpr_body; its leading newline and trailing
// indentation lay it out like an indented Python docstring.
inline constexpr const char *kClass =
    "\n"
    "    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

// This doc is attached to the shape property, which returns the linear part's shape after checking
// it against the held form.
inline constexpr const char *kShape = "The shape of the expression, as a tuple of ints";
// The ndim property reads this value straight from the linear part, which has the expression's
// shape in both forms.
inline constexpr const char *kNdim = "The number of dimensions of this expression";
// The size property also reads the linear part, so a compact expression reports 0 or 1 here.
inline constexpr const char *kSize = "The number of elements in this expression";

// This doc is attached to item() in the member table; the method's code is not part of the files
// in this folder.
inline constexpr const char *kItem =
    "\n"
    "        ROUTINE:\n"
    "          item()\n"
    "\n"
    "        PURPOSE:\n"
    "          For a size-1 MQuadExpr, returns a copy of its sole element as a\n"
    "          QuadExpr object.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          mqe = 2 * model.addMVar((2, 2))**2 + 1\n"
    "          mqe_sub = mqe[0, 1]  # A 0-D MQuadExpr encapsulating one QuadExpr object\n"
    "          mqe_le = mqe[0, 1].item()  # A copy of the resident QuadExpr object\n"
    "\n"
    "        NOTES:\n"
    "          This method only works for MQuadExpr of size 1.  Calling this\n"
    "          method on an MQuadExpr of a different size will raise a ValueError.\n"
    "        ";

// This doc belongs to the class method zeros, which returns the compact form with no parts when
// the class and shape allow it and the full form of empty QuadExpr cells otherwise.
inline constexpr const char *kZeros =
    "\n"
    "        ROUTINE:\n"
    "          zeros(shape)\n"
    "\n"
    "        PURPOSE:\n"
    "          Construct an all-zero MQuadExpr object of given shape.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          shape: (int, or tuple of ints):  The requested shape.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MQuadExpr object, filled with zeros.\n"
    "\n"
    "        EXAMPLE:\n"
    "          mqe = tx.MQuadExpr.zeros(3)\n"
    "          x = model.addMVar(3)\n"
    "          mqe += 2 * x * x\n"
    "        ";

// This doc belongs to copy, which copies either the merged part or every cell, and in both cases
// the linear part, before building the new object.
inline constexpr const char *kCopy =
    "\n"
    "        ROUTINE:\n"
    "          copy()\n"
    "\n"
    "        PURPOSE:\n"
    "          Create a copy of this expression.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          orig = 2 * model.addMVar(3)**2 + 1.0\n"
    "          copy = orig.copy()\n"
    "          copy += 2.0  # Leaves 'orig' untouched\n"
    "        ";

// This doc is attached to sum with the signature "self, axis=None" in the member table.
inline constexpr const char *kSum =
    "\n"
    "        ROUTINE:\n"
    "          sum(axis=None)\n"
    "\n"
    "        PURPOSE:\n"
    "          Sum the elements of this matrix quadratic expression.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          axis (int, optional):\n"
    "                Sum along the specified axis.  If set to None, summation takes\n"
    "                place along all axes of this MQuadExpr.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MQuadExpr representing the sum.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = 2 * model.addMVar((2, 2))**2 - 1\n"
    "          sum_row = expr.sum(axis=0)  # Sum along the rows\n"
    "          sum_col = expr.sum(axis=1)  # Sum along the columns\n"
    "          sum_all = expr.sum()  # Sum all elements; result is 0-D\n"
    "        ";

// This doc is attached to getValue, which the member table binds to get_value.
inline constexpr const char *kGetValue =
    "\n"
    "        ROUTINE:\n"
    "          getValue()\n"
    "\n"
    "        PURPOSE:\n"
    "          Compute the value of this expression, using the current solution.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          The computed matrix expression value, as a NumPy ndarray.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = x @ Q @ x + p @ x\n"
    "          print(expr.getValue())\n"
    "        ";

// This doc is attached to clear; the static _clear_quad_array listed next to it in the member
// table empties the quadratic cells of a given array.
inline constexpr const char *kClear =
    "\n"
    "        ROUTINE:\n"
    "          clear()\n"
    "\n"
    "        PURPOSE:\n"
    "          Reset this expression to all-zero.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = 2 * model.addMVar(3)**2 + 1\n"
    "          expr.clear()  # All three entries are reset to constant 0.0\n"
    "        ";

}  // namespace arrayexpr::mquadexpr_docs

#endif  // ARRAYEXPR_MQUADEXPR_DOCS_H
