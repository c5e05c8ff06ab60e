// Cards of the BioStar 2 client against the simulator: paging through the card list, the card
// lookup and its stop rules, and both forms of card creation.
#include "Bs2SimFixture.h"

#include "bs2_api/BS2_API_CustomTypes.h"

#include <gtest/gtest.h>

using bs2test::ErrorOf;
using bs2test::SimTest;

namespace {

// Pads the number to four digits, so 7 becomes "C0007". It holds for 0 to 9999: with five digits
// the unsigned 4 - n.size() would wrap around and the string constructor would throw.
std::string Number(int i) {
    std::string n = std::to_string(i);
    return "C" + std::string(4 - n.size(), '0') + n;
}

// Every test starts logged in, with the cards below in place and an empty request log, so the
// requests it counts are its own.
class CardsTest : public SimTest {
protected:
    // 450 cards numbered C0000..C0449 with record ids 1..450; C0420 belongs to Ann, C0007 is blocked.
    void SetUp() override {
        // The base set-up comes first because it starts the simulator and makes the client record
        // its retry pauses instead of waiting.
        SimTest::SetUp();
        for (int i = 0; i < 450; ++i) {
            bs2sim::SimCard c;
            c.cardId = Number(i);
            c.blocked = i == 7;
            c.status = i == 7 ? 2 : 0;
            // AddCard returns the record id the simulator gave. It differs from the card number:
            // index 0 holds card C0000 with id "1".
            ids.push_back(sim.AddCard(c));
        }
        bs2sim::SimUser ann;
        ann.userId = "12";
        ann.name = "Ann Smith";
        // A user refers to cards by record id, not by card number.
        ann.cards = {ids[420]};
        sim.PutUser(ann);
        LogIn();
    }

    // The query strings of the requests to the card list, oldest first. It goes by path alone, so
    // a creation, which posts to the same path, would be listed too.
    std::vector<std::string> CardQueries() const {
        std::vector<std::string> q;
        for (const auto &r : sim.Requests())
            if (r.path == "/api/cards")
                q.push_back(r.query);
        return q;
    }

    // Record ids by card index: ids[i] belongs to the card Number(i).
    std::vector<std::string> ids;
};

TEST_F(CardsTest, ListReadsTheTotalOfAPage) {
    // A value no reply gives, so the check below proves that the call wrote the total.
    int32_t total = -1;
    const json::Value &jv = api.getCards(response, total, 400, 200);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(total, 450);
    auto req = Last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query, "offset=400&limit=200");
    EXPECT_EQ(req.Header("bs-session-id"), api.bs_session_id);
    // The last page is short: 450 cards less the offset of 400 leave 50 rows, while the total
    // still counts the whole list.
    EXPECT_EQ(jv["CardCollection"]["rows"].Size(), 50u);

    // A real server's totals come as strings or numbers; a collection without one counts 0.
    struct Case {
        const char *body;
        int32_t total;
    };
    // The total may be text, a number, null or missing, and the collection itself may be missing.
    // "rows" may also be an empty text instead of an array, which must not be taken for an error.
    for (const Case &c : {Case{R"({"CardCollection":{"rows":"","total":"0"},"Response":{"code":"0"}})", 0},
                          Case{R"({"CardCollection":{"total":31},"Response":{"code":"0"}})", 31},
                          Case{R"({"CardCollection":{"rows":[]},"Response":{"code":"0"}})", 0},
                          Case{R"({"CardCollection":{"total":null},"Response":{"code":"0"}})", 0},
                          Case{R"({"Response":{"code":"1"}})", 0}}) {
        ReplyOnce("GET", "cards", c.body);
        total = -1;
        api.getCards(response, total, 0, 200);
        EXPECT_EQ(total, c.total) << c.body;
    }
    // A total that is present but not a number is an error, unlike a missing one; read as 0 it
    // would make the list look empty.
    ReplyOnce("GET", "cards", R"({"CardCollection":{"total":"many"},"Response":{"code":"0"}})");
    EXPECT_EQ(ErrorOf([&] { api.getCards(response, total, 0, 200); }), "'many' is not a valid integer value");
}

TEST_F(CardsTest, LookupPagesBy200UntilTheTotalAndFillsTheCard) {
    TCard card;
    auto row = api.getCard(response, card, Number(420));
    // Card 420 lies on the third page, which covers 400 to 449, so the two pages before it are
    // read first.
    EXPECT_EQ(CardQueries(), (std::vector<std::string>{"offset=0&limit=200", "offset=200&limit=200",
                                                       "offset=400&limit=200"}));
    ASSERT_TRUE(response.ok);
    ASSERT_TRUE(row);
    EXPECT_EQ(json::ValueText((*row)["card_id"]), Number(420));
    EXPECT_EQ(card.CardId, Number(420));
    EXPECT_EQ(card.Id, ids[420]);
    EXPECT_EQ(card.DisplayCardId, Number(420));
    EXPECT_TRUE(card.IsAssigned);
    EXPECT_FALSE(card.IsBlocked);
    EXPECT_EQ(card.UserId, "12");
    EXPECT_EQ(card.UserName, "Ann Smith");

    // Found on the first page: one request. The same record filled from an unassigned row
    // forgets the user of the previous one.
    sim.ClearRequests();
    row = api.getCard(response, card, Number(7));
    EXPECT_EQ(CardQueries(), std::vector<std::string>{"offset=0&limit=200"});
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(card.CardId, Number(7));
    EXPECT_EQ(card.Status, 2);
    EXPECT_TRUE(card.IsBlocked);
    EXPECT_FALSE(card.IsAssigned);
    EXPECT_EQ(card.UserId, "");
    EXPECT_EQ(card.UserName, "");
}

TEST_F(CardsTest, AMissingCardReadsEveryPageOnceAndLeavesTheCard) {
    TCard card;
    card.CardId = "kept";
    card.UserId = "99";
    auto row = api.getCard(response, card, "c0001"); // numbers compare exactly
    EXPECT_FALSE(row);
    EXPECT_FALSE(response.ok);
    // The server accepted every page, yet ok is false: for a lookup, ok means that the card was
    // found. Code and message alone do not tell the two apart.
    EXPECT_EQ(response.code, "0"); // that of the last page
    EXPECT_EQ(response.message, "Success");
    // 450 cards in pages of 200 make three requests, the last one for the remaining 50.
    EXPECT_EQ(CardQueries().size(), 3u);
    EXPECT_EQ(card.CardId, "kept");
    EXPECT_EQ(card.UserId, "99");

    // An exact multiple of the page size ends at the last full page.
    ReplyOnce("GET", "cards", R"({"CardCollection":{"rows":"","total":"200"},"Response":{"code":"0"}})");
    sim.ClearRequests();
    // After the first page the next offset, 200, equals the total, so the lookup stops without
    // asking for an empty second page.
    EXPECT_FALSE(api.getCard(response, card, "x"));
    EXPECT_EQ(CardQueries().size(), 1u);
}

TEST_F(CardsTest, ARefusedOrFailingPageEndsTheLookup) {
    TCard card;
    card.CardId = "kept";
    bs2sim::Fault refuse;
    refuse.method = "GET";
    refuse.path = "cards";
    // Lets the first page through, so the refusal meets the request for offset 200.
    refuse.skip = 1;
    refuse.count = 1;
    refuse.status = 400;
    refuse.code = "104";
    refuse.message = "Invalid query parameter";
    sim.AddFault(refuse);
    auto row = api.getCard(response, card, "absent");
    // A refused page gives an empty object, whereas a card that is not in the list gives no row at
    // all. Callers can tell "not there" from "could not be read" by this.
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->IsObject());
    EXPECT_EQ(row->MemberCount(), 0u);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "104");
    EXPECT_EQ(CardQueries().size(), 2u);
    EXPECT_EQ(card.CardId, "kept");

    sim.ClearRequests();
    FailEvery("GET", "cards", 500);
    // A server error is raised instead of reported through the response, so it cannot be taken for
    // a missing card.
    EXPECT_EQ(ErrorOf([&] { api.getCard(response, card, Number(420)); }), "HTTPProtocolError:500");
    // The three requests are one page tried three times, not three pages.
    EXPECT_EQ(CardQueries().size(), 3u) << "the page read is tried three times";
    sim.ClearFaults();

    // A row that does not convert fails the lookup.
    ReplyOnce(
        "GET", "cards",
        R"({"CardCollection":{"rows":[{"card_id":"Z","status":"bad"}],"total":"1"},"Response":{"code":"0"}})");
    // The number matches, but the status is not an integer, so filling the card throws and the
    // lookup does not return a half-read card.
    EXPECT_EQ(ErrorOf([&] { api.getCard(response, card, "Z"); }), "'bad' is not a valid integer value");
}

TEST_F(CardsTest, CreationSendsTheNewCardBodyAndReadsTheNewId) {
    api.postCard(response, 1, 10, "12\"34", "2");
    EXPECT_TRUE(response.ok) << response.message;
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/cards");
    // Compared as text, so the order of the members and the quoting of the numbers count as well
    // as the values. The quote inside the card number must arrive escaped.
    EXPECT_EQ(req.body,
              R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},"card_id":"12\"34",)"
              R"("display_card_id":"12\"34","idDel":false,"wiegand_format_id":{"id":"2"}}]}})");
    EXPECT_EQ(sim.Cards().back().cardId, "12\"34");
    EXPECT_EQ(sim.Cards().back().cardTypeId, 1);

    // The server's creation reply has rows but no total; the new id comes from the first row.
    std::string newId = "stale";
    std::string text = api.postCard(response, newId, 0, 1, "NEW-1", "0");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(newId, sim.Cards().back().id);
    // The set-up made records 1 to 450 and the first creation above took 451, so this one is 452.
    EXPECT_EQ(newId, "452");
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText((*doc)["CardCollection"]["rows"][0]["id"]), "452");
    EXPECT_FALSE(json::FindPath(*doc, "CardCollection.total"));
}

TEST_F(CardsTest, CreationRefusedOrWithoutACardGivesNoId) {
    std::string newId = "stale";
    std::string text = api.postCard(response, newId, 0, 1, Number(3), "0"); // number already used
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "302");
    // The id is emptied on a refusal, so a caller that reuses its variable does not keep the id of
    // an earlier card.
    EXPECT_EQ(newId, "");
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "Response.code")), "302");

    struct Case {
        const char *body;
        bool ok;
        const char *id;
    };
    // A reply counts as a creation when it has a card: the total decides when there is one,
    // otherwise the rows do. A total of "0" therefore fails even with a row present, and rows
    // without a total pass. The id may be text or a number, and the first row's is taken.
    for (const Case &c : {
             Case{R"({"CardCollection":{"rows":[{"id":"9"}],"total":"1"},"Response":{"code":"0"}})", true,
                  "9"},
             Case{R"({"CardCollection":{"rows":[{"id":9},{"id":10}]},"Response":{"code":"0"}})", true, "9"},
             Case{R"({"CardCollection":{"rows":[{"id":"9"}],"total":"0"},"Response":{"code":"0"}})", false,
                  ""},
             Case{R"({"CardCollection":{"rows":""},"Response":{"code":"0"}})", false, ""},
             Case{R"({"Response":{"code":"0"}})", false, ""},
         }) {
        ReplyOnce("POST", "cards", c.body);
        newId = "stale";
        text = api.postCard(response, newId, 0, 1, "N", "0");
        EXPECT_EQ(response.ok, c.ok) << c.body;
        EXPECT_EQ(newId, c.id) << c.body;
        // The caller gets the server's reply back. Both sides are parsed and written again, so
        // differences in spacing do not count.
        EXPECT_EQ(json::ToText(*json::Parse(text)), json::ToText(*json::Parse(c.body)));
    }

    // These replies claim a card but hold no id, through missing rows or a row without one. That
    // raises an error, because the card may exist on the server and an empty id would hide it.
    for (const char *body :
         {R"({"CardCollection":{"rows":[],"total":"2"},"Response":{"code":"0"}})",
          R"({"CardCollection":{"rows":[{"card_id":"N"}],"total":"1"},"Response":{"code":"0"}})"}) {
        ReplyOnce("POST", "cards", body);
        std::string message = ErrorOf([&] { api.postCard(response, newId, 0, 1, "N", "0"); });
        EXPECT_NE(message.find("sent no card id"), std::string::npos) << message;
    }
}

} // namespace
