// Cards, doors, devices, event types, Wiegand formats and events in the JSON form of the state
// (GET and PUT /_sim/state), and what a new simulator starts with.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

namespace bs2sim {

namespace {

// A key that is absent and a key holding null both give `fallback`. A present empty string is
// returned as it is, so callers that need a value test for empty themselves.
std::string Text(const json::Value &obj, const char *key, const std::string &fallback = "") {
    const json::Value *v = json::FindFirst(obj, key);
    return v && !v->IsNull() ? json::ValueText(*v) : fallback;
}

// The number is read through its text, so 5 and "5" both give 5. Absent or null gives `fallback`.
// Text that does not parse throws, with the key name in the message, instead of falling back.
int64_t Integer(const json::Value &obj, const char *key, int64_t fallback) {
    const json::Value *v = json::FindFirst(obj, key);
    if (!v || v->IsNull())
        return fallback;
    auto n = strutil::TryParseInt64(json::ValueText(*v));
    if (!n)
        throw AppError(std::string(key) + " must be an integer");
    return *n;
}

// Once a value is present, `fallback` no longer counts: the text "true" in any letter case gives
// true and everything else gives false, without an error. A 1, for example, reads as false even
// where the fallback is true.
bool Boolean(const json::Value &obj, const char *key, bool fallback) {
    const json::Value *v = json::FindFirst(obj, key);
    if (!v || v->IsNull())
        return fallback;
    return strutil::EqualsIgnoreCaseAscii(json::ValueText(*v), "true");
}

// A missing, null or empty date becomes dt::Unset() and not an error. SeedCatalog relies on that
// to tell a date that was not given from one that was.
dt::TDateTime Date(const json::Value &obj, const char *key) {
    std::string s = Text(obj, key);
    return s.empty() ? dt::Unset() : dt::ParseIso8601(s);
}

// Each element of the array `key` of `state`, which must be objects; false when absent.
template <class F> bool EachObject(const json::Value &state, const char *key, F &&read) {
    const json::Value *arr = json::FindFirst(state, key);
    // The result tells the caller whether to replace its list. Absent or null returns false and
    // the old list stays; an empty array returns true without calling `read`, so the old list is
    // replaced by an empty one.
    if (!arr || arr->IsNull())
        return false;
    if (!arr->IsArray())
        throw AppError(std::string(key) + " must be an array");
    for (const auto &v : arr->GetArray()) {
        if (!v.IsObject())
            throw AppError(std::string("every element of ") + key + " must be a JSON object");
        read(v);
    }
    return true;
}

void Put(json::Writer &w, const char *key, const std::string &v) {
    json::WriteKey(w, key);
    json::WriteString(w, v);
}
void Put(json::Writer &w, const char *key, int64_t v) {
    json::WriteKey(w, key);
    w.Int64(v);
}
// This needs a name of its own. As an overload of Put, an int argument would convert equally well
// to int64_t and to bool, and the many Put calls with int members would become ambiguous.
void PutBool(json::Writer &w, const char *key, bool v) {
    json::WriteKey(w, key);
    w.Bool(v);
}

} // namespace

// Builds a complete catalog by value and touches no member of the simulator. Cards and events are
// not filled here.
Bs2Sim::Impl::Catalog Bs2Sim::Impl::DefaultCatalog() {
    Catalog c;
    c.devices.push_back(
        SimDevice{"541531029", "BioStation 2 541531029", 1, 1, "All Devices", "10", "BioStation 2"});
    c.devices.push_back(
        SimDevice{"542192310", "BioEntry W2 542192310", 1, 1, "All Devices", "14", "BioEntry W2"});
    // Each door names its device by the id text used above, so a device id has to be changed in
    // both places. The map key repeats the door's own id, the same rule SeedCatalog keeps.
    c.doors[1] = SimDoor{1, "Main entrance", 1, "541531029", true, 0};
    c.doors[2] = SimDoor{2, "Warehouse", 1, "542192310", true, 0};
    // The last two columns are flags. DOOR_FORCED_OPEN is the only row with both of them set.
    c.eventTypes = {
        {4096, "VERIFY_SUCCESS", "1:1 authentication succeeded", false, false},
        {4352, "VERIFY_FAIL", "1:1 authentication failed", true, false},
        {4608, "IDENTIFY_SUCCESS", "1:N authentication succeeded", false, false},
        {4864, "IDENTIFY_FAIL", "1:N authentication failed", true, false},
        {20480, "DOOR_UNLOCKED", "Door unlocked", false, false},
        {20736, "DOOR_LOCKED", "Door locked", false, false},
        {21504, "DOOR_FORCED_OPEN", "Door forced open", true, true},
        {21760, "DOOR_HELD_OPEN", "Door held open", true, false},
    };
    c.wiegandFormats = {
        {"0", "26 bit SIA Standard-H10301", "26 bit standard format", 26},
        {"1", "HID 37 bit-H10302", "37 bit without facility code", 37},
        {"2", "HID 37 bit-H10304", "37 bit with facility code", 37},
        {"3", "HID Corporate 1000", "35 bit corporate format", 35},
        {"4", "HID Corporate 1000 48bit", "48 bit corporate format", 48},
    };
    return c;
}

// Converts one event without judging its content: a missing id comes back as 0 and missing dates
// as unset. SeedCatalog fills or refuses those afterwards, and another caller has to do the same
// for itself.
SimEvent Bs2Sim::Impl::EventFromJson(const json::Value &v) {
    if (!v.IsObject())
        throw AppError("an event must be a JSON object");
    SimEvent e;
    e.id = Integer(v, "id", 0);
    e.datetime = Date(v, "datetime");
    e.serverDatetime = Date(v, "server_datetime");
    e.deviceId = Text(v, "device_id");
    e.deviceName = Text(v, "device_name");
    e.eventTypeCode = static_cast<int>(Integer(v, "event_type", 0));
    e.userId = Text(v, "user_id");
    e.userName = Text(v, "user_name");
    e.userGroupId = static_cast<int>(Integer(v, "user_group_id", 0));
    e.userGroupName = Text(v, "user_group_name");
    e.doorId = static_cast<int>(Integer(v, "door_id", 0));
    e.tnaKey = static_cast<int>(Integer(v, "tna_key", 0));
    e.hint = Text(v, "hint");
    return e;
}

// Replaces only the lists that `state` contains; the others keep what `into` already holds. Each
// list is collected in a local and moved over once all its elements have been read, so an element
// that throws leaves that list as it was. Lists handled earlier in the same call have been
// replaced by then.
void Bs2Sim::Impl::SeedCatalog(const json::Value &state, Catalog &into) {
    std::map<int64_t, SimCard> cards;
    int64_t nextCard = 1;
    if (EachObject(state, "cards", [&](const json::Value &v) {
            SimCard c;
            int64_t id = Integer(v, "id", 0);
            // Integer gives 0 for a missing id, so this one test refuses missing, zero and
            // negative ids.
            if (id <= 0)
                throw AppError("a card needs a positive id");
            c.id = std::to_string(id);
            c.cardId = Text(v, "card_id");
            if (c.cardId.empty())
                throw AppError("card " + c.id + " needs a card_id");
            // The number shown falls back to card_id only when display_card_id is absent or null;
            // an empty string given on purpose stays empty.
            c.displayCardId = Text(v, "display_card_id", c.cardId);
            c.cardTypeId = static_cast<int>(Integer(v, "card_type_id", 0));
            c.cardTypeType = static_cast<int>(Integer(v, "card_type_type", 1));
            c.wiegandFormatId = Text(v, "wiegand_format_id", "0");
            c.status = static_cast<int>(Integer(v, "status", 0));
            c.blocked = Boolean(v, "blocked", false);
            c.mobile = Boolean(v, "mobile", false);
            // The map key and c.id hold the same number, one as an integer and one as text. When
            // an id appears twice, the later card replaces the earlier one.
            cards[id] = c;
            // Stays one above the highest id seen, in whatever order the cards come: ids 7 and 3
            // give 8, then max(8, 4), which is still 8.
            nextCard = std::max(nextCard, id + 1);
        })) {
        into.cards = std::move(cards);
        // A next_card_id in the state takes precedence over the computed value. It is read only
        // when cards were given too; on its own it changes nothing.
        into.nextCardId = Integer(state, "next_card_id", nextCard);
    }

    std::map<int, SimDoor> doors;
    if (EachObject(state, "doors", [&](const json::Value &v) {
            SimDoor d;
            d.id = static_cast<int>(Integer(v, "id", 0));
            if (d.id <= 0)
                throw AppError("a door needs a positive id");
            d.name = Text(v, "name");
            d.doorGroupId = static_cast<int>(Integer(v, "door_group_id", 1));
            d.deviceId = Text(v, "device_id");
            d.online = Boolean(v, "online", true);
            d.openCount = static_cast<int>(Integer(v, "open_count", 0));
            // As with cards, a repeated door id keeps the last entry. The device_id is stored
            // without looking it up among the devices, so doors may be loaded before their
            // devices.
            doors[d.id] = d;
        }))
        into.doors = std::move(doors);

    std::vector<SimDevice> devices;
    if (EachObject(state, "devices", [&](const json::Value &v) {
            SimDevice d;
            d.id = Text(v, "id");
            if (d.id.empty())
                throw AppError("a device needs an id");
            d.name = Text(v, "name");
            d.status = static_cast<int>(Integer(v, "status", 1));
            d.groupId = static_cast<int>(Integer(v, "device_group_id", 1));
            d.groupName = Text(v, "device_group_name", "All Devices");
            d.typeId = Text(v, "device_type_id");
            d.typeName = Text(v, "device_type_name");
            // Devices, event types and Wiegand formats are kept in vectors: they stay in the order
            // of the JSON array, and a repeated id is not merged.
            devices.push_back(d);
        }))
        into.devices = std::move(devices);

    std::vector<SimEventType> types;
    if (EachObject(state, "event_types", [&](const json::Value &v) {
            SimEventType t;
            t.code = static_cast<int>(Integer(v, "code", 0));
            t.name = Text(v, "name");
            t.description = Text(v, "description");
            t.alertable = Boolean(v, "alertable", false);
            t.enableAlert = Boolean(v, "enable_alert", false);
            types.push_back(t);
        }))
        into.eventTypes = std::move(types);

    std::vector<SimWiegandFormat> formats;
    if (EachObject(state, "wiegand_formats", [&](const json::Value &v) {
            SimWiegandFormat f;
            f.id = Text(v, "id");
            if (f.id.empty())
                throw AppError("a Wiegand format needs an id");
            f.name = Text(v, "name");
            f.description = Text(v, "description");
            f.length = static_cast<int>(Integer(v, "length", 0));
            formats.push_back(f);
        }))
        into.wiegandFormats = std::move(formats);

    std::vector<SimEvent> events;
    int64_t nextEvent = 1;
    if (EachObject(state, "events", [&](const json::Value &v) {
            SimEvent e = EventFromJson(v);
            if (e.id <= 0)
                e.id = nextEvent;
            // Ids must rise strictly, so the vector stays sorted by id and holds no duplicates. A
            // given id that equals or undercuts the previous one is refused.
            if (!events.empty() && e.id <= events.back().id)
                throw AppError("event ids must increase");
            if (e.datetime == dt::Unset())
                throw AppError("event " + std::to_string(e.id) + " needs a datetime");
            // The server time is optional and defaults to the event's own time. This comes after
            // the check above, so the value copied is a real date.
            if (e.serverDatetime == dt::Unset())
                e.serverDatetime = e.datetime;
            nextEvent = e.id + 1;
            events.push_back(e);
        })) {
        into.events = std::move(events);
        // Read like next_card_id: a given value wins, otherwise it is one above the last event, or
        // 1 when the array is empty.
        into.nextEventId = Integer(state, "next_event_id", nextEvent);
    }
}

// Writes keys straight into `w`, so the caller must already have opened an object and must close
// it afterwards. The key names are those that SeedCatalog and EventFromJson read; a member added
// to one side has to be added to the other, or it is lost when a dumped state is loaded again.
void Bs2Sim::Impl::DumpCatalog(json::Writer &w) const {
    const Catalog &c = catalog;
    Put(w, "next_card_id", c.nextCardId);
    json::WriteKey(w, "cards");
    w.StartArray();
    for (const auto &[id, card] : c.cards) {
        w.StartObject();
        // The id is written as a number from the map key, not from the text in card.id.
        Put(w, "id", id);
        Put(w, "card_id", card.cardId);
        Put(w, "display_card_id", card.displayCardId);
        Put(w, "card_type_id", card.cardTypeId);
        Put(w, "card_type_type", card.cardTypeType);
        Put(w, "wiegand_format_id", card.wiegandFormatId);
        Put(w, "status", card.status);
        PutBool(w, "blocked", card.blocked);
        PutBool(w, "mobile", card.mobile);
        w.EndObject();
    }
    w.EndArray();
    json::WriteKey(w, "doors");
    w.StartArray();
    for (const auto &[id, d] : c.doors) {
        w.StartObject();
        Put(w, "id", id);
        Put(w, "name", d.name);
        Put(w, "door_group_id", d.doorGroupId);
        Put(w, "device_id", d.deviceId);
        PutBool(w, "online", d.online);
        Put(w, "open_count", d.openCount);
        w.EndObject();
    }
    w.EndArray();
    json::WriteKey(w, "devices");
    w.StartArray();
    for (const auto &d : c.devices) {
        w.StartObject();
        Put(w, "id", d.id);
        Put(w, "name", d.name);
        Put(w, "status", d.status);
        Put(w, "device_group_id", d.groupId);
        Put(w, "device_group_name", d.groupName);
        Put(w, "device_type_id", d.typeId);
        Put(w, "device_type_name", d.typeName);
        w.EndObject();
    }
    w.EndArray();
    json::WriteKey(w, "event_types");
    w.StartArray();
    for (const auto &t : c.eventTypes) {
        w.StartObject();
        Put(w, "code", t.code);
        Put(w, "name", t.name);
        Put(w, "description", t.description);
        PutBool(w, "alertable", t.alertable);
        PutBool(w, "enable_alert", t.enableAlert);
        w.EndObject();
    }
    w.EndArray();
    json::WriteKey(w, "wiegand_formats");
    w.StartArray();
    for (const auto &f : c.wiegandFormats) {
        w.StartObject();
        Put(w, "id", f.id);
        Put(w, "name", f.name);
        Put(w, "description", f.description);
        Put(w, "length", f.length);
        w.EndObject();
    }
    w.EndArray();
    // Written from the stored counter and not derived from the events, so ids already handed out
    // are not used again after a reload, even if their events are gone.
    Put(w, "next_event_id", c.nextEventId);
    json::WriteKey(w, "events");
    w.StartArray();
    for (const auto &e : c.events) {
        w.StartObject();
        Put(w, "id", e.id);
        // Both times are written as ISO text in UTC, the form Date() parses again on loading.
        Put(w, "datetime", dt::FormatIsoUtc(e.datetime));
        Put(w, "server_datetime", dt::FormatIsoUtc(e.serverDatetime));
        Put(w, "device_id", e.deviceId);
        Put(w, "device_name", e.deviceName);
        Put(w, "event_type", e.eventTypeCode);
        Put(w, "user_id", e.userId);
        Put(w, "user_name", e.userName);
        Put(w, "user_group_id", e.userGroupId);
        Put(w, "user_group_name", e.userGroupName);
        Put(w, "door_id", e.doorId);
        Put(w, "tna_key", e.tnaKey);
        Put(w, "hint", e.hint);
        w.EndObject();
    }
    w.EndArray();
}

} // namespace bs2sim
