// Connectivity clean-up: from assignment labels to the final label map.
//
// One scan in memory order. Every unvisited pixel starts a region that a
// breadth-first fill grows over 4-neighbours with the same assignment label.
// A region of minSize = N / (4 K') pixels or fewer (a quarter of the mean
// superpixel or less) is folded into the label of the first already labelled
// 4-neighbour of its first pixel; that neighbour was visited earlier in the
// scan, so its label is final. Regions that stay keep consecutive labels
// 1, 2, ... in the order their first pixels are met. No-data pixels belong
// to no region and keep label 0; the minimum size counts pixels with data.
#include "superpixel_engine.h"

#include <algorithm>

namespace kap::superpixels {

namespace {

struct Pixel {
    std::uint64_t r;
    std::uint64_t c;
};

// The index of the pixel at offset (dr, dc) from `at`, or false when that
// pixel lies outside the rows x cols image.
bool neighborPixelIndex(Pixel at, std::int64_t dr, std::int64_t dc, Pixel size, std::uint64_t& index)
{
    if ((dr < 0 && at.r == 0) || (dc < 0 && at.c == 0)) return false;
    const std::uint64_t nr = at.r + static_cast<std::uint64_t>(dr);
    const std::uint64_t nc = at.c + static_cast<std::uint64_t>(dc);
    if (nr >= size.r || nc >= size.c) return false;
    index = nc * size.r + nr;
    return true;
}

} // namespace

template <class T>
void SuperpixelEngine<T>::enforceConnectivity()
{
    std::fill(labelMapOut, labelMapOut + numPixels, 0.0);
    const std::uint64_t numCenters = centers.size();
    // Without centres nothing is folded (the engine always has one).
    const std::uint64_t minSize = numCenters == 0 ? 0 : numValidPixels / (4 * numCenters);
    double nextLabel = 1.0;
    double adoptLabel = 1.0;
    std::vector<std::uint64_t> region;
    const Pixel size{rows, cols};

    std::uint64_t p = 0;
    for (std::uint64_t c = 0; c < cols; ++c) {
        for (std::uint64_t r = 0; r < rows; ++r, ++p) {
            if (labelMapOut[p] != 0.0 || !holdsData(p)) continue;
            labelMapOut[p] = nextLabel;
            for (std::size_t n = 0; n < rowOffsets4.size(); ++n) {
                std::uint64_t q = 0;
                if (neighborPixelIndex(Pixel{r, c}, rowOffsets4[n], colOffsets4[n], size, q) && labelMapOut[q] > 0.0) {
                    adoptLabel = labelMapOut[q];
                    break;
                }
            }

            const double assigned = labels[p];
            region.clear();
            region.push_back(p);
            for (std::size_t i = 0; i < region.size(); ++i) {
                const std::uint64_t e = region[i];
                const Pixel at{e % rows, e / rows};
                for (std::size_t n = 0; n < rowOffsets4.size(); ++n) {
                    std::uint64_t q = 0;
                    if (neighborPixelIndex(at, rowOffsets4[n], colOffsets4[n], size, q) && labelMapOut[q] == 0.0 &&
                        labels[q] == assigned && holdsData(q)) {
                        labelMapOut[q] = nextLabel;
                        region.push_back(q);
                    }
                }
            }

            if (region.size() <= minSize) {
                for (const std::uint64_t e : region) labelMapOut[e] = adoptLabel;
            } else {
                nextLabel += 1.0;
            }
        }
    }
    // The number of distinct labels in the map. When every region was folded
    // the whole map carries label 1, which is one label, not none.
    const double kept = nextLabel - 1.0;
    *segmentCountOut = kept > 0.0 ? kept : (numValidPixels > 0 ? 1.0 : 0.0);
}

template void SuperpixelEngine<float>::enforceConnectivity();
template void SuperpixelEngine<double>::enforceConnectivity();

} // namespace kap::superpixels
