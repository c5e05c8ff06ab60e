/*
 * Decides after a refresh cycle whether an alert is due, and converts the alert state to and from
 * JSON. CycleKindOf reduces a run's outcome to a kind, and NextAlert combines that kind with the
 * previous state into the next state and the alert to send. Nothing here sends or stores anything:
 * the caller delivers the alert, records a failed delivery in `undelivered` and keeps the state
 * for the next cycle.
 */
#include "sync/AlertState.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "sync/Brake.h"

#include <algorithm>

namespace syncrun {

// The order matters: a stopped run is singled out before the completion test, so that it does not
// count as a failure.
TCycleKind CycleKindOf(const TRunOutcome &outcome) {
    if (outcome.state == TRunState::Stopped)
        return TCycleKind::Stopped;
    if (!outcome.Completed())
        return TCycleKind::Failed;
    return outcome.brake && outcome.brake->held ? TCycleKind::Held : TCycleKind::Good;
}

const char *AlertKindName(TAlertKind kind) {
    switch (kind) {
    case TAlertKind::Failed:
        return "failed";
    case TAlertKind::Held:
        return "held";
    case TAlertKind::Recovered:
        return "recovered";
    case TAlertKind::None:
        break;
    }
    return "";
}

TAlertKind AlertKindOfName(const std::string &name) {
    for (TAlertKind k : {TAlertKind::Failed, TAlertKind::Held, TAlertKind::Recovered})
        if (name == AlertKindName(k))
            return k;
    return TAlertKind::None;
}

TAlertStep NextAlert(const TAlertState &last, TCycleKind kind, dt::TDateTime ended, int32_t afterFailures) {
    TAlertStep step;
    step.next = last;
    TAlertState &next = step.next;
    switch (kind) {
    case TCycleKind::Stopped:
        break; // neither a failure nor a recovery
    case TCycleKind::Failed:
        // The start is taken from the first failure of a row, not from the one that raises the
        // alert. With `afterFailures` 3, failures at 10:00, 11:00 and 12:00 alert at 12:00 with
        // `since` 10:00.
        if (next.failures == 0 && next.open != TAlertKind::Failed)
            next.since = ended;
        ++next.failures;
        if (next.open != TAlertKind::Failed && next.failures >= std::max(afterFailures, 1)) {
            next.open = TAlertKind::Failed;
            step.alert = TAlertKind::Failed;
        }
        break;
    case TCycleKind::Held:
        next.failures = 0;
        // Further held cycles leave the state as it is, so a lasting hold is announced once. A
        // hold after an open failure is a new problem with its own start.
        if (next.open != TAlertKind::Held) {
            next.open = TAlertKind::Held;
            next.since = ended;
            step.alert = TAlertKind::Held;
        }
        break;
    case TCycleKind::Good:
        next.failures = 0;
        // Failures that never reached the threshold opened no problem, so a good cycle after them
        // announces no recovery.
        if (next.open != TAlertKind::None) {
            next.open = TAlertKind::None;
            step.alert = TAlertKind::Recovered;
        }
        next.since.reset(); // the recovery's message takes the problem's start from `last`
        break;
    }
    if (step.alert != TAlertKind::None) {
        // A new alert replaces an undelivered one, which by now describes an outdated state.
        next.undelivered = TAlertKind::None;
    } else if (last.undelivered != TAlertKind::None && kind != TCycleKind::Stopped) {
        // Nothing changed since an alert no way delivered: it is tried again.
        step.alert = last.undelivered;
        step.retry = true;
    }
    return step;
}

std::string AlertStateJson(const TAlertState &s) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "open");
    json::WriteString(w, s.open == TAlertKind::None ? "none" : AlertKindName(s.open));
    json::WriteKey(w, "failures");
    w.Int(s.failures);
    json::WriteKey(w, "since");
    if (s.since)
        json::WriteString(w, dt::FormatIsoUtc(*s.since));
    else
        w.Null();
    json::WriteKey(w, "undelivered");
    if (s.undelivered != TAlertKind::None)
        json::WriteString(w, AlertKindName(s.undelivered));
    else
        w.Null();
    w.EndObject();
    // The writer's text is parsed again just to lay it out for reading; it is well-formed JSON by
    // construction, hence no check before the dereference.
    auto doc = json::Parse(std::string_view(sb.GetString(), sb.GetSize()));
    return json::ToPrettyText(*doc, 2) + "\n";
}

TAlertState ParseAlertState(const std::string &text) {
    auto doc = json::Parse(text);
    if (!doc || !doc->IsObject())
        throw AppError("the alert state is not a JSON object");
    TAlertState s;
    const json::Value *open = json::FindFirst(*doc, "open");
    if (!open || !open->IsString())
        throw AppError("the alert state has no \"open\" member");
    const std::string name(open->GetString(), open->GetStringLength());
    s.open = AlertKindOfName(name);
    // AlertKindOfName gives None both for "none" and for an unknown word, so the text itself is
    // compared. Recovered is an alert, not a state that can stay open.
    if ((s.open == TAlertKind::None && name != "none") || s.open == TAlertKind::Recovered)
        throw AppError("the alert state's \"open\" member is not none, failed or held: " + name);
    // Unlike "open", the remaining members are optional: a missing, mistyped or negative count
    // leaves 0.
    if (const json::Value *f = json::FindFirst(*doc, "failures"); f && f->IsInt() && f->GetInt() >= 0)
        s.failures = f->GetInt();
    if (const json::Value *since = json::FindFirst(*doc, "since"); since && since->IsString())
        s.since = dt::TryParseIso8601(std::string_view(since->GetString(), since->GetStringLength()));
    if (const json::Value *u = json::FindFirst(*doc, "undelivered"); u && u->IsString())
        s.undelivered = AlertKindOfName(std::string(u->GetString(), u->GetStringLength()));
    return s;
}

} // namespace syncrun
