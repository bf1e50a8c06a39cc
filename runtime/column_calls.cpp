// Plugin::callEachColumn: one plug-in call per column, spread over the TBB
// worker threads, the results gathered column by column.
#include "host_array.h"
#include "kaphost.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kaphost {

namespace {

// A call is a few microseconds for the small problems this serves; chunks
// of 16 keep the scheduling cost well below that and still balance load.
constexpr std::size_t kColumnGrain = 16;

// What one chunk of calls hands to the plug-in. The views borrow the memory of the whole inputs
// and own only their descriptors, so the inputs must outlive them. Each chunk needs an instance of
// its own, because moving to another column rewrites the views.
struct SplitInputs {
    // Unsplit inputs keep the caller's pointer; split ones point at the entry in `views`, so
    // moving a view needs no change here.
    std::vector<const zxArray*> handles;
    std::vector<ArrayPtr> views; // one per split input, moved along the columns
    std::vector<std::size_t> positions;
    std::vector<std::size_t> columnBytes;
};

// The inputs of one call, with the split ones as views of column 0.
SplitInputs splitInputs(const std::vector<const zxArray*>& inputs, const std::vector<bool>& perColumn)
{
    SplitInputs split;
    split.handles = inputs;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (!perColumn[k]) continue;
        const zxArray* whole = inputs[k];
        // An M x 1 array over the caller's data, without a copy.
        split.views.push_back(wrapArray(zxGetClassID(whole), {zxGetM(whole), 1}, zxGetData(whole)));
        split.positions.push_back(k);
        split.columnBytes.push_back(static_cast<std::size_t>(zxGetM(whole)) * elementSize(zxGetClassID(whole)));
        split.handles[k] = split.views.back().get();
    }
    return split;
}

// Points every split view at `column`, counted from 0. The offset is taken from the start of the
// whole input, not from the view's last place, so columns may be visited in any order: with 3 rows
// of doubles a column has 24 bytes, and column 4 starts at byte 96.
void moveToColumn(SplitInputs& split, const std::vector<const zxArray*>& inputs, std::uint64_t column)
{
    for (std::size_t v = 0; v < split.views.size(); ++v)
        split.views[v]->data = static_cast<char*>(zxGetData(inputs[split.positions[v]])) +
                               static_cast<std::size_t>(column) * split.columnBytes[v];
}

// The lowest failing column seen and its message. Columns above a known
// failure are skipped, those below still run, so the one reported does not
// depend on the order the threads took the columns in.
class FirstFailure {
public:
    // `none` must lie above every real column: the column count serves, so that before() holds for
    // all of them until a failure is recorded.
    explicit FirstFailure(std::uint64_t none) : column_(none) {}
    bool before(std::uint64_t column) const { return column < column_.load(); }
    void record(std::uint64_t column, const std::string& message)
    {
        // The lock keeps column and message a pair. If column 40 fails and then 25, 25 replaces
        // it; in the other order 40 is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        if (column < column_.load()) {
            column_.store(column);
            message_ = message;
        }
    }
    std::uint64_t column() const { return column_.load(); }
    // Read without the lock, so only to be called once the loop has ended and no thread can still
    // record.
    const std::string& message() const { return message_; }

private:
    std::atomic<std::uint64_t> column_;
    std::mutex mutex_;
    std::string message_;
};

} // namespace

// Checks the split, runs column 0 alone to learn the shape of the results, then runs the others in
// parallel, each copying its outputs to its own column of the results.
std::vector<ArrayPtr> Plugin::callEachColumn(const std::vector<const zxArray*>& inputs,
                                             const std::vector<bool>& perColumn, int nout, CallControl* control) const
{
    if (perColumn.size() != inputs.size())
        throw std::invalid_argument("kaphost: one split flag per input is needed, got " +
                                    std::to_string(perColumn.size()) + " for " + std::to_string(inputs.size()) +
                                    " inputs");
    if (nout < 1 || nout > kOutputSlots)
        throw std::invalid_argument("kaphost: nout must be from 1 to " + std::to_string(kOutputSlots) +
                                    " for calls per column, got " + std::to_string(nout));
    std::uint64_t columns = 0;
    // Tells "no split input yet" from "split inputs with 0 columns", which `columns` alone cannot.
    bool first = true;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (!perColumn[k]) continue;
        if (elementSize(zxGetClassID(inputs[k])) == 0)
            throw std::invalid_argument("kaphost: input " + std::to_string(k + 1) + " has no element type to split");
        // zxGetN multiplies all dimensions after the first, so a 4 x 5 x 6 input counts as 30
        // columns of 4.
        const std::uint64_t n = zxGetN(inputs[k]);
        if (!first && n != columns)
            throw std::invalid_argument("kaphost: the inputs split by column must have as many columns each, input " +
                                        std::to_string(k + 1) + " has " + std::to_string(n) + ", an earlier one " +
                                        std::to_string(columns));
        columns = n;
        first = false;
    }
    if (first) throw std::invalid_argument("kaphost: no input is split by column");

    std::vector<ArrayPtr> results;
    if (columns == 0) {
        // Without a column no call is made, so the outputs' real class and size stay unknown and
        // empty double arrays stand in.
        for (int k = 0; k < nout; ++k) results.push_back(createArray(zxDOUBLE_CLASS, {0, 0}));
        return results;
    }
    const auto failed = [&](std::uint64_t column, const std::string& message) {
        return PluginError("kaphost: column " + std::to_string(column + 1) + " of " + std::to_string(columns) + ": " +
                           message);
    };

    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> stopped{false};
    // Counted a chunk at a time: one shared update per chunk, not per column.
    const auto finished = [&](std::uint64_t count) {
        // fetch_add returns the count before this chunk. Threads may report their totals out of
        // order; report() keeps the largest.
        const std::uint64_t total = done.fetch_add(count) + count;
        if (control != nullptr) control->report(total, columns);
    };
    const auto stopAsked = [&] {
        if (control == nullptr || !control->stopRequested()) return false;
        // Remembered because the loop only ends early on a stop; the throw after it depends on
        // this flag. A request arriving after the last check goes unnoticed, and the finished
        // results are returned.
        stopped.store(true);
        return true;
    };

    // Call 0 fixes the class and the size of every output.
    std::vector<zxClassID> classes;
    // Bytes per column of each output: the size later calls must match and the stride into the
    // result.
    std::vector<std::size_t> bytes;
    {
        SplitInputs split = splitInputs(inputs, perColumn);
        std::vector<ArrayPtr> outputs;
        try {
            outputs = call(split.handles, nout);
        } catch (const PluginError& e) {
            throw failed(0, e.what());
        }
        for (const ArrayPtr& output : outputs) {
            const zxClassID id = zxGetClassID(output.get());
            const std::uint64_t count = zxGetNumberOfElements(output.get());
            classes.push_back(id);
            bytes.push_back(static_cast<std::size_t>(count) * elementSize(id));
            // Each output is flattened to one column of the result: a 2 x 3 output over 10 columns
            // gives 6 x 10.
            results.push_back(createArray(id, {count, columns}));
            if (bytes.back() > 0) std::memcpy(zxGetData(results.back().get()), zxGetData(output.get()), bytes.back());
        }
        finished(1);
    }

    FirstFailure failure(columns);
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(1, columns, kColumnGrain),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
            SplitInputs split = splitInputs(inputs, perColumn);
            std::uint64_t completed = 0;
            // A failure at j also ends this chunk, since no later column lies before it.
            for (std::uint64_t j = range.begin(); j != range.end() && failure.before(j) && !stopAsked(); ++j) {
                moveToColumn(split, inputs, j);
                try {
                    std::vector<ArrayPtr> outputs = call(split.handles, nout);
                    for (int k = 0; k < nout; ++k) {
                        const zxArray* output = outputs[static_cast<std::size_t>(k)].get();
                        const zxClassID id = zxGetClassID(output);
                        const std::size_t size =
                            static_cast<std::size_t>(zxGetNumberOfElements(output)) * elementSize(id);
                        // Checked before the copy, as a larger output would spill into the next
                        // column. The throw is caught below and recorded as this column's failure.
                        if (id != classes[static_cast<std::size_t>(k)] || size != bytes[static_cast<std::size_t>(k)])
                            throw PluginError("output " + std::to_string(k + 1) +
                                              " differs in class or size from that of column 1");
                        // Columns do not overlap in the result, so threads write without a lock.
                        if (size > 0)
                            std::memcpy(static_cast<char*>(zxGetData(results[static_cast<std::size_t>(k)].get())) +
                                            static_cast<std::size_t>(j) * size,
                                        zxGetData(output), size);
                    }
                    ++completed;
                } catch (const std::exception& e) {
                    // Kept inside the loop body: an exception leaving it would make TBB cancel the
                    // remaining chunks, perhaps with a lower failing column among them.
                    failure.record(j, e.what());
                }
            }
            finished(completed);
        },
        tbb::auto_partitioner());
    // Tested before failures, since a stop may have skipped columns below the recorded one, which
    // then need not be the lowest.
    if (stopped.load()) throw Interrupted(name_ + ": interrupted");
    if (failure.column() < columns) throw failed(failure.column(), failure.message());
    return results;
}

} // namespace kaphost
