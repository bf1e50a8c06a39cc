/*
 * Validates the arguments in dependency order: the Gram matrix comes first because its row count
 * sets the length demanded of the second array. The struct is filled only once the checks on both
 * arrays have passed.
 */
#include "ncls_inputs.h"

#include "kap_inputs.h"
#include "kap_text.h"

#include <climits>
#include <cstdint>
#include <string>

namespace kap::unmixing {

NclsInputs readNclsInputs(const char* plugin, int inputCount, const zxArray* inputs[])
{
    requireInputCount(plugin, inputCount, inputs, 3, true);
    requireDoubleMatrix(plugin, 1, inputs[0]);
    const std::uint64_t rows = zxGetM(inputs[0]);
    if (zxGetN(inputs[0]) != rows)
        refuseInput(plugin, 1, "must be a square matrix, got " + shapeText(rows, zxGetN(inputs[0])));
    // Keeps the cast of rows to int below exact.
    if (rows > static_cast<std::uint64_t>(INT_MAX)) refuseInput(plugin, 1, "has more rows than a 32-bit int holds");
    if (zxGetClassID(inputs[1]) != zxDOUBLE_CLASS)
        refuseInput(plugin, 2,
                    std::string("must be a real double array, got class ") + className(zxGetClassID(inputs[1])));
    // Counts elements and ignores shape: for n = 3 a 1 x 3 or a 2 x 2 array passes.
    if (zxGetNumberOfElements(inputs[1]) < rows)
        refuseInput(plugin, 2,
                    "must hold at least " + std::to_string(rows) + " doubles, got " +
                        std::to_string(zxGetNumberOfElements(inputs[1])));
    NclsInputs in;
    in.tol = requireRealScalar(plugin, 3, inputs[2], false);
    in.n = static_cast<int>(rows);
    // Borrowed pointers, usable only while the input arrays live.
    in.gram = static_cast<const double*>(zxGetData(inputs[0]));
    in.projected = static_cast<const double*>(zxGetData(inputs[1]));
    return in;
}

} // namespace kap::unmixing
