// Cards and Wiegand formats of the simulator.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <algorithm>
#include <set>

namespace bs2sim {

namespace {

// Card type ids and names; "type" is the family (1 CSN, 10 Wiegand, ...).
struct CardType {
    int id;
    const char *name;
    int type;
};
// ListCardTypes sends these entries in this order and takes its total from the array's size, so a
// new entry shows up there by itself. CreateCards does not consult the table: it takes ids from 0
// to 255, so a card of type 9 is stored and then listed under the fallback name of CardTypeName.
constexpr CardType kCardTypes[] = {
    {0, "CSN", 1},        {1, "Wiegand", 10},       {2, "Secure Credential", 2}, {3, "Access on Card", 3},
    {4, "Mobile CSN", 4}, {5, "Wiegand Mobile", 5}, {6, "QR/Barcode", 6},        {7, "QR", 7}};

} // namespace

// The result points to a string literal and is never null, so a caller can keep it or write it out
// without a check.
const char *CardTypeName(int id) {
    for (const auto &t : kCardTypes)
        if (t.id == id)
            return t.name;
    return "Unknown";
}

namespace {

SimReply BadCard(const std::string &what) {
    return InvalidParameter(what);
}

// The integer of a JSON number or numeric string.
std::optional<int64_t> IntegerOf(const json::Value *v) {
    // A missing member arrives as a null pointer and gives the same empty result as a value of the
    // wrong kind, so callers need one test for both. The number 1 and the text "1" both give 1.
    if (!v || !(v->IsString() || v->IsInt64()))
        return std::nullopt;
    return strutil::TryParseInt64(json::ValueText(*v));
}

} // namespace

void Bs2Sim::Impl::AddCardRoutes() {
    routes.push_back({"GET", {"cards"}, &Impl::ListCards});
    routes.push_back({"POST", {"cards"}, &Impl::CreateCards});
    routes.push_back({"GET", {"cards", "wiegand_formats"}, &Impl::ListWiegandFormats});
    routes.push_back({"GET", {"cards", "types"}, &Impl::ListCardTypes});
}

// Takes no lock itself and does not look for a card number already in use; CreateCards checks that
// before it calls. A card whose record id exists already replaces the stored one.
std::string Bs2Sim::Impl::AddCardLocked(SimCard card) {
    int64_t id = 0;
    if (card.id.empty()) {
        id = catalog.nextCardId++;
    } else {
        auto n = strutil::TryParseInt64(card.id);
        if (!n || *n <= 0)
            throw AppError("a card id must be a positive integer, not '" + card.id + "'");
        id = *n;
        // Keeps generated ids clear of those given by hand: with the next id at 5, a card stored
        // as 9 moves it to 10, while one stored as 3 leaves it at 5.
        catalog.nextCardId = std::max(catalog.nextCardId, id + 1);
    }
    // Rewritten from the parsed number, so the text in the record always agrees with the key it is
    // stored under.
    card.id = std::to_string(id);
    if (card.displayCardId.empty())
        card.displayCardId = card.cardId;
    catalog.cards[id] = card;
    return card.id;
}

// Assignment is kept only in the users, so this scans their card lists for the record id, not the
// card number. The first holder found wins, and null means unassigned. The pointer refers into the
// user table and must not outlive a change to it.
const SimUser *Bs2Sim::Impl::CardOwner(const std::string &id) const {
    for (const auto &[uid, u] : users)
        if (std::find(u.cards.begin(), u.cards.end(), id) != u.cards.end())
            return &u;
    return nullptr;
}

SimReply Bs2Sim::Impl::ListCards(const ApiCall &call) {
    std::optional<int64_t> offset;
    std::optional<int64_t> limit;
    std::string query;
    for (const auto &[k, v] : call.params) {
        if (k == "query")
            query = v;
        if (k != "offset" && k != "limit")
            continue;
        // Both values are checked even when only one is given, so "offset=-1" alone is refused
        // although no paging would take place.
        auto n = strutil::TryParseInt64(v);
        if (!n || *n < 0)
            return InvalidParameter(k + " must be a non-negative integer");
        (k == "offset" ? offset : limit) = *n;
    }
    // "query" matches card numbers as LIKE '%query%' does.
    std::vector<const SimCard *> all;
    // An empty query is found in every card number, so a request without one lists all cards.
    for (const auto &[id, c] : catalog.cards)
        if (c.cardId.find(query) != std::string::npos)
            all.push_back(&c);
    size_t first = 0;
    size_t last = all.size();
    // A real server pages only when it is given both.
    if (offset && limit) {
        // Clamping keeps both bounds inside the list: with 5 matches, offset 3 and limit 10 give
        // rows 3 to 4, and offset 9 gives first and last 5, an empty page.
        first = std::min<size_t>(static_cast<size_t>(*offset), all.size());
        last = std::min<size_t>(all.size(), first + static_cast<size_t>(*limit));
    }

    // An unknown format id gives an empty name, which can occur because CreateCards checks the
    // format of Wiegand cards only.
    auto formatName = [&](const std::string &id) {
        for (const auto &f : catalog.wiegandFormats)
            if (f.id == id)
                return f.name;
        return std::string();
    };
    // The rows come before the total, as on a real server.
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("CardCollection");
        w.StartObject();
        // The empty flag is about the page, not the matches: a limit of 0 or an offset past the
        // end sets it too.
        Rows(out, first == last, [&] {
            for (size_t i = first; i < last; ++i) {
                const SimCard &c = *all[i];
                const SimUser *owner = CardOwner(c.id);
                w.StartObject();
                out.Str("id", c.id);
                out.Str("card_id", c.cardId);
                out.Str("display_card_id", c.displayCardId);
                out.Int("status", c.status);
                out.Bool("is_blocked", c.blocked);
                out.Bool("is_assigned", owner != nullptr);
                out.Bool("is_lock_override", false);
                out.Bool("mobile_card", c.mobile);
                out.Int("issue_count", 0);
                out.Int("card_slot", 0);
                out.Int("card_mask", 0);
                out.Key("card_type");
                w.StartObject();
                out.Int("id", c.cardTypeId);
                out.Str("name", CardTypeName(c.cardTypeId));
                out.Int("type", c.cardTypeType);
                w.EndObject();
                out.Key("wiegand_format_id");
                w.StartObject();
                out.Str("id", c.wiegandFormatId);
                out.Str("name", formatName(c.wiegandFormatId));
                w.EndObject();
                // Only an assigned card names its user.
                if (owner) {
                    out.Key("user_id");
                    w.StartObject();
                    out.Str("user_id", owner->userId);
                    out.Str("name", owner->name);
                    w.EndObject();
                }
                w.EndObject();
            }
        });
        // Counts every match, not the rows sent: 5 matches with a limit of 2 give 2 rows and a
        // total of 5.
        out.Int("total", static_cast<int64_t>(all.size()));
        w.EndObject();
    });
}

// Works in two passes: every row is checked and collected first, and cards are stored only while
// the reply is written. A refused row therefore leaves the catalog as it was, even when the rows
// before it were good.
SimReply Bs2Sim::Impl::CreateCards(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *rows = json::FindPath(*doc, "CardCollection.rows");
    if (!rows || !rows->IsArray() || rows->Empty())
        return InvalidParameter("a CardCollection with rows is required");
    std::vector<SimCard> fresh;
    // Starts with the numbers in the catalog and grows with each accepted row, so a number
    // repeated within one request is refused like one stored earlier.
    std::set<std::string> numbers;
    for (const auto &[id, c] : catalog.cards)
        numbers.insert(c.cardId);
    for (const auto &row : rows->GetArray()) {
        if (!row.IsObject())
            return BadCard("every card must be a JSON object");
        SimCard c;
        auto typeId = IntegerOf(json::FindPath(row, "card_type.id"));
        if (!typeId || *typeId < 0 || *typeId > 255)
            return BadCard("card_type.id must be an integer from 0 to 255");
        c.cardTypeId = static_cast<int>(*typeId);
        // A missing or null family keeps the default of SimCard, but a value that is present must
        // be valid.
        if (const json::Value *t = json::FindPath(row, "card_type.type"); t && !t->IsNull()) {
            auto type = IntegerOf(t);
            if (!type || *type < 0 || *type > 255)
                return BadCard("card_type.type must be an integer from 0 to 255");
            c.cardTypeType = static_cast<int>(*type);
        }
        const json::Value *number = json::FindFirst(row, "card_id");
        if (!number || !(number->IsString() || number->IsNumber()) || json::ValueText(*number).empty())
            return BadCard("card_id is required");
        // Kept as text, so the number 123 and the string "123" count as the same card.
        c.cardId = json::ValueText(*number);
        // A value of another kind is ignored, and AddCardLocked then fills in the card number.
        if (const json::Value *d = json::FindFirst(row, "display_card_id");
            d && (d->IsString() || d->IsNumber()))
            c.displayCardId = json::ValueText(*d);
        if (const json::Value *f = json::FindPath(row, "wiegand_format_id.id"); f && !f->IsNull())
            c.wiegandFormatId = json::ValueText(*f);
        // Checked before the duplicate test, so a row that fails both is answered with "304".
        if (c.cardTypeId == 1) {
            bool known = std::any_of(catalog.wiegandFormats.begin(), catalog.wiegandFormats.end(),
                                     [&](const SimWiegandFormat &w) { return w.id == c.wiegandFormatId; });
            if (!known)
                return ErrorReply(400, "304", "Wiegand format not found: " + c.wiegandFormatId);
        }
        if (!numbers.insert(c.cardId).second)
            return ErrorReply(400, "302", "Card id already used: " + c.cardId);
        fresh.push_back(std::move(c));
    }

    // A real server's creation reply lists the new cards without a total.
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("CardCollection");
        w.StartObject();
        out.Key("rows");
        w.StartArray();
        for (auto &c : fresh) {
            std::string id = AddCardLocked(std::move(c));
            // Read back from the catalog because the local card has been moved from, and because
            // the display number may have been filled in during storing.
            const SimCard &stored = catalog.cards.at(strutil::ParseInt64(id));
            w.StartObject();
            out.Str("id", id);
            out.Str("card_id", stored.cardId);
            out.Str("display_card_id", stored.displayCardId);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
}

SimReply Bs2Sim::Impl::ListCardTypes(const ApiCall &) {
    return Answer(Style::Legacy, [&](Out &out) {
        out.Key("CardTypeCollection");
        out.w.StartObject();
        out.Key("rows");
        out.w.StartArray();
        for (const auto &t : kCardTypes) {
            out.w.StartObject();
            out.Int("id", t.id);
            out.Str("name", t.name);
            out.Int("type", t.type);
            out.Str("mode", "C");
            out.w.EndObject();
        }
        out.w.EndArray();
        out.Int("total", static_cast<int64_t>(std::size(kCardTypes)));
        out.w.EndObject();
    });
}

SimReply Bs2Sim::Impl::ListWiegandFormats(const ApiCall &) {
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("WiegandFormatCollection");
        w.StartObject();
        out.Int("total", static_cast<int64_t>(catalog.wiegandFormats.size()));
        out.Key("rows");
        w.StartArray();
        for (const auto &f : catalog.wiegandFormats) {
            w.StartObject();
            out.Str("id", f.id);
            out.Str("name", f.name);
            out.Str("description", f.description);
            out.Int("length", f.length);
            // Derived from the length, not stored: a format of 26 sends true, one of 34 false.
            out.Bool("use_facility_code", f.length == 26);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
}

} // namespace bs2sim
