#pragma once

// Records of the BioStar 2 data model: users and their cards, devices, events and event types.
// Each Load copies the members it knows from a parsed JSON object; other members are ignored.
// A JSON null counts as an absent member, a member of the wrong kind (an object where a text is
// expected, a text where an object is expected, ...) is skipped, and a value that does not
// convert fails the Load with an AppError (fields set before keep their new values).
#include "bs2_api/BS2_API2_CustomTypes.h"

#include "Generics/DateTime.h"
#include "Generics/Json.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Value rules shared by the record loaders and the client's own decoding of replies.
namespace bs2rec {

// A string, a number or a boolean. Null, objects and arrays carry no value to copy.
bool IsScalar(const json::Value &v);
// First member `name` of obj when it is a scalar; null otherwise (absent, null or wrong kind).
const json::Value *FindScalar(const json::Value &obj, std::string_view name);
// Decimal 32-bit integer of the value text; AppError when it is not one.
int32_t ToInt(const json::Value &v);
// "true" or "false" in any letter case, or a number (0 false, any other true); AppError otherwise.
bool ToBool(const json::Value &v);
// True exactly when the value text is "true" (a JSON true or the string "true").
bool IsTrueText(const json::Value &v);
// ISO 8601 (no zone means UTC); an empty text is the unset date-time; AppError when unparsable.
dt::TDateTime ToDateTime(const json::Value &v);

} // namespace bs2rec

class TEventType {
public:
    int32_t Code = 0;
    std::string Name;
    std::string Description;
    bool Alterable = false;
    bool EnableAlert = false;
    std::string MessageKey; // never filled by Load

    TEventType() = default;
    TEventType(const TEventType &) = delete;
    TEventType &operator=(const TEventType &) = delete;

    // Pair scan of "code", "name", "description", "alterable" (or "alertable"), "enable_alert".
    void Load(const json::Value &JV);
};

class TEventTypes {
public:
    std::vector<std::unique_ptr<TEventType>> eventTypes;
    std::string message;
    std::string status_code;

    TEventTypes() = default;
    TEventTypes(const TEventTypes &) = delete;
    TEventTypes &operator=(const TEventTypes &) = delete;
};

// One access event (a clocking).
class TMarcatge {
public:
    int32_t Id = 0;
    int32_t Index = 0;          // not filled by Load
    std::string Datetime;       // as the server sends it
    uint32_t DataSeg = 0;       // not filled by Load
    uint32_t HoraSeg = 0;       // not filled by Load
    std::string ServerDatetime; // as the server sends it
    std::string TType;          // not filled by Load
    std::string Level;          // not filled by Load
    int32_t TnaKey = 0;
    std::string Hint; // a non-negative decimal number of any length, used for ordering
    TIdName Device;
    TIdName Door;         // not filled by Load
    TEventType EventType; // not filled by Load
    TIdName User;
    TIdName UserGroup;

    TMarcatge() = default;
    TMarcatge(const TMarcatge &) = delete;
    TMarcatge &operator=(const TMarcatge &) = delete;

    // Pair scan of "id", "server_datetime", "datetime", "tna_key", "hint", and the objects
    // "user_id" ("user_id", "name"), "user_group_id" and "device_id" ("id", "name").
    void Load(const json::Value &JV);

    // Whether Hint is numerically greater than t_hint. AppError when either is empty or not
    // made of digits only.
    bool HintBigger(const std::string &t_hint) const;
    // The later of Datetime and t_datetime (a tie gives t_datetime); Datetime when t_datetime
    // is empty or either text does not parse.
    std::string DatetimeBigger(const std::string &t_datetime) const;
};

class TCard {
public:
    std::string Id; // the server's record identifier of the card
    std::string CardId;
    std::string DisplayCardId;
    int32_t Status = 0;
    bool IsBlocked = false;
    bool IsAssigned = false;
    bool MobileCard = false;
    std::string UserId;
    std::string UserName;

    TCard() = default;
    TCard(const TCard &) = delete;
    TCard &operator=(const TCard &) = delete;
};

class TUser {
public:
    std::string UserId;
    std::string Name;
    std::string Disabled = "false"; // the server's flag as text
    int32_t CardCount = 0;
    int32_t FaceTemplateCount = 0;
    int32_t FingerprintTemplateCount = 0;
    int32_t LastModified = 0;
    std::string Email;
    std::string PhoneNumber;
    std::string PasswordExist;
    std::string PhotoExist;
    std::string Photo; // only loaded on request
    std::string PinExist;
    std::string Status;
    dt::TDateTime StartDatetime = dt::Unset();
    dt::TDateTime ExpiryDatetime = dt::Unset();
    bool Expired = false;
    TIdName UserGroup;
    std::vector<std::unique_ptr<TIdName>> CampsAfegits; // Id = custom field name, Name = value
    std::vector<std::unique_ptr<TCard>> Cards;

    TUser() = default;
    TUser(const TUser &) = delete;
    TUser &operator=(const TUser &) = delete;

    // Pair scan of the user object; appends to CampsAfegits and Cards (never clears them).
    void Load(const json::Value &jv, bool load_photo);
};

class TUsers {
public:
    std::vector<std::unique_ptr<TUser>> user;
    std::string message;
    std::string status_code;
    int32_t total = 0;

    TUsers() = default;
    TUsers(const TUsers &) = delete;
    TUsers &operator=(const TUsers &) = delete;

    // Zero-based position of the first user whose UserId equals UserId exactly; -1 when none.
    int Find(const std::string &UserId) const;
};

class TDevice {
public:
    std::string Id;
    std::string Name;
    int32_t Status = 0;
    TIdName DeviceGroup;
    TIdName DeviceType;

    TDevice() = default;
    TDevice(const TDevice &) = delete;
    TDevice &operator=(const TDevice &) = delete;

    // Pair scan of "id", "name", "status" and the objects "device_group_id", "device_type_id".
    void Load(const json::Value &JV);
};

class TDevices {
public:
    std::vector<std::unique_ptr<TDevice>> device;
    std::string message;
    std::string status_code;
    int32_t total = 0;

    TDevices() = default;
    TDevices(const TDevices &) = delete;
    TDevices &operator=(const TDevices &) = delete;
};
