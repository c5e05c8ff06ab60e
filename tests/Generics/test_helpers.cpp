/*
 * Checks the small helpers for numbers, UTF-8 text, JSON and dates with tables of inputs and
 * expected results, then the HTTP client against a server on the loopback address. The helper
 * tests concentrate on the edges: what is refused, what is repaired and what is kept as it is. The
 * HTTP tests register their handlers first, start the server, and then send real requests, reading
 * back either the reply or what the server recorded.
 */
#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "Generics/StrUtils.h"

#include "support/LoopbackServer.h"
#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace std::chrono_literals;

// Accepts one optional sign and digits over the whole text, with no spaces, fraction or trailing
// letters. 2147483647 is the highest 32-bit value, so 2147483648 is refused and does not wrap
// round.
TEST(StrictInt, WholeTextOnly) {
    struct Row {
        const char *text;
        bool ok;
        int32_t value;
    } rows[] = {{"12", true, 12},
                {"-7", true, -7},
                {"+3", true, 3},
                {"0", true, 0},
                {"2147483647", true, 2147483647},
                {"12abc", false, 0},
                {"", false, 0},
                {" 1", false, 0},
                {"1 ", false, 0},
                {"2147483648", false, 0},
                {"+-1", false, 0},
                {"-", false, 0},
                {"1.0", false, 0}};
    for (const auto &r : rows) {
        auto v = strutil::TryParseInt32(r.text);
        EXPECT_EQ(v.has_value(), r.ok) << r.text;
        // The earlier check does not end the test when it fails, so the value is tested again
        // before it is read.
        if (r.ok && v) {
            EXPECT_EQ(*v, r.value) << r.text;
        }
    }
    // The throwing form is for callers that cannot go on without a number; the other returns an
    // empty optional for the same text.
    EXPECT_THROW(strutil::ParseInt32("12abc"), AppError);
}

TEST(Utf8, CodePointsAndCuts) {
    EXPECT_EQ(strutil::Utf8Length("Peña"), 4u);
    // Counts code points, so the cut never splits a two-byte letter: three characters here are
    // five bytes.
    EXPECT_EQ(strutil::Utf8Left("Núñez", 3), "Núñ");
    // Short texts and long ones cut alike: the bytes as they are up to the count, invalid ones too.
    EXPECT_EQ(strutil::Utf8Left("Núñez", 5), "Núñez");
    // The text has 5 code points in 7 bytes, so this count equals the byte length but exceeds the
    // number of characters.
    EXPECT_EQ(strutil::Utf8Left("Núñez", 7), "Núñez");
    // Nothing is cut off here, so the invalid byte comes back unchanged. The literals are split
    // because "b" is a hex digit and would otherwise be read as part of the \xff escape.
    EXPECT_EQ(strutil::Utf8Left("a\xff"
                                "b",
                                3),
              "a\xff"
              "b");
    // One byte longer, so a real cut takes place, and the invalid byte in the kept part becomes
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(strutil::Utf8Left("a\xff"
                                "bc",
                                3),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(strutil::Utf8Left("", 0), "");
    EXPECT_EQ(strutil::ToUpperUtf8("refresh users ñ"), "REFRESH USERS Ñ");
    // Invalid bytes never fail: each is one replacement character.
    EXPECT_EQ(strutil::DecodeUtf8("\xff\xfe").size(), 2u);
    EXPECT_EQ(strutil::PercentEncode("a b/c?d=1&+"), "a%20b%2Fc%3Fd%3D1%26%2B");
    // The trailing separator counts: the pieces are "a", "b" and an empty one.
    EXPECT_EQ(strutil::Split("a;b;", ';').size(), 3u);
}

TEST(Json, ValueTextAndPaths) {
    auto doc =
        json::Parse(R"({"s":"x","n":12,"neg":-3,"d":1.5,"t":true,"f":false,"z":null,"o":{"a":{"b":"deep"}},
                               "dup":1,"dup":2,"arr":[1]})");
    // Must stop the test on failure, since the lines below dereference the document.
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText((*doc)["s"]), "x");
    EXPECT_EQ(json::ValueText((*doc)["n"]), "12");
    EXPECT_EQ(json::ValueText((*doc)["neg"]), "-3");
    EXPECT_EQ(json::ValueText((*doc)["d"]), "1.5");
    EXPECT_EQ(json::ValueText((*doc)["t"]), "true");
    EXPECT_EQ(json::ValueText((*doc)["f"]), "false");
    EXPECT_EQ(json::ValueText((*doc)["z"]), "null");
    // Arrays have no value text and give an empty string, whereas null gives the word "null".
    EXPECT_EQ(json::ValueText((*doc)["arr"]), "");
    ASSERT_TRUE(json::FindPath(*doc, "o.a.b"));
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "o.a.b")), "deep");
    EXPECT_EQ(json::FindPath(*doc, "o.x.b"), nullptr);
    // "s" holds a string, so there is nothing to step into. The result is a null pointer, as for a
    // missing name, and not an error.
    EXPECT_EQ(json::FindPath(*doc, "s.a"), nullptr);
    EXPECT_EQ(json::ValueText(*json::FindFirst(*doc, "dup")), "1"); // the first of two
    EXPECT_EQ(json::Parse(""), nullptr);
    // Anything after the first complete value makes the whole text invalid, and so does an empty
    // text.
    EXPECT_EQ(json::Parse("{} x"), nullptr);
    EXPECT_EQ(json::ToPrettyText(*json::Parse(R"({"a":[1]})")), "{\n    \"a\": [\n        1\n    ]\n}");
}

// A text without a zone is taken as UTC, and an offset is subtracted: 10:20:30.5+02:00 becomes
// 08:20:30.500, while 00:30 at -0130 becomes 02:00. The fraction is a decimal one, so ".5" is 500
// milliseconds. Impossible dates and trailing text are refused.
TEST(DateTime, IsoParsingAndFormatting) {
    struct Row {
        const char *text;
        const char *utc; // nullptr: must not parse
    } rows[] = {
        {"2001-01-01T00:00:00.00Z", "2001-01-01T00:00:00.000Z"},
        {"2001-01-01T00:00:00", "2001-01-01T00:00:00.000Z"},
        {"2024-05-01T10:20:30.123Z", "2024-05-01T10:20:30.123Z"},
        {"2024-05-01T10:20:30.5+02:00", "2024-05-01T08:20:30.500Z"},
        {"2024-05-01T00:30:00-0130", "2024-05-01T02:00:00.000Z"},
        {"2024-05-01", "2024-05-01T00:00:00.000Z"},
        {"2024-02-30T00:00:00Z", nullptr},
        {"2024-05-01T25:00:00Z", nullptr},
        {"2024-05-01T10:20:30Zjunk", nullptr},
        {"", nullptr},
        {"yesterday", nullptr},
    };
    for (const auto &r : rows) {
        auto t = dt::TryParseIso8601(r.text);
        if (!r.utc) {
            EXPECT_FALSE(t.has_value()) << r.text;
        } else {
            ASSERT_TRUE(t.has_value()) << r.text;
            EXPECT_EQ(dt::FormatIsoUtc(*t), r.utc) << r.text;
        }
    }
    // The unset date is a real point in time, 30 December 1899, so it can be formatted and
    // compared like any other.
    EXPECT_EQ(dt::YearOf(dt::Unset()), 1899);
    EXPECT_EQ(dt::FormatIsoUtc(dt::Unset()), "1899-12-30T00:00:00.000Z");
    // Day first, then month: this is 1 March and not 3 January.
    EXPECT_EQ(dt::FormatIsoUtc(dt::ParseDdMmYyyy("01/03/2024")), "2024-03-01T00:00:00.000Z");
    // Every field at its widest, and years outside four digits, which keep the printf form.
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(9999, 12, 31, 23, 59, 59) + std::chrono::milliseconds(999)),
              "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(1, 2, 3, 4, 5, 6) + std::chrono::milliseconds(7)),
              "0001-02-03T04:05:06.007Z");
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(10000, 1, 1)), "10000-01-01T00:00:00.000Z");
    // The padding to four places counts the minus sign, which leaves three digits for the year.
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(-1, 1, 1)), "-001-01-01T00:00:00.000Z");
    // The form is right but the date does not exist; the next text is a real date but lacks the
    // two-digit day and month.
    EXPECT_THROW(dt::ParseDdMmYyyy("31/02/2024"), AppError);
    EXPECT_THROW(dt::ParseDdMmYyyy("1/3/2024"), AppError);
}

class HttpServerTest : public ::testing::Test {
protected:
    // Routes are registered before the server starts. Each test gets its own fixture object, and
    // with it its own server.
    void SetUp() override {
        auto &server_ = srv_.server;
        // The request body is pasted into the reply as raw JSON, so a test has to send valid JSON
        // or nothing; an empty body becomes an empty JSON string.
        server_.Post("/echo", [](const httplib::Request &req, httplib::Response &res) {
            // A missing header also reads as an empty text, so the reply reports its presence
            // separately.
            std::string hdr = req.get_header_value("X-Empty", 0);
            res.set_header("X-Method", req.method);
            res.set_content("{\"body\":" + std::string(req.body.empty() ? "\"\"" : req.body) +
                                ",\"empty\":\"" + hdr +
                                "\",\"has\":" + (req.has_header("X-Empty") ? "true" : "false") + "}",
                            "application/json");
        });
        server_.Get("/status/503", [](const httplib::Request &, httplib::Response &res) {
            res.status = 503;
            res.set_content("down", "text/plain");
        });
        server_.Get("/slow", [](const httplib::Request &, httplib::Response &res) {
            // Must stay longer than the stall timeout set by the test that asks for this route.
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        srv_.Start();
    }
    std::string Url(const std::string &path) { return srv_.url(path); }
    testsupport::LoopbackServer srv_;
};

TEST_F(HttpServerTest, StatusHeadersAndBody) {
    http::Client c;
    http::Request r;
    r.method = "POST";
    r.url = Url("/echo");
    r.headers = {{"X-Empty", ""}};
    r.hasBody = true;
    r.body = R"({"a":1})";
    r.contentType = "application/json";
    auto resp = c.Execute(r);
    EXPECT_EQ(resp.status, 200);
    // The server sets "X-Method", so this also checks that header names are looked up without
    // regard to case.
    EXPECT_EQ(resp.GetHeader("x-method"), "POST");
    // (httplib drops headers with empty values, so only the body and status are checked here)
    EXPECT_EQ(resp.body.substr(0, 27), R"({"body":{"a":1},"empty":"",)");

    http::Request g;
    // No method is set, and the route answers GET only, so the request relies on GET being the
    // default.
    g.url = Url("/status/503");
    auto r2 = c.Execute(g); // the same connection, and a status is not an error here
    EXPECT_EQ(r2.status, 503);
    EXPECT_EQ(r2.body, "down");
}

// One client sends requests of every kind in turn: none carries the method, body or headers of
// the one before.
TEST(HttpClient, EachRequestCarriesOnlyItsOwnMethodBodyAndHeaders) {
    testsupport::LoopbackServer srv;
    // Requests are sent one at a time, each waiting for its reply, so the entries stand in sending
    // order.
    std::vector<std::string> seen; // method, body, Content-Type, X-A and Content-Length of each
    auto record = [&seen](const httplib::Request &req, httplib::Response &res) {
        seen.push_back(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") + "|" +
                       req.get_header_value("X-A") + "|" + req.get_header_value("Content-Length"));
        res.set_content("ok", "text/plain");
    };
    srv.server.Get("/r", record);
    srv.server.Post("/r", record);
    srv.server.Put("/r", record);
    srv.server.Delete("/r", record);
    srv.Start();

    http::Client c;
    // An absent body and an empty one differ: only the second sets `hasBody` and a content type.
    auto send = [&](const std::string &method, std::optional<std::string> body,
                    std::vector<http::Header> headers = {}) {
        http::Request r;
        r.method = method;
        r.url = srv.url("/r");
        r.headers = std::move(headers);
        if (body) {
            r.hasBody = true;
            r.body = *body;
            r.contentType = "application/json";
        }
        EXPECT_EQ(c.Execute(r).body, "ok") << method;
    };
    // The order is chosen so that leftovers would show: requests without a body follow ones with a
    // body, and the DELETE after this POST would reveal its X-A header too.
    send("POST", R"({"a":1})", {{"X-A", "1"}});
    send("DELETE", std::nullopt);
    send("GET", std::nullopt);
    send("PUT", R"({"b":2})");
    send("DELETE", std::nullopt, {{"X-A", "2"}});
    // An empty body is still announced with Content-Length 0 and its content type, unlike the GET
    // after it, which sends neither.
    send("POST", "");
    send("GET", std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(POST|{"a":1}|application/json|1|7)",
                        "DELETE||||",
                        "GET||||",
                        R"(PUT|{"b":2}|application/json||7)",
                        "DELETE|||2|",
                        "POST||application/json||0",
                        "GET||||",
                    }));
}

TEST_F(HttpServerTest, StalledReplyTimesOutAndNothingListeningFails) {
    http::Client c;
    // One second against a handler that sleeps for three, so the client gives up well before the
    // reply arrives.
    c.SetStallTimeout(1s);
    http::Request r;
    r.url = Url("/slow");
    EXPECT_THROW(c.Execute(r), AppError);

    http::Request dead;
    dead.url = "http://127.0.0.1:1/none";
    try {
        c.Execute(dead);
        FAIL() << "no error";
    } catch (const AppError &e) {
        // The message has to name the host, so that a failed connection can be traced to the
        // address that was tried.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}
