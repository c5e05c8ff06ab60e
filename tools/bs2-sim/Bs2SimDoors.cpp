// Doors and devices of the simulator.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/StrUtils.h"

#include <algorithm>
#include <set>

namespace bs2sim {

namespace {

// Answers the door search, door open and device list requests from the simulator's in-memory
// catalog. AddDoorRoutes enters the handlers in the route table, and each runs while the
// simulator's lock is held. The two that take a body refuse a bad one before they touch the
// catalog. Replies are built by passing Answer a lambda that writes the data members. Searching
// and listing only read the catalog, while opening a door raises its open count. A door refers to
// its device by id text, so the search looks the device's name up for each row.
SimReply BadSearch(const std::string &what) {
    return InvalidParameter(what);
}

// Strings and numbers give the same kind of text, so a client may send 5 or "5". A bool, object or
// array gives an empty text rather than an error, which leaves the decision to the caller.
std::string TextOf(const json::Value &v) {
    return v.IsString() || v.IsNumber() ? json::ValueText(v) : std::string();
}

} // namespace

// These entries leave needsSession at its default of true. A pattern lists the path segments below
// /api/, one string for each.
void Bs2Sim::Impl::AddDoorRoutes() {
    routes.push_back({"POST", {"v2", "doors", "search"}, &Impl::SearchDoors});
    routes.push_back({"POST", {"doors", "open"}, &Impl::OpenDoors});
    routes.push_back({"GET", {"devices"}, &Impl::ListDevices});
}

// Works in four steps: read the filters, collect pointers to the matching doors, sort them, then
// write one page. The pointers refer into catalog.doors, so they hold only while the lock is held
// and no door is removed.
SimReply Bs2Sim::Impl::SearchDoors(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return UnreadableBody(*call.body);
    int64_t limit = 0;
    int64_t offset = 0;
    std::string needle;
    std::optional<int> group;
    bool byName = true;
    bool descending = false;
    // The members are walked instead of looked up by name, so unknown ones are ignored and of a
    // repeated one the last wins.
    for (auto m = doc->MemberBegin(); m != doc->MemberEnd(); ++m) {
        std::string_view key(m->name.GetString(), m->name.GetStringLength());
        // An explicit null counts as an absent member and keeps the default, where its empty text
        // could otherwise be refused.
        if (m->value.IsNull())
            continue;
        std::string text = TextOf(m->value);
        if (key == "limit" || key == "offset") {
            auto n = strutil::TryParseInt64(text);
            if (!n || *n < 0)
                return BadSearch(std::string(key) + " must be a non-negative integer");
            (key == "limit" ? limit : offset) = *n;
        } else if (key == "search_text") {
            // Lowered once here and compared with lowered names below, which makes the match
            // case-insensitive for ASCII letters only.
            needle = strutil::ToLowerAscii(text);
        } else if (key == "door_group_id") {
            auto n = strutil::TryParseInt32(text);
            if (!n)
                return BadSearch("door_group_id must be an integer");
            group = *n;
        } else if (key == "order_by") {
            // The form is field:flag, where the flag means descending: "name:true" sorts names
            // from last to first. With no colon, substr takes the whole text as the field and the
            // order is ascending, so "id" equals "id:false".
            auto colon = text.find(':');
            std::string field = text.substr(0, colon);
            std::string dir = colon == std::string::npos ? "false" : text.substr(colon + 1);
            if (field != "name" && field != "id")
                return BadSearch("order_by field must be id or name");
            if (!strutil::EqualsIgnoreCaseAscii(dir, "true") && !strutil::EqualsIgnoreCaseAscii(dir, "false"))
                return BadSearch("order_by direction must be true or false");
            byName = field == "name";
            descending = strutil::EqualsIgnoreCaseAscii(dir, "true");
        }
    }
    std::vector<const SimDoor *> selected;
    for (const auto &[id, d] : catalog.doors) {
        // Door group 1 holds every door.
        if (group && *group != 1 && d.doorGroupId != *group)
            continue;
        // The text may stand anywhere in the name: "gate" finds "Main Gate". An empty search text
        // filters nothing.
        if (!needle.empty() && strutil::ToLowerAscii(d.name).find(needle) == std::string::npos)
            continue;
        selected.push_back(&d);
    }
    // Doors of the same name are ordered by id, so that pages read one after the other neither
    // repeat nor skip a door while the catalog stays the same.
    std::stable_sort(selected.begin(), selected.end(), [&](const SimDoor *a, const SimDoor *b) {
        bool less = byName ? (a->name != b->name ? a->name < b->name : a->id < b->id) : a->id < b->id;
        // Greater is spelled out with the operands swapped. Negating less would rank a door before
        // itself, and std::stable_sort requires a strict ordering.
        bool greater = byName ? (a->name != b->name ? b->name < a->name : b->id < a->id) : b->id < a->id;
        return descending ? greater : less;
    });
    // Counted before paging, so a client learns how many doors match, not how many rows it got.
    size_t total = selected.size();
    // An offset past the end is cut to the total and gives an empty page. With 25 matches, offset
    // 20 and limit 10, first is 20 and last is 25, so five rows follow. A limit of 0 means no
    // limit.
    size_t first = std::min<size_t>(static_cast<size_t>(offset), total);
    size_t last = limit == 0 ? total : std::min<size_t>(total, first + static_cast<size_t>(limit));

    // Rows as GET doors/<id> sends a door; typed only when doors-search-typing says so.
    const bool typed = Sw().Is("doors-search-typing", "typed");
    return Answer(
        typed ? Style::V2 : Style::Legacy,
        [&](Out &out) {
            auto &w = out.w;
            out.Key("DoorCollection");
            w.StartObject();
            out.Int("total", static_cast<int64_t>(total));
            out.Key("rows");
            w.StartArray();
            for (size_t i = first; i < last; ++i) {
                const SimDoor &d = *selected[i];
                w.StartObject();
                out.Int("id", d.id);
                out.Str("name", d.name);
                out.Key("door_group_id");
                w.StartObject();
                out.Int("id", d.doorGroupId);
                out.Str("name", d.doorGroupId == 1 ? "All Door Groups"
                                                   : "Door group " + std::to_string(d.doorGroupId));
                w.EndObject();
                out.Int("status", 0);
                out.Int("open_duration", 3);
                out.Int("open_timeout", 10);
                out.Bool("open_once", false);
                out.Bool("unconditional_lock", false);
                out.Bool("unlocked", false);
                // A door without a device has no entry_device_id member at all, rather than an
                // empty one.
                if (!d.deviceId.empty()) {
                    out.Key("entry_device_id");
                    w.StartObject();
                    // A numeric device id goes through Int, so a typed reply carries it as a
                    // number; other ids stay strings.
                    if (auto n = strutil::TryParseInt64(d.deviceId))
                        out.Int("id", *n);
                    else
                        out.Str("id", d.deviceId);
                    auto dev = std::find_if(catalog.devices.begin(), catalog.devices.end(),
                                            [&](const SimDevice &x) { return x.id == d.deviceId; });
                    // A device id that the catalog does not hold still gets a name member, left
                    // empty.
                    out.Str("name", dev == catalog.devices.end() ? std::string() : dev->name);
                    w.EndObject();
                }
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        },
        typed);
}

// Tries each row on its own, so one unknown or offline door does not stop the others. The outcomes
// are gathered first because the door rows, the device rows and the overall code are all derived
// from them.
SimReply Bs2Sim::Impl::OpenDoors(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *rows = json::FindPath(*doc, "DoorCollection.rows");
    if (!rows || !rows->IsArray() || rows->Empty())
        return InvalidParameter("a DoorCollection with rows is required");
    // The code points at a string literal, so it needs no owner. The device stays empty for an
    // unknown door.
    struct Result {
        std::string id;
        const char *code;
        std::string device;
    };
    std::vector<Result> results;
    for (const auto &row : rows->GetArray()) {
        const json::Value *idV = row.IsObject() ? json::FindFirst(row, "id") : nullptr;
        std::string idText = idV ? TextOf(*idV) : std::string();
        auto id = strutil::TryParseInt32(idText);
        // An id that is no integer takes the same way as one the catalog lacks: both end at end()
        // and get "601".
        auto it = id ? catalog.doors.find(*id) : catalog.doors.end();
        if (it == catalog.doors.end()) {
            // The id goes back as the client sent it, so that it can match the answer to its row.
            results.push_back({idText, "601", {}});
        } else if (!it->second.online) {
            results.push_back({idText, "1001", it->second.deviceId});
        } else {
            // The one change to the catalog here. A door named in two rows is counted twice and
            // gets two result rows.
            ++it->second.openCount;
            results.push_back({idText, "0", it->second.deviceId});
        }
    }
    // The results cannot be empty, since an empty rows array was refused above, so equal counts do
    // mean that every door opened. Two of three opened gives "5".
    size_t opened = std::count_if(results.begin(), results.end(),
                                  [](const Result &r) { return std::string_view(r.code) == "0"; });

    // A real server answers 200 whatever happened: a code per door and per device, and the
    // aggregate "0" (every door), "5" (some) or "8" (none).
    const char *code = opened == results.size() ? "0" : opened > 0 ? "5" : "8";
    const char *message = opened == results.size() ? "Success"
                          : opened > 0             ? "Request is successful, but partially"
                                                   : "Request failed";
    return Answer(
        Style::Legacy,
        [&](Out &out) {
            auto &w = out.w;
            out.Key("DoorResponse");
            w.StartObject();
            out.Key("rows");
            w.StartArray();
            for (const auto &r : results) {
                w.StartObject();
                out.Str("id", r.id);
                out.Str("code", r.code);
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
            out.Key("DeviceResponse");
            w.StartObject();
            out.Key("rows");
            w.StartArray();
            std::set<std::string> devices;
            for (const auto &r : results) {
                // Several doors may share a device, but it gets one row, with the code of the
                // first result that names it. Unknown doors have no device to report.
                if (r.device.empty() || !devices.insert(r.device).second)
                    continue;
                w.StartObject();
                out.Str("id", r.device);
                // The codes are compared as string_view because comparing the char pointers would
                // compare addresses, not text.
                out.Str("code", std::string_view(r.code) == "0" ? "0" : "1001");
                w.EndObject();
            }
            w.EndArray();
            out.Bool("result", opened > 0);
            w.EndObject();
        },
        false, 200, code, message);
}

SimReply Bs2Sim::Impl::ListDevices(const ApiCall &) {
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("DeviceCollection");
        w.StartObject();
        out.Int("total", static_cast<int64_t>(catalog.devices.size()));
        // The array goes through Rows so that the empty-rows switch decides how a list without
        // devices looks.
        Rows(out, catalog.devices.empty(), [&] {
            for (const auto &d : catalog.devices) {
                w.StartObject();
                out.Str("id", d.id);
                out.Str("name", d.name);
                out.Int("status", d.status);
                out.Key("device_group_id");
                w.StartObject();
                out.Int("id", d.groupId);
                out.Str("name", d.groupName);
                w.EndObject();
                out.Key("device_type_id");
                w.StartObject();
                out.Str("id", d.typeId);
                out.Str("name", d.typeName);
                w.EndObject();
                out.Key("version");
                w.StartObject();
                // The firmware and the lan members are the same for every device; the catalog
                // supplies the rest.
                out.Str("firmware", "1.0.0");
                out.Str("product_name", d.typeName);
                w.EndObject();
                out.Key("lan");
                w.StartObject();
                out.Str("ip", "127.0.0.1");
                out.Str("connection_mode", "0");
                out.Str("port", "51211");
                w.EndObject();
                w.EndObject();
            }
        });
        w.EndObject();
    });
}

} // namespace bs2sim
