#include "sync/RunOutcome.h"

namespace syncrun {

const char *TRunOutcome::OutcomeName() const {
    if (!Completed())
        return "failed";
    return CompletedWithErrors() ? "completed_with_errors" : "completed";
}

const char *ResultName(TApplied::TResult result) {
    switch (result) {
    case TApplied::TResult::Ok:
        return "ok";
    case TApplied::TResult::Refused:
        return "refused";
    case TApplied::TResult::Failed:
        return "failed";
    }
    return "?";
}

bool MostWritesFailed(const TRunCounts &counts) {
    const int32_t attempts = counts.Attempts();
    return attempts > 0 && counts.Failures() * 2 > attempts;
}

} // namespace syncrun
