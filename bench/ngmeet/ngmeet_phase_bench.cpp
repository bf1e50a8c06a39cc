// Times one ngmeet denoising run by phase.
//
//   ngmeet_phase_bench --cube FILE --shape ROWS COLS BANDS --precision single|double
//                      [--threads N] [--iterations N] [--out FILE]
//
// FILE holds the noisy cube as raw column-major float64 values (converted
// to single precision on request); the optional output gets the denoised
// cube in the same format. Parameters are those used at sigma = 0.1:
// patch 5, radius 30, step 4, subspace 6, groups of 150, wnnmConstant
// 8 sqrt(2) (5 sqrt(2) for 100 bands or fewer), noiseScale 0.56.
#include "lapack_threading.h"
#include "ngmeet_driver.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kap::ngmeet;

struct Options {
    std::string cube;
    std::string out;
    CubeShape shape;
    bool single = false;
    int threads = 0;
    int iterations = 5;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--cube") o.cube = next();
        else if (arg == "--out") o.out = next();
        else if (arg == "--shape") {
            o.shape.rows = std::stoi(next());
            o.shape.columns = std::stoi(next());
            o.shape.bands = std::stoi(next());
        } else if (arg == "--precision") o.single = next() == "single";
        else if (arg == "--threads") o.threads = std::stoi(next());
        else if (arg == "--iterations") o.iterations = std::stoi(next());
        else throw std::invalid_argument("unknown option " + arg);
    }
    if (o.cube.empty() || o.shape.bands <= 0) throw std::invalid_argument("--cube and --shape are required");
    return o;
}

std::vector<double> readCube(const Options& o)
{
    const std::size_t count = static_cast<std::size_t>(o.shape.rows) * static_cast<std::size_t>(o.shape.columns) *
                              static_cast<std::size_t>(o.shape.bands);
    std::vector<double> values(count);
    std::ifstream in(o.cube, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(double)));
    if (!in) throw std::runtime_error("cannot read " + std::to_string(count) + " doubles from " + o.cube);
    return values;
}

template <class T>
void run(const Options& o, const std::vector<double>& noisyDouble)
{
    const std::vector<T> noisy(noisyDouble.begin(), noisyDouble.end());
    std::vector<T> output = noisy;
    DenoiseParams<T> p;
    p.patchSize = 5;
    p.searchRadius = 30;
    p.gridStep = 4;
    p.iterationCount = o.iterations;
    p.subspaceDim = 6;
    p.groupSize = 150;
    p.sigma = static_cast<T>(0.1);
    p.wnnmConstant = static_cast<T>((o.shape.bands <= 100 ? 5.0 : 8.0) * std::sqrt(2.0));
    p.noiseScale = static_cast<T>(0.56);
    DriverTrace trace;
    const auto start = std::chrono::steady_clock::now();
    ngMeetDenoise(noisy.data(), p, o.shape, output.data(), &trace);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"precision\": \"%s\", \"threads\": %d, \"iterations\": %d, \"wall\": %.3f, "
                "\"spectral\": %.3f, \"extraction\": %.3f, \"matching\": %.3f, \"estimation\": %.3f, "
                "\"aggregation\": %.3f, \"concurrent_lapack\": %s}\n",
                o.single ? "single" : "double", o.threads, o.iterations, wall, trace.spectralSeconds,
                trace.extractionSeconds, trace.matchingSeconds, trace.estimationSeconds, trace.aggregationSeconds,
                kap::linalg::concurrentCallsAreSafe() ? "true" : "false");
    if (!o.out.empty()) {
        const std::vector<double> result(output.begin(), output.end());
        std::ofstream out(o.out, std::ios::binary);
        out.write(reinterpret_cast<const char*>(result.data()),
                  static_cast<std::streamsize>(result.size() * sizeof(double)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Options o = parse(argc, argv);
        if (o.threads <= 0) o.threads = tbb::info::default_concurrency();
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(o.threads));
        const std::vector<double> noisy = readCube(o);
        if (o.single) run<float>(o, noisy);
        else run<double>(o, noisy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ngmeet_phase_bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
