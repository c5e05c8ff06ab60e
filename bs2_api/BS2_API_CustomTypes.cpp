/*
 * Decodes users, cards, devices, events and event types from parsed JSON, and orders events by
 * hint or by time. The loaders walk an object's members with PairScan, pick a field by key and
 * convert the value through the bs2rec rules; nested objects go to TIdName::Load or to a scan of
 * their own. Because the scan visits duplicates too, the last usable value of a repeated key
 * stays, whereas LoadCard looks names up and takes the first. Guarded surrounds the Load methods
 * so that a failed conversion leaves them as an AppError.
 */
#include "bs2_api/BS2_API_CustomTypes.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <algorithm>

namespace bs2rec {

bool IsScalar(const json::Value &v) {
    return v.IsString() || v.IsNumber() || v.IsBool();
}

// Only the first member of that name is considered: if it is null or an object, a later duplicate
// with a usable value is not tried.
const json::Value *FindScalar(const json::Value &obj, std::string_view name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && IsScalar(*v) ? v : nullptr;
}

// Going through the text makes the number 7 and the string "7" equivalent.
int32_t ToInt(const json::Value &v) {
    return strutil::ParseInt32(json::ValueText(v));
}

// Tries the words first, then a 64-bit integer, then the JSON number itself. The last step applies
// to real numbers only: 0.5 gives true, while the string "0.5" is rejected.
bool ToBool(const json::Value &v) {
    std::string text = json::ValueText(v);
    if (strutil::EqualsIgnoreCaseAscii(text, "true"))
        return true;
    if (strutil::EqualsIgnoreCaseAscii(text, "false"))
        return false;
    if (auto n = strutil::TryParseInt64(text))
        return *n != 0;
    // Numbers beyond 64 bits or with a fraction are still numbers.
    if (v.IsNumber())
        return v.GetDouble() != 0.0;
    throw AppError("'" + text + "' is not a valid boolean value");
}

// Stricter than ToBool and without its conversion error: "TRUE", "True" and 1 simply give false.
bool IsTrueText(const json::Value &v) {
    return json::ValueText(v) == "true";
}

dt::TDateTime ToDateTime(const json::Value &v) {
    std::string text = json::ValueText(v);
    if (text.empty())
        return dt::Unset();
    return dt::ParseIso8601(text);
}

} // namespace bs2rec

namespace {

// Built with the stored length, so a key containing a NUL character is not cut short. The view
// points into the document and must not outlive it.
std::string_view KeyOf(const json::Value::Member &m) {
    return std::string_view(m.name.GetString(), m.name.GetStringLength());
}

// Decoding failures leave the loader as an AppError with the same message, whatever raised them.
template <typename F> void Guarded(F &&decode) {
    try {
        decode();
    } catch (const std::exception &e) {
        throw AppError(ExceptionMessage(e));
    }
}

// Visits the members of an object in document order; anything else has no members.
template <typename F> void PairScan(const json::Value &obj, F &&visit) {
    // A Load given null, an array or a scalar therefore does nothing and keeps the record's
    // current values.
    if (!obj.IsObject())
        return;
    for (const auto &m : obj.GetObject())
        visit(KeyOf(m), m.value);
}

} // namespace

void TEventType::Load(const json::Value &JV) {
    Guarded([&] {
        PairScan(JV, [&](std::string_view key, const json::Value &v) {
            if (!bs2rec::IsScalar(v))
                return;
            // Both spellings below write the same field, so if an object has the two, the later
            // one in the document decides.
            if (key == "code")
                Code = bs2rec::ToInt(v);
            else if (key == "name")
                Name = json::ValueText(v);
            else if (key == "description")
                Description = json::ValueText(v);
            else if (key == "alterable" || key == "alertable") // the server's own spelling
                Alterable = bs2rec::ToBool(v);
            else if (key == "enable_alert")
                EnableAlert = bs2rec::ToBool(v);
        });
    });
}

void TMarcatge::Load(const json::Value &JV) {
    Guarded([&] {
        PairScan(JV, [&](std::string_view key, const json::Value &v) {
            // Objects are dealt with first and always return, so an object under a scalar key such
            // as "id" is skipped and never reaches a conversion.
            if (v.IsObject()) {
                if (key == "user_id") {
                    // The user object names its identifier "user_id" rather than "id", so
                    // TIdName::Load would miss it; the group and device objects below use the
                    // plain keys and can go through that loader.
                    PairScan(v, [&](std::string_view k, const json::Value &x) {
                        if (!bs2rec::IsScalar(x))
                            return;
                        if (k == "user_id")
                            User.Id = json::ValueText(x);
                        else if (k == "name")
                            User.Name = json::ValueText(x);
                    });
                } else if (key == "user_group_id") {
                    UserGroup.Load(v);
                } else if (key == "device_id") {
                    Device.Load(v);
                }
                return;
            }
            if (!bs2rec::IsScalar(v))
                return;
            if (key == "id")
                Id = bs2rec::ToInt(v);
            else if (key == "server_datetime")
                ServerDatetime = json::ValueText(v);
            else if (key == "datetime")
                Datetime = json::ValueText(v);
            else if (key == "tna_key")
                TnaKey = bs2rec::ToInt(v);
            else if (key == "hint")
                Hint = json::ValueText(v);
        });
    });
}

namespace {

// Signs, spaces and decimal points fail the test, and so does an empty text, which Significant
// relies on.
bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros removed, keeping one digit, so that lengths compare as magnitudes.
std::string_view Significant(std::string_view s) {
    // The text must not be empty, since the all-zero branch takes its last character: "007"
    // becomes "7" and "000" becomes "0".
    size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? s.substr(s.size() - 1) : s.substr(first);
}

} // namespace

// Compares digit texts without converting them, so hints too long for any integer type still order
// correctly. For "0100" against "99" the zeros are dropped first, then three digits beat two and
// the result is true; equal numbers give false.
bool TMarcatge::HintBigger(const std::string &t_hint) const {
    // Both texts are checked before either is trimmed, and the error names the first bad one,
    // starting with Hint.
    for (const std::string *h : {&Hint, &t_hint})
        if (!AllDigits(*h))
            throw AppError("'" + *h + "' is not a valid integer value");
    std::string_view a = Significant(Hint), b = Significant(t_hint);
    if (a.size() != b.size())
        return a.size() > b.size();
    // Equal-length digit texts order exactly as their numbers do.
    return a > b;
}

std::string TMarcatge::DatetimeBigger(const std::string &t_datetime) const {
    if (t_datetime.empty())
        return Datetime;
    auto mine = dt::TryParseIso8601(Datetime);
    auto other = dt::TryParseIso8601(t_datetime);
    if (!mine || !other)
        return Datetime;
    // The parsed moments are compared, but the answer is one of the two original texts, unchanged
    // in format.
    return *mine > *other ? Datetime : t_datetime;
}

namespace {

// The value and the field name may arrive in either order, so both are collected before the record
// is built. An item of "Blue" with a custom_field named "Colour" gives Id "Colour" and Name
// "Blue".
void LoadCustomField(const json::Value &element, std::vector<std::unique_ptr<TIdName>> &into) {
    std::string fieldName, fieldValue;
    PairScan(element, [&](std::string_view key, const json::Value &v) {
        if (key == "item" && bs2rec::IsScalar(v)) {
            fieldValue = json::ValueText(v);
        } else if (key == "custom_field" && v.IsObject()) {
            PairScan(v, [&](std::string_view k, const json::Value &x) {
                if (k == "name" && bs2rec::IsScalar(x))
                    fieldName = json::ValueText(x);
            });
        }
    });
    // A field without a name could not be identified and is dropped; one with a name but no item
    // is kept with an empty value.
    if (fieldName.empty())
        return;
    auto field = std::make_unique<TIdName>();
    field->Id = fieldName;
    field->Name = fieldValue;
    into.push_back(std::move(field));
}

// Key lookup: each member is taken once, the first of its name.
void LoadCard(const json::Value &element, std::vector<std::unique_ptr<TCard>> &into) {
    // The record id is mandatory: an element without a scalar "id" adds no card.
    const json::Value *id = bs2rec::FindScalar(element, "id");
    if (!id)
        return;
    auto card = std::make_unique<TCard>();
    TCard &c = *card;
    c.Id = json::ValueText(*id);
    if (const json::Value *v = bs2rec::FindScalar(element, "card_id"))
        c.CardId = json::ValueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(element, "display_card_id"))
        c.DisplayCardId = json::ValueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(element, "status"))
        c.Status = bs2rec::ToInt(*v);
    // These flags accept only the text "true", so a 1 reads as false here, whereas FillCard in the
    // card client converts the same members with ToBool and reads it as true.
    if (const json::Value *v = bs2rec::FindScalar(element, "is_blocked"))
        c.IsBlocked = bs2rec::IsTrueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(element, "is_assigned"))
        c.IsAssigned = bs2rec::IsTrueText(*v);
    if (const json::Value *v = bs2rec::FindScalar(element, "mobile_card"))
        c.MobileCard = bs2rec::IsTrueText(*v);
    // Added last, so a status that fails to convert discards this card instead of leaving a
    // half-filled one in the list.
    into.push_back(std::move(card));
}

} // namespace

void TUser::Load(const json::Value &jv, bool load_photo) {
    Guarded([&] {
        PairScan(jv, [&](std::string_view key, const json::Value &v) {
            // The three structured keys come before the scalar filter, which would otherwise drop
            // their objects and arrays. Each returns even when its value has the wrong kind, so it
            // cannot fall through to the scalar chain.
            if (key == "user_group_id") {
                if (v.IsObject())
                    UserGroup.Load(v);
                return;
            }
            if (key == "user_custom_fields") {
                if (v.IsArray())
                    for (const auto &element : v.GetArray())
                        if (element.IsObject())
                            LoadCustomField(element, CampsAfegits);
                return;
            }
            if (key == "cards") {
                if (v.IsArray())
                    for (const auto &element : v.GetArray())
                        if (element.IsObject())
                            LoadCard(element, Cards);
                return;
            }
            if (!bs2rec::IsScalar(v))
                return;
            // Flags such as "disabled" and "photo_exists" stay as the server's text, while
            // "expired" is converted and can fail the Load. With load_photo false, a "photo"
            // member matches no branch and Photo keeps its earlier value.
            if (key == "user_id")
                UserId = json::ValueText(v);
            else if (key == "name")
                Name = json::ValueText(v);
            else if (key == "disabled")
                Disabled = json::ValueText(v);
            else if (key == "card_count")
                CardCount = bs2rec::ToInt(v);
            else if (key == "face_template_count" || key == "face_count") // the server's own spelling
                FaceTemplateCount = bs2rec::ToInt(v);
            else if (key == "fingerprint_template_count")
                FingerprintTemplateCount = bs2rec::ToInt(v);
            else if (key == "last_modified")
                LastModified = bs2rec::ToInt(v);
            else if (key == "email")
                Email = json::ValueText(v);
            else if (key == "phone")
                PhoneNumber = json::ValueText(v);
            else if (key == "password_exists")
                PasswordExist = json::ValueText(v);
            else if (key == "photo_exists")
                PhotoExist = json::ValueText(v);
            else if (key == "pin_exists")
                PinExist = json::ValueText(v);
            else if (key == "status")
                Status = json::ValueText(v);
            else if (key == "start_datetime")
                StartDatetime = bs2rec::ToDateTime(v);
            else if (key == "expiry_datetime")
                ExpiryDatetime = bs2rec::ToDateTime(v);
            else if (key == "expired")
                Expired = bs2rec::ToBool(v);
            else if (key == "photo" && load_photo)
                Photo = json::ValueText(v);
        });
    });
}

int TUsers::Find(const std::string &UserId) const {
    // A linear search in stored order; the position it yields holds only until the list is
    // changed.
    for (size_t i = 0; i < user.size(); ++i)
        if (user[i]->UserId == UserId)
            return static_cast<int>(i);
    return -1;
}

void TDevice::Load(const json::Value &JV) {
    Guarded([&] {
        PairScan(JV, [&](std::string_view key, const json::Value &v) {
            // An object can only fill the group or the type; under another key, even "status", it
            // is skipped here before a conversion could fail on it.
            if (v.IsObject()) {
                if (key == "device_group_id")
                    DeviceGroup.Load(v);
                else if (key == "device_type_id")
                    DeviceType.Load(v);
                return;
            }
            if (!bs2rec::IsScalar(v))
                return;
            if (key == "id")
                Id = json::ValueText(v);
            else if (key == "name")
                Name = json::ValueText(v);
            else if (key == "status")
                Status = bs2rec::ToInt(v);
        });
    });
}
