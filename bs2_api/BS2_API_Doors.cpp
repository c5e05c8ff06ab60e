// Doors, devices and Wiegand formats of the BioStar 2 client.
#include "bs2_api/BS2_API.h"

#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "bs2_api/BS2_API_Detail.h"

using bs2detail::BodyWriter;
using bs2detail::ForEachRow;
using bs2detail::Guarded;
using bs2detail::WriteMember;

// The body asks for at most 1000 rows in a single request; no further page is requested.
const json::Value &TDM_BS2API::DoorList(TResponse &response) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "limit");
        b.w.Int(1000);
        WriteMember(b.w, "search_text", "");
        WriteMember(b.w, "door_group_id", "1");
        WriteMember(b.w, "order_by", "name:false");
        b.w.EndObject();
        // Send receives the address of this string, so it has to be a named local that lives until
        // the call returns.
        std::string body = b.Text();
        return Send(response, Method::Post, "v2/doors/search", &body, Kind::Read);
    });
}

// Doors are appended to whatever the list already holds, so a caller that reuses a list clears it
// first. A reply without a DoorCollection object adds nothing and raises no error here.
const json::Value &TDM_BS2API::DoorList(TResponse &response, TIdNames &doors) {
    return Guarded([&]() -> const json::Value & {
        const json::Value &jv = DoorList(response);
        ForEachRow(jv, "DoorCollection", [&](const json::Value &row) {
            // The record is loaded before it joins the list, so a Load that throws leaves no
            // half-filled door behind.
            auto door = std::make_unique<TIdName>();
            door->Load(row);
            doors.push_back(std::move(door));
        });
        return jv;
    });
}

// For door_id 7 the body is {"DoorCollection":{"total":1,"rows":[{"id":7}]}}. The total is fixed
// at 1 because one row is written.
const json::Value &TDM_BS2API::DoorOpen(TResponse &response, int32_t door_id) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "DoorCollection");
        b.w.StartObject();
        json::WriteKey(b.w, "total");
        b.w.Int(1);
        json::WriteKey(b.w, "rows");
        b.w.StartArray();
        b.w.StartObject();
        json::WriteKey(b.w, "id");
        b.w.Int(door_id);
        b.w.EndObject();
        b.w.EndArray();
        b.w.EndObject();
        b.w.EndObject();
        std::string body = b.Text();
        return Send(response, Method::Post, "doors/open", &body);
    });
}

const json::Value &TDM_BS2API::getDevices(TResponse &response) {
    return Guarded([&]() -> const json::Value & { return Send(response, Method::Get, "devices", nullptr); });
}

// If response.ok is false after ReadResponse, the caller gets a new empty object and devices stays
// as it was. Otherwise rows are appended, and TakeReply comes after the walk because the rows are
// read through jv until then.
json::DocumentPtr TDM_BS2API::getDevicesList(TResponse &response, TDevices &devices) {
    return Guarded([&]() -> json::DocumentPtr {
        const json::Value &jv = getDevices(response);
        ReadResponse(response, jv);
        if (!response.ok)
            return json::NewObject();
        ForEachRow(jv, "DeviceCollection", [&](const json::Value &row) {
            devices.device.push_back(std::make_unique<TDevice>());
            devices.device.back()->Load(row);
        });
        return TakeReply();
    });
}

const json::Value &TDM_BS2API::getWiegandFormats(TResponse &response, TWiegandFormats &wiegandFormats) {
    return Guarded([&]() -> const json::Value & {
        // Cleared first, so that an exception from Exchange cannot leave a true value from an
        // earlier call in response.
        response.ok = false;
        Exchange(Method::Get, "cards/wiegand_formats", nullptr, Kind::Read);
        const json::Value &jv = ParseReply(response);
        ForEachRow(jv, "WiegandFormatCollection", [&](const json::Value &row) {
            wiegandFormats.wiegandFormat.push_back(std::make_unique<TWiegandFormat>());
            wiegandFormats.wiegandFormat.back()->Load(row);
        });
        ReadResponse(response, jv);
        return jv;
    });
}
