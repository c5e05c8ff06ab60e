// Cards of the BioStar 2 client: the card list, the card lookup by number and card creation.
#include "bs2_api/BS2_API.h"

#include "Generics/AppError.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "bs2_api/BS2_API_Detail.h"

using bs2detail::BodyWriter;
using bs2detail::Guarded;
using bs2detail::NameOf;
using bs2detail::WriteMember;

namespace {

// Serves getCard both as the limit it requests and as the step to the next offset. The two must
// stay equal, or rows would be skipped or read twice.
constexpr int32_t kCardPage = 200;

// The "rows" array of the first "CardCollection" object of a reply; null when there is none.
const json::Value *CardRows(const json::Value &reply) {
    const json::Value *coll = json::FindFirst(reply, "CardCollection");
    if (!coll || !coll->IsObject())
        return nullptr;
    const json::Value *rows = json::FindFirst(*coll, "rows");
    return rows && rows->IsArray() ? rows : nullptr;
}

// Members missing from the row leave the card's earlier values in place, except for the user
// fields. A value that does not convert throws midway, with the fields above it already
// overwritten.
void FillCard(TCard &card, const json::Value &row) {
    if (const json::Value *v = bs2rec::FindScalar(row, "card_id"))
        card.CardId = json::ValueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "id"))
        card.Id = json::ValueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "display_card_id"))
        card.DisplayCardId = json::ValueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "status"))
        card.Status = bs2rec::ToInt(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "is_blocked"))
        card.IsBlocked = bs2rec::ToBool(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "is_assigned"))
        card.IsAssigned = bs2rec::ToBool(*v);
    if (const json::Value *v = bs2rec::FindScalar(row, "mobile_card"))
        card.MobileCard = bs2rec::ToBool(*v);
    // A server sends "user_id" only for a card assigned to a user; a card filled before from
    // another row must not keep that row's user.
    card.UserId.clear();
    card.UserName.clear();
    // The outer "user_id" is an object that carries its own "user_id" text next to the name. If
    // the row holds a plain scalar there, both user fields stay empty.
    if (const json::Value *user = json::FindFirst(row, "user_id"); user && user->IsObject()) {
        if (const json::Value *v = bs2rec::FindScalar(*user, "user_id"))
            card.UserId = json::ValueText(*v);
        if (const json::Value *v = bs2rec::FindScalar(*user, "name"))
            card.UserName = json::ValueText(*v);
    }
}

} // namespace

const json::Value &TDM_BS2API::getCards(TResponse &response, int32_t &total, int32_t offset, int32_t limit) {
    return Guarded([&]() -> const json::Value & {
        // Cleared before the exchange, so an exception on the way out does not leave a true value
        // from an earlier call.
        response.ok = false;
        Exchange(Method::Get, "cards?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit),
                 nullptr, Kind::Read);
        const json::Value &jv = ParseReply(response);
        // Reset only once the reply has been parsed: when the exchange throws, the caller's total
        // is unchanged, and when the reply has no total it reads 0.
        total = 0;
        for (auto m = jv.MemberBegin(); m != jv.MemberEnd(); ++m) {
            if (NameOf(*m) != "CardCollection" || !m->value.IsObject())
                continue;
            for (auto c = m->value.MemberBegin(); c != m->value.MemberEnd(); ++c) {
                if (NameOf(*c) != "total")
                    continue;
                // A real server sends the total as a string; null counts as absent.
                if (!c->value.IsNull())
                    total = bs2rec::ToInt(c->value);
                // Ends only the inner scan: the first "total" inside a CardCollection counts, and
                // the outer loop goes on to the remaining members.
                break;
            }
        }
        ReadResponse(response, jv);
        return jv;
    });
}

// Searches page by page from offset 0 and has three outcomes: a copy of the matching row with ok
// true, null with ok false when no page has the card, and an empty object with ok false when a
// page request fails. With a total of 450 it asks for offsets 0, 200 and 400, then stops because
// 600 is past the end.
json::DocumentPtr TDM_BS2API::getCard(TResponse &response, TCard &card, const std::string &card_id) {
    return Guarded([&]() -> json::DocumentPtr {
        int32_t offset = 0;
        for (;;) {
            int32_t total = 0;
            const json::Value &jv = getCards(response, total, offset, kCardPage);
            // The empty object lets a caller tell a failed request from a card that was not found,
            // which gives null.
            if (!response.ok)
                return json::NewObject();
            response.ok = false; // from here on: found
            if (const json::Value *rows = CardRows(jv)) {
                for (const auto &row : rows->GetArray()) {
                    if (!row.IsObject())
                        continue;
                    const json::Value *id = bs2rec::FindScalar(row, "card_id");
                    // Compared as text, so a numeric card_id of 123 in the row matches "123", but
                    // "0123" does not.
                    if (!id || json::ValueText(*id) != card_id)
                        continue;
                    FillCard(card, row);
                    response.ok = true;
                    // The row lives inside the client's reply, so it is copied into a document
                    // with its own allocator that the caller then owns.
                    auto found = std::make_unique<json::Document>();
                    found->CopyFrom(row, found->GetAllocator());
                    return found;
                }
            }
            // Added in 64 bits so the sum cannot overflow near the top of the 32-bit range. Past
            // the check below, next is less than total and the cast back is exact. A missing total
            // reads as 0 and ends the search after the current page.
            int64_t next = static_cast<int64_t>(offset) + kCardPage;
            if (next >= total)
                return nullptr;
            offset = static_cast<int32_t>(next);
        }
    });
}

const json::Value &TDM_BS2API::postCard(TResponse &response, uint8_t card_type_id, uint8_t card_type_type,
                                        const std::string &card_id, const std::string &wiegand_format_id) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "CardCollection");
        b.w.StartObject();
        json::WriteKey(b.w, "rows");
        b.w.StartArray();
        b.w.StartObject();
        json::WriteKey(b.w, "card_type");
        b.w.StartObject();
        // to_string promotes the uint8_t to int and so gives decimal digits, 10 becoming "10";
        // handled as a character it would be a control code. Both numbers are sent as JSON
        // strings.
        WriteMember(b.w, "id", std::to_string(card_type_id));
        WriteMember(b.w, "type", std::to_string(card_type_type));
        b.w.EndObject();
        WriteMember(b.w, "card_id", card_id);
        // The one number given by the caller serves as both the card's number and its displayed
        // number.
        WriteMember(b.w, "display_card_id", card_id);
        json::WriteKey(b.w, "idDel");
        b.w.Bool(false);
        json::WriteKey(b.w, "wiegand_format_id");
        b.w.StartObject();
        WriteMember(b.w, "id", wiegand_format_id);
        b.w.EndObject();
        b.w.EndObject();
        b.w.EndArray();
        b.w.EndObject();
        b.w.EndObject();
        // Taken only after every object and array is closed, and kept in a local because Send
        // receives a pointer to it.
        std::string body = b.Text();
        return Send(response, Method::Post, "cards", &body);
    });
}

// Creates the card through the overload above, then digs the new record's id out of the reply.
// new_card_id is emptied first, so it stays empty unless an id was really read; the reply text is
// returned whether or not the card was created.
std::string TDM_BS2API::postCard(TResponse &response, std::string &new_card_id, uint8_t card_type_id,
                                 uint8_t card_type_type, const std::string &card_id,
                                 const std::string &wiegand_format_id) {
    return Guarded([&]() -> std::string {
        new_card_id.clear();
        const json::Value &jv = postCard(response, card_type_id, card_type_type, card_id, wiegand_format_id);
        std::string text = json::ToText(jv);
        if (!response.ok)
            return text;
        const json::Value *coll = json::FindFirst(jv, "CardCollection");
        if (coll && coll->IsObject()) {
            const json::Value *rows = json::FindFirst(*coll, "rows");
            const json::Value *totalV = json::FindFirst(*coll, "total");
            // A real server's creation reply has the rows but no total: then the rows count.
            int32_t total = 0;
            // An explicit total takes precedence over the rows: a total of "0" means no card even
            // if rows are present, while a null or absent total with one row gives 1.
            if (totalV && !totalV->IsNull())
                total = bs2rec::ToInt(*totalV);
            else if (rows && rows->IsArray())
                total = static_cast<int32_t>(rows->Size());
            if (total > 0) {
                // A positive total promises a card, so an empty row list or a first row without a
                // scalar id raises an error instead of reporting success with no id.
                const json::Value *first = rows && rows->IsArray() && !rows->Empty() ? &(*rows)[0] : nullptr;
                const json::Value *id =
                    first && first->IsObject() ? bs2rec::FindScalar(*first, "id") : nullptr;
                if (!id)
                    throw AppError("The BioStar 2 server reported a new card but sent no card id: " + text);
                new_card_id = json::ValueText(*id);
                return text;
            }
        }
        // Reached when the request succeeded but the reply has no CardCollection object or counts
        // no cards; ok is withdrawn so the caller does not take it for a creation.
        response.ok = false;
        return text;
    });
}
