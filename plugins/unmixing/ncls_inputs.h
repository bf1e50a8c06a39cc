// The inputs of ncls_unmix, checked in one place: exactly three, an n x n
// real double Gram matrix (input 1), a real double array of at least n
// elements (input 2) and a real scalar tolerance (input 3). Every refusal is
// a std::invalid_argument naming the plug-in, the input and the rule.
#pragma once

#include "kap_host.h"

namespace kap::unmixing {

struct NclsInputs {
    int n = 0;                         // rows and columns of the Gram matrix
    const double* gram = nullptr;      // n x n, M^T M
    const double* projected = nullptr; // at least n values, M^T r
    double tol = 0;
};

NclsInputs readNclsInputs(const char* plugin, int inputCount, const zxArray* inputs[]);

} // namespace kap::unmixing
