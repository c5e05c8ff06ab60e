// Doors, devices and Wiegand formats of the BioStar 2 client against the simulator.
#include "Bs2SimFixture.h"

#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include <gtest/gtest.h>

using bs2test::ErrorOf;
using bs2test::SimTest;

namespace {

// Doors 7 and 8 join the ones the simulator already holds, ids 1 and 2 in the listing below. Door
// 7 opens on request and door 8 refuses, so one fixture covers both outcomes. The doors are put in
// place before LogIn, so each test starts with them present and a session open.
class DoorsTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        sim.PutDoor(bs2sim::SimDoor{7, "Loading bay", 1, "542192310", true, 0});
        sim.PutDoor(bs2sim::SimDoor{8, "Archive", 1, "541531029", false, 0});
        LogIn();
    }

    // Reads the count from the simulator's own state, not from a reply. An unknown id gives -1,
    // which keeps a missing door distinct from one that was never opened, at 0.
    int OpenCount(int id) const {
        for (const auto &d : sim.Doors())
            if (d.id == id)
                return d.openCount;
        return -1;
    }
};

TEST_F(DoorsTest, ListSendsTheSearchBodyAndReadsTheRowsInEitherTyping) {
    TIdNames doors;
    const json::Value &jv = api.DoorList(response, doors);
    ASSERT_TRUE(response.ok);
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v2/doors/search");
    EXPECT_EQ(req.body, R"({"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"})");
    EXPECT_TRUE(json::FindPath(jv, "DoorCollection.total")->IsString());
    auto names = [&] {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto &d : doors)
            got.emplace_back(d->Id, d->Name);
        return got;
    };
    const std::vector<std::pair<std::string, std::string>> all = {
        {"8", "Archive"}, {"7", "Loading bay"}, {"1", "Main entrance"}, {"2", "Warehouse"}};
    EXPECT_EQ(names(), all);
    sim.SetSwitch("doors-search-typing", "typed");
    doors.clear();
    const json::Value &typed = api.DoorList(response, doors);
    EXPECT_TRUE(json::FindPath(typed, "DoorCollection.total")->IsNumber());
    EXPECT_EQ(names(), all);

    // The rows are read whatever the code says, and appended.
    ReplyOnce(
        "POST", "v2/doors/search",
        R"({"Response":{"code":"20","message":"x"},"DoorCollection":{"rows":[{"id":3,"name":"Gate","id":4}]}})");
    api.DoorList(response, doors);
    EXPECT_FALSE(response.ok);
    ASSERT_EQ(doors.size(), 5u);
    EXPECT_EQ(doors[4]->Id, "4"); // pair scan: the later duplicate wins
    EXPECT_EQ(doors[4]->Name, "Gate");

    ReplyOnce("POST", "v2/doors/search", R"({"DoorCollection":{"rows":""},"Response":{"code":"0"}})");
    api.DoorList(response, doors);
    EXPECT_EQ(doors.size(), 5u);
}

TEST_F(DoorsTest, OpenSendsOneDoorAndReadsTheAggregateCode) {
    const json::Value &jv = api.DoorOpen(response, 7);
    EXPECT_TRUE(response.ok) << response.message;
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/doors/open");
    EXPECT_EQ(req.body, R"({"DoorCollection":{"total":1,"rows":[{"id":7}]}})");
    EXPECT_EQ(OpenCount(7), 1);
    EXPECT_EQ(json::ValueText(jv["DoorResponse"]["rows"][0]["code"]), "0");

    // A door that does not open is a refusal in the reply, not a failure.
    struct Case {
        int door;
        const char *rowCode;
    };
    for (const Case &c : {Case{8, "1001"}, Case{99, "601"}}) {
        const json::Value &r = api.DoorOpen(response, c.door);
        EXPECT_FALSE(response.ok) << c.door;
        EXPECT_EQ(response.code, "8");
        EXPECT_EQ(json::ValueText(r["DoorResponse"]["rows"][0]["code"]), c.rowCode);
    }
    EXPECT_EQ(OpenCount(8), 0);

    FailOnce("POST", "doors/open", 500);
    EXPECT_EQ(ErrorOf([&] { api.DoorOpen(response, 7); }), "HTTPProtocolError:500");
}

TEST_F(DoorsTest, DevicesLoadOnlyFromAnAcceptedReply) {
    // The quotes in the name check that it survives JSON escaping and parsing. This device is
    // listed third, hence index 2 below.
    sim.PutDevice(bs2sim::SimDevice{"1000", "Turnstile \"A\"", 0, 2, "Lobby", "9", "FaceStation"});
    TDevices devices;
    auto doc = api.getDevicesList(response, devices);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(Last().method, "GET");
    EXPECT_EQ(Last().path, "/api/devices");
    ASSERT_EQ(devices.device.size(), 3u);
    const TDevice &t = *devices.device[2];
    EXPECT_EQ(t.Id, "1000");
    EXPECT_EQ(t.Name, "Turnstile \"A\"");
    EXPECT_EQ(t.Status, 0);
    EXPECT_EQ(t.DeviceGroup.Id, "2");
    EXPECT_EQ(t.DeviceGroup.Name, "Lobby");
    EXPECT_EQ(t.DeviceType.Id, "9");
    EXPECT_EQ(t.DeviceType.Name, "FaceStation");
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "DeviceCollection.total")), "3");

    // With code 10 the row for id 5 is ignored: the returned document is empty and the list keeps
    // its three earlier devices.
    ReplyOnce("GET", "devices", R"({"DeviceCollection":{"rows":[{"id":"5"}]},"Response":{"code":"10"}})");
    doc = api.getDevicesList(response, devices);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(doc->MemberCount(), 0u);
    EXPECT_EQ(devices.device.size(), 3u);

    // The canned reply served a single request, so this call gets the simulator's three devices
    // again.
    const json::Value &raw = api.getDevices(response);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(raw["DeviceCollection"]["rows"].Size(), 3u);
}

TEST_F(DoorsTest, WiegandFormatsLoadEvenFromARefusedReply) {
    TWiegandFormats formats;
    api.getWiegandFormats(response, formats);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(Last().path, "/api/cards/wiegand_formats");
    ASSERT_EQ(formats.wiegandFormat.size(), 5u);
    EXPECT_EQ(formats.wiegandFormat[0]->Id, "0");
    EXPECT_EQ(formats.wiegandFormat[0]->Name, "26 bit SIA Standard-H10301");
    EXPECT_EQ(formats.wiegandFormat[0]->Length, 26);

    ReplyOnce(
        "GET", "cards/wiegand_formats",
        R"({"WiegandFormatCollection":{"rows":[{"id":"9","name":"Odd","length":"40"}]},"Response":{"code":"3"}})");
    // Unlike the device list, this one takes the row despite code 3, growing from 5 to 6. The
    // length arrives as the string "40" and is converted to the integer 40.
    api.getWiegandFormats(response, formats);
    EXPECT_FALSE(response.ok);
    ASSERT_EQ(formats.wiegandFormat.size(), 6u);
    EXPECT_EQ(formats.wiegandFormat[5]->Length, 40);

    // An accepted code does not excuse bad data: a length that is not a number throws, and the
    // message quotes the offending text.
    ReplyOnce("GET", "cards/wiegand_formats",
              R"({"WiegandFormatCollection":{"rows":[{"id":"9","length":"long"}]},"Response":{"code":"0"}})");
    EXPECT_EQ(ErrorOf([&] { api.getWiegandFormats(response, formats); }),
              "'long' is not a valid integer value");
}

} // namespace
