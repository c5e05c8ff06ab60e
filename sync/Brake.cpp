#include "sync/Brake.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "Generics/PrivateFile.h"
#include "sync/Decision.h"

#include <filesystem>
#include <system_error>

namespace syncrun {

namespace {

std::string FileOf(const std::string &folder) {
    return folder + kBrakeReleaseFileName;
}

std::string LimitsText(const TBrake &b) {
    std::string text = "limit " + std::to_string(b.Limit()) + ": delete-brake-count ";
    text += b.countLimit > 0 ? std::to_string(b.countLimit) : std::string("off");
    text += ", delete-brake-percent ";
    text += b.percentLimit > 0
                ? std::to_string(b.percentLimit) + "% of " + std::to_string(b.employees) + " employees"
                : std::string("off");
    return text;
}

} // namespace

int32_t TBrake::Limit() const {
    int64_t limit = -1;
    if (countLimit > 0)
        limit = countLimit;
    if (percentLimit > 0) {
        const int64_t share = static_cast<int64_t>(employees) * percentLimit / 100;
        limit = limit < 0 ? share : std::min(limit, share);
    }
    return static_cast<int32_t>(limit);
}

TBrake EvaluateBrake(int32_t deletions, int32_t employees, const TRunSettings &settings) {
    TBrake b;
    b.deletions = deletions;
    b.employees = employees;
    b.countLimit = settings.brakeCount;
    b.percentLimit = settings.brakePercent;
    b.released = settings.brakeRelease;
    const int32_t limit = b.Limit();
    b.exceeded = limit >= 0 && deletions > limit;
    b.held = b.exceeded && !(b.released && deletions <= *b.released);
    return b;
}

void HoldDeletion(TDecision &d, const TBrake &brake) {
    if (!brake.held || d.action != TAction::Delete)
        return;
    d.action = TAction::Held;
}

std::string HeldReason(const TBrake &brake) {
    return "Inactive worker whose user exists: its deletion is held by the brake (" +
           std::to_string(brake.deletions) + " deletions, " + LimitsText(brake) + ").";
}

void HoldDeletions(std::vector<TDecision> &decisions, const TBrake &brake) {
    for (auto &d : decisions)
        HoldDeletion(d, brake);
}

std::string BrakeText(const TBrake &b) {
    std::string text =
        std::to_string(b.deletions) + " deletions " + (b.held ? "held" : "released") + " (" + LimitsText(b);
    if (b.released)
        text += "; released for " + std::to_string(*b.released);
    return text + ")";
}

std::string BrakeLine(const TBrake &b) {
    return "BRAKE: " + BrakeText(b);
}

std::optional<int32_t> ReadBrakeRelease(const std::string &folder) {
    const std::string file = FileOf(folder);
    bool found = false;
    const std::string text = privatefile::ReadAll(file, found);
    if (!found)
        return std::nullopt;
    auto doc = json::Parse(text);
    const json::Value *n = doc && doc->IsObject() ? json::FindFirst(*doc, "deletions") : nullptr;
    if (!n || !n->IsInt() || n->GetInt() < 0)
        throw AppError(file + ": no number of deletions released");
    return n->GetInt();
}

void StoreBrakeRelease(const std::string &folder, int32_t deletions) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "deletions");
    w.Int(deletions);
    w.EndObject();
    privatefile::WriteAtomically(FileOf(folder), std::string(sb.GetString(), sb.GetSize()) + "\n");
}

void ClearBrakeRelease(const std::string &folder) {
    const std::string file = FileOf(folder);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(reinterpret_cast<const char8_t *>(file.c_str())), ec);
    if (ec)
        throw AppError("Cannot remove " + file + ": " + ec.message());
}

} // namespace syncrun
