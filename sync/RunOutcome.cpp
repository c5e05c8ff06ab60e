/*
 * Turns the counters and state of a finished run into the words shown to people and callers, and
 * holds the rule for when refused writes make a run count as failed.
 */
#include "sync/RunOutcome.h"

#include "sync/Brake.h"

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
    // Reached only by a value outside the enumeration, since each named result returns above.
    return "?";
}

bool MostWritesFailed(const TRunCounts &counts) {
    const int32_t attempts = counts.Attempts();
    // Doubling avoids integer division and makes the limit strict: 5 failures in 10 attempts stay
    // below it (10 > 10 is false), 6 do not.
    return attempts > 0 && counts.Failures() * 2 > attempts;
}

std::string OutcomeLine(const std::string &what, const TRunOutcome &o, const std::string &logError) {
    const auto &c = o.counts;
    std::string line = what;
    // Stopped has to be tested first: such a run is not Completed either, and would otherwise read
    // as failed.
    if (o.state == TRunState::Stopped)
        line += " stopped: " + o.message;
    else if (!o.Completed())
        line += " failed: " + o.message;
    else
        line += std::string(o.CompletedWithErrors() ? " completed with errors" : " completed") + ": " +
                std::to_string(o.employees) + " employees, created " + std::to_string(c.created) +
                ", updated " + std::to_string(c.updated) + ", redated " + std::to_string(c.redated) +
                ", deleted " + std::to_string(c.deleted) + ", skipped " + std::to_string(c.skipped) +
                ", write refused " + std::to_string(c.writeRefused) + ", delete refused " +
                std::to_string(c.deleteRefused);
    // These counters appear only when above zero. A brake that was exceeded but released adds
    // nothing, because held is false then.
    if (o.Completed()) {
        if (c.expired > 0)
            line += ", expired " + std::to_string(c.expired);
        if (c.unchanged > 0)
            line += ", unchanged " + std::to_string(c.unchanged);
        if (c.disabled > 0)
            line += ", disabled " + std::to_string(c.disabled);
        if (c.enabled > 0)
            line += ", enabled " + std::to_string(c.enabled);
        if (c.orphans > 0)
            line += ", orphans " + std::to_string(c.orphans);
        if (o.brake && o.brake->held)
            line += "; " + BrakeText(*o.brake);
    }
    if (!logError.empty())
        line += "; the log could not be written: " + logError;
    return line;
}

} // namespace syncrun
