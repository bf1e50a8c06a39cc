// The host's end of the progress and stop channel: which control belongs to
// the call running on a thread.
#pragma once

#include "kaphost.h"

namespace kaphost::detail {

// While alive, kapCallCurrent on this thread answers `control` (null for a
// call nobody listens to).
class CallScope {
public:
    explicit CallScope(CallControl* control);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallControl* previous_;
};

} // namespace kaphost::detail
