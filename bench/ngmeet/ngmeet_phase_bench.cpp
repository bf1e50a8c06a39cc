// Times one ngmeet denoising run by phase.
//
//   ngmeet_phase_bench --cube FILE --shape ROWS COLS BANDS --precision single|double
//                      [--threads N] [--out FILE] [--spectral blocks|one-call]
//                      [--patch N] [--radius N] [--step N] [--iterations N]
//                      [--subspace N] [--group N] [--sigma X] [--wnnm X] [--noise-scale X]
//
// FILE holds the noisy cube as raw column-major float64 values (converted
// to single precision on request); the optional output gets the denoised
// cube in the same format. The parameters default to the set used at
// sigma = 0.1: patch 5, radius 30, step 4, 5 iterations, subspace 6, groups
// of 150, sigma 0.1, wnnmConstant 8 sqrt(2) (5 sqrt(2) for 100 bands or
// fewer), noiseScale 0.56. The report is one JSON line with the wall time,
// the time of every phase and the peak resident memory of the process.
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
    SpectralMethod spectral = SpectralMethod::blocks;
    DenoiseParams<double> params{5, 30, 4, 5, 6, 150, 0.1, 0.0, 0.56};
    bool wnnmGiven = false;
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
        if (arg == "--cube")
            o.cube = next();
        else if (arg == "--out")
            o.out = next();
        else if (arg == "--shape") {
            o.shape.rows = std::stoi(next());
            o.shape.columns = std::stoi(next());
            o.shape.bands = std::stoi(next());
        } else if (arg == "--precision")
            o.single = next() == "single";
        else if (arg == "--threads")
            o.threads = std::stoi(next());
        else if (arg == "--spectral")
            o.spectral = next() == "one-call" ? SpectralMethod::oneCall : SpectralMethod::blocks;
        else if (arg == "--patch")
            o.params.patchSize = std::stoi(next());
        else if (arg == "--radius")
            o.params.searchRadius = std::stoi(next());
        else if (arg == "--step")
            o.params.gridStep = std::stoi(next());
        else if (arg == "--iterations")
            o.params.iterationCount = std::stoi(next());
        else if (arg == "--subspace")
            o.params.subspaceDim = std::stoi(next());
        else if (arg == "--group")
            o.params.groupSize = std::stoi(next());
        else if (arg == "--sigma")
            o.params.sigma = std::stod(next());
        else if (arg == "--wnnm") {
            o.params.wnnmConstant = std::stod(next());
            o.wnnmGiven = true;
        } else if (arg == "--noise-scale")
            o.params.noiseScale = std::stod(next());
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    if (o.cube.empty() || o.shape.bands <= 0) throw std::invalid_argument("--cube and --shape are required");
    if (!o.wnnmGiven) o.params.wnnmConstant = (o.shape.bands <= 100 ? 5.0 : 8.0) * std::sqrt(2.0);
    return o;
}

// The process's own peak resident memory in MiB (VmHWM). getrusage's peak
// would also count the parent's memory at the fork that started us.
double peakResidentMib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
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
    const DenoiseParams<double>& d = o.params;
    const DenoiseParams<T> p{d.patchSize,
                             d.searchRadius,
                             d.gridStep,
                             d.iterationCount,
                             d.subspaceDim,
                             d.groupSize,
                             static_cast<T>(d.sigma),
                             static_cast<T>(d.wnnmConstant),
                             static_cast<T>(d.noiseScale)};
    DriverTrace trace;
    const auto start = std::chrono::steady_clock::now();
    ngMeetDenoise(noisy.data(), p, o.shape, output.data(), &trace, SpectralOptions{o.spectral, 0});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"precision\": \"%s\", \"threads\": %d, \"iterations\": %d, \"wall\": %.3f, "
                "\"spectral\": %.3f, \"extraction\": %.3f, \"matching\": %.3f, \"estimation\": %.3f, "
                "\"aggregation\": %.3f, \"peak_rss_mib\": %.1f, \"spectral_blocks\": %s, "
                "\"concurrent_lapack\": %s}\n",
                o.single ? "single" : "double", o.threads, p.iterationCount, wall, trace.spectralSeconds,
                trace.extractionSeconds, trace.matchingSeconds, trace.estimationSeconds, trace.aggregationSeconds,
                peakResidentMib(), trace.spectralInBlocks ? "true" : "false",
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
        if (o.single)
            run<float>(o, noisy);
        else
            run<double>(o, noisy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ngmeet_phase_bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
