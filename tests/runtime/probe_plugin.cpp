// A plug-in that exercises the host: input 1 selects what it does, so the
// tests can drive every way a call can end.
//   0 echo        duplicate every further input into its own output slot,
//                 whatever outputCount says
//   1 throw       create three arrays, store one, then throw std::runtime_error
//   2 throw-other throw something that is not a std::exception
//   3 describe    output 1 = [class, rank, dims..., first element] of input 2
//   4 empty       return without creating anything
//   5 alias       store input 2 itself as output 1
//   6 twice       store one new array in slots 0 and 1
//   7 threads     output 1 = the worker threads a parallel loop may use here
//   8 address     output 1 = the data address of every further input, so
//                 the tests see which buffer a plug-in reads
//  20 work        create output 1, then take input 2 steps of input 3
//                 milliseconds each, reporting every step and stopping
//                 when asked (built with KAP_PROBE_CHANNEL); output 1 holds
//                 the steps taken
//  21 interrupted throw "interrupted" unasked
#include "kap_plugin.h"
#ifdef KAP_PROBE_CHANNEL
#include "kap_progress.h"
#endif

#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

void work(const zxArray* stepsArray, const zxArray* millisecondsArray, zxArray* taken)
{
    const auto steps = static_cast<std::uint64_t>(zxGetScalar(stepsArray));
    const std::chrono::duration<double, std::milli> step(zxGetScalar(millisecondsArray));
    auto* count = static_cast<double*>(zxGetData(taken));
#ifdef KAP_PROBE_CHANNEL
    kap::CallProgress progress(steps);
#endif
    for (std::uint64_t k = 0; k < steps; ++k) {
#ifdef KAP_PROBE_CHANNEL
        progress.checkpoint();
#endif
        std::this_thread::sleep_for(step);
        *count += 1;
#ifdef KAP_PROBE_CHANNEL
        progress.advance(1);
#endif
    }
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    if (inputCount < 1) throw std::invalid_argument("probe: expects a mode");
    const int mode = static_cast<int>(zxGetScalar(inputs[0]));
    switch (mode) {
    case 0:
        for (int k = 1; k < inputCount; ++k) outputs[k - 1] = zxDuplicateArray(inputs[k]);
        return;
    case 1:
        outputs[0] = zxCreateDoubleMatrix(2, 2, zxREAL);
        zxCreateDoubleMatrix(3, 3, zxREAL);
        zxCreateDoubleMatrix(1, 1, zxREAL);
        throw std::runtime_error("probe: asked to fail");
    case 2: throw 42;
    case 3: {
        const zxArray* in = inputs[1];
        const auto rank = zxGetNumberOfDimensions(in);
        const uint64_t* dims = zxGetDimensions(in);
        std::vector<double> row = {static_cast<double>(zxGetClassID(in)), static_cast<double>(rank)};
        for (uint64_t k = 0; k < rank; ++k) row.push_back(static_cast<double>(dims[k]));
        // Three dimensions are always readable, whatever the rank.
        row.push_back(static_cast<double>(dims[0] * dims[1] * dims[2]));
        row.push_back(zxGetScalar(in));
        outputs[0] = zxCreateDoubleMatrix(1, row.size(), zxREAL);
        auto* data = static_cast<double*>(zxGetData(outputs[0]));
        for (std::size_t k = 0; k < row.size(); ++k) data[k] = row[k];
        return;
    }
    case 4: return;
    case 5: outputs[0] = const_cast<zxArray*>(inputs[1]); return;
    case 6:
        outputs[0] = zxCreateDoubleMatrix(1, 1, zxREAL);
        outputs[1] = outputs[0];
        return;
    case 7:
        outputs[0] = zxCreateDoubleMatrix(1, 1, zxREAL);
        *static_cast<double*>(zxGetData(outputs[0])) = tbb::this_task_arena::max_concurrency();
        return;
    case 8: {
        outputs[0] = zxCreateDoubleMatrix(1, static_cast<uint64_t>(inputCount - 1), zxREAL);
        auto* data = static_cast<double*>(zxGetData(outputs[0]));
        // User-space addresses stay below 2^53, so a double holds them exactly.
        for (int k = 1; k < inputCount; ++k)
            data[k - 1] = static_cast<double>(reinterpret_cast<std::uintptr_t>(zxGetData(inputs[k])));
        return;
    }
    case 20:
        outputs[0] = zxCreateDoubleMatrix(1, 1, zxREAL);
        work(inputs[1], inputs[2], outputs[0]);
        return;
    case 21: throw std::runtime_error("interrupted");
    default: throw std::invalid_argument("probe: unknown mode");
    }
}
