// Stop checks paced by the work done rather than by the items finished.
//
// A pixel of an unmixing call costs microseconds with a few endmembers and
// seconds with hundreds, so a check per pixel (or per chunk of pixels) is
// either wasted or far too rare. A kernel tells its meter how many
// multiply-adds each step costs; the meter asks for a stop once some
// milliseconds' worth have gone by since its last question.
//
//   kap::StopMeter meter(&progress);   // one per thread (copied with a solver)
//   ... meter.spend(bands * k * k);    // throws kap::Interrupted on a stop
#pragma once

#include "kap_progress.h"

#include <cstdint>

namespace kap {

class StopMeter {
public:
    // About 2 * 10^7 multiply-adds: some milliseconds of one core on the
    // small, cache-resident systems of a pixel solve, so a stop is seen
    // well within a second while the checks cost nothing measurable.
    static constexpr std::uint64_t kWorkBetweenChecks = std::uint64_t{1} << 24;

    // A meter without a call never checks (kernels run outside a plug-in).
    explicit StopMeter(const CallProgress* progress = nullptr) : progress_(progress) {}

    // `work` more multiply-adds are about to be done (or were just done).
    void spend(std::uint64_t work)
    {
        if (progress_ == nullptr) return;
        work_ += work;
        if (work_ < kWorkBetweenChecks) return;
        work_ = 0;
        progress_->checkpoint();
    }

private:
    const CallProgress* progress_;
    std::uint64_t work_ = 0;
};

} // namespace kap
