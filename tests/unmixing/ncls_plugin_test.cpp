// ncls_unmix through the host: its output and its refusals of bad input.
#include "host_arrays.h"
#include "kaphost.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

std::vector<kaphost::ArrayPtr> callNcls(const std::vector<const zxArray*>& inputs)
{
    kaphost::Plugin plugin("ncls_unmix");
    return plugin.call(inputs, 1);
}

TEST(NclsPlugin, OutputHasTheClassAndShapeOfB)
{
    auto A = kaphost::makeArray<double>({1, 1}, {4});
    auto b = kaphost::makeArray<double>({1, 3}, {2, 7, -1});
    auto tol = kaphost::makeScalar(0.1);
    auto outs = callNcls({A.get(), b.get(), tol.get()});
    EXPECT_EQ(kaphost::dimensions(outs[0].get()), (std::vector<std::uint64_t>{1, 3}));
    // Elements after the first n keep the values of b.
    EXPECT_EQ(kaphost::values<double>(outs[0].get()), (std::vector<double>{0.5, 7, -1}));
}

TEST(NclsPlugin, EmptyProblemReturnsAnUnchangedCopy)
{
    auto A = kaphost::createArray(zxDOUBLE_CLASS, {0, 0});
    auto b = kaphost::makeArray<double>({2, 1}, {3, -4});
    auto tol = kaphost::makeScalar(0.1);
    auto outs = callNcls({A.get(), b.get(), tol.get()});
    EXPECT_EQ(kaphost::values<double>(outs[0].get()), (std::vector<double>{3, -4}));
}

TEST(NclsPlugin, BadInputIsRefusedNamingTheInputAndRule)
{
    auto A2 = kaphost::makeArray<double>({2, 2}, {1, 0, 0, 1});
    auto A23 = kaphost::createArray(zxDOUBLE_CLASS, {2, 3});
    auto A3d = kaphost::createArray(zxDOUBLE_CLASS, {2, 2, 2});
    auto Asingle = kaphost::createArray(zxSINGLE_CLASS, {2, 2});
    auto b1 = kaphost::makeArray<double>({1, 1}, {1});
    auto b2 = kaphost::makeArray<double>({2, 1}, {1, 1});
    auto bint = kaphost::makeArray<std::int32_t>({2, 1}, {1, 1});
    auto tol = kaphost::makeScalar(1e-9);
    auto tolVector = kaphost::makeArray<double>({2, 1}, {1, 1});
    struct Case {
        std::vector<const zxArray*> inputs;
        std::string message;
    };
    const Case cases[] = {
        {{A2.get(), b2.get()}, "ncls_unmix: expects 3 inputs, got 2"},
        {{A2.get(), b2.get(), tol.get(), tol.get()}, "ncls_unmix: expects 3 inputs, got 4"},
        {{Asingle.get(), b2.get(), tol.get()}, "ncls_unmix: input 1 must be a real double matrix, got class single"},
        {{A3d.get(), b2.get(), tol.get()},
         "ncls_unmix: input 1 must be a real double matrix, got an array of 3 dimensions"},
        {{A23.get(), b2.get(), tol.get()}, "ncls_unmix: input 1 must be a square matrix, got 2 x 3"},
        {{A2.get(), b1.get(), tol.get()}, "ncls_unmix: input 2 must hold at least 2 doubles, got 1"},
        {{A2.get(), bint.get(), tol.get()}, "ncls_unmix: input 2 must be a real double array, got class int32"},
        {{A2.get(), b2.get(), tolVector.get()}, "ncls_unmix: input 3 must be a real numeric scalar, got 2 elements"},
    };
    const long before = kaphost::liveArrayCount();
    for (const Case& c : cases) {
        try {
            callNcls(c.inputs);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const kaphost::PluginError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(kaphost::liveArrayCount(), before) << "a refused call creates no output";
}

} // namespace
