/*
 * Checks the helpers for numbers, UTF-8, JSON, dates and HTTP. The parsers are fed tables or
 * single texts, with refused input next to accepted input. The HTTP tests start a server on the
 * loopback interface, register its handlers before starting it, and compare what the client
 * returns with what the handlers saw or sent. Batch tests also use a server that counts
 * overlapping requests, and the JSON reader is tested both on whole texts and on texts handed over
 * in pieces.
 */
#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "Generics/StrUtils.h"

#include "support/LoopbackServer.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

// The number must fill the whole text: a single sign is allowed, but spaces, trailing characters
// and values beyond 32 bits are refused. 2147483647 passes and 2147483648 does not.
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
        // A failed EXPECT does not leave the loop, so the value is checked again before it is
        // dereferenced.
        if (r.ok && v) {
            EXPECT_EQ(*v, r.value) << r.text;
        }
    }
    EXPECT_THROW(strutil::ParseInt32("12abc"), AppError);
}

TEST(Utf8, CodePointsAndCuts) {
    // Counts code points, not bytes: ñ takes two bytes, so this text has five bytes but length 4.
    EXPECT_EQ(strutil::Utf8Length("Peña"), 4u);
    EXPECT_EQ(strutil::Utf8Left("Núñez", 3), "Núñ");
    // Short texts and long ones cut alike: the bytes as they are up to the count, invalid ones too.
    EXPECT_EQ(strutil::Utf8Left("Núñez", 5), "Núñez");
    // 7 is the byte length of this text, which has only five characters; a count beyond the end
    // returns it whole.
    EXPECT_EQ(strutil::Utf8Left("Núñez", 7), "Núñez");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    // With three characters and a count of 3 nothing is cut, and the invalid byte stays as it is.
    EXPECT_EQ(strutil::Utf8Left("a\xff"
                                "b",
                                3),
              "a\xff"
              "b");
    // Here a fourth character is really cut off, and the invalid byte comes back as the
    // replacement character U+FFFD, in UTF-8 EF BF BD.
    EXPECT_EQ(strutil::Utf8Left("a\xff"
                                "bc",
                                3),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(strutil::Utf8Left("", 0), "");
    EXPECT_EQ(strutil::ToUpperUtf8("refresh users ñ"), "REFRESH USERS Ñ");
    // Invalid bytes never fail: each is one replacement character.
    EXPECT_EQ(strutil::DecodeUtf8("\xff\xfe").size(), 2u);
    // A space becomes %20, not a plus sign, and the separators / ? = & are encoded too, so the
    // result can stand as one value inside a URL.
    EXPECT_EQ(strutil::PercentEncode("a b/c?d=1&+"), "a%20b%2Fc%3Fd%3D1%26%2B");
    // The separator at the end counts: the pieces are a, b and an empty one.
    EXPECT_EQ(strutil::Split("a;b;", ';').size(), 3u);
}

TEST(Json, ValueTextAndPaths) {
    auto doc =
        json::Parse(R"({"s":"x","n":12,"neg":-3,"d":1.5,"t":true,"f":false,"z":null,"o":{"a":{"b":"deep"}},
                               "dup":1,"dup":2,"arr":[1]})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText((*doc)["s"]), "x");
    EXPECT_EQ(json::ValueText((*doc)["n"]), "12");
    EXPECT_EQ(json::ValueText((*doc)["neg"]), "-3");
    EXPECT_EQ(json::ValueText((*doc)["d"]), "1.5");
    EXPECT_EQ(json::ValueText((*doc)["t"]), "true");
    EXPECT_EQ(json::ValueText((*doc)["f"]), "false");
    EXPECT_EQ(json::ValueText((*doc)["z"]), "null");
    // An array has no single value to show, so its text is empty, unlike null, which gives the
    // word.
    EXPECT_EQ(json::ValueText((*doc)["arr"]), "");
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_TRUE(json::FindPath(*doc, "o.a.b"));
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "o.a.b")), "deep");
    // A path gives nullptr when a step is missing, and also, as in the next check, when it tries
    // to go on below a string.
    EXPECT_EQ(json::FindPath(*doc, "o.x.b"), nullptr);
    EXPECT_EQ(json::FindPath(*doc, "s.a"), nullptr);
    EXPECT_EQ(json::ValueText(*json::FindFirst(*doc, "dup")), "1"); // the first of two
    EXPECT_EQ(json::Parse(""), nullptr);
    // A complete value followed by more text is refused, not read up to the point where it ends.
    EXPECT_EQ(json::Parse("{} x"), nullptr);
    EXPECT_EQ(json::ToPrettyText(*json::Parse(R"({"a":[1]})")), "{\n    \"a\": [\n        1\n    ]\n}");
}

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
    // Times are compared after conversion to UTC: 10:20:30.5+02:00 becomes 08:20:30.500, and 00:30
    // at -0130 becomes 02:00. A text without a zone is taken as UTC, and one without a time as
    // midnight.
    for (const auto &r : rows) {
        auto t = dt::TryParseIso8601(r.text);
        if (!r.utc) {
            EXPECT_FALSE(t.has_value()) << r.text;
        } else {
            ASSERT_TRUE(t.has_value()) << r.text;
            EXPECT_EQ(dt::FormatIsoUtc(*t), r.utc) << r.text;
        }
    }
    // The unset value is an ordinary date, 30 December 1899, so it can be formatted like the
    // others.
    EXPECT_EQ(dt::YearOf(dt::Unset()), 1899);
    EXPECT_EQ(dt::FormatIsoUtc(dt::Unset()), "1899-12-30T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(dt::ParseDdMmYyyy("01/03/2024")), "2024-03-01T00:00:00.000Z");
    // Every field at its widest, and years outside four digits, which keep the printf form.
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(9999, 12, 31, 23, 59, 59) + std::chrono::milliseconds(999)),
              "9999-12-31T23:59:59.999Z");
    // Fields of one digit are padded with zeros, the milliseconds to three places.
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(1, 2, 3, 4, 5, 6) + std::chrono::milliseconds(7)),
              "0001-02-03T04:05:06.007Z");
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(10000, 1, 1)), "10000-01-01T00:00:00.000Z");
    // The sign counts towards the width of four, which gives -001 and not -0001.
    EXPECT_EQ(dt::FormatIsoUtc(dt::Make(-1, 1, 1)), "-001-01-01T00:00:00.000Z");
    // Refused because February has no 31st; the next text is refused because day and month need
    // two digits each.
    EXPECT_THROW(dt::ParseDdMmYyyy("31/02/2024"), AppError);
    EXPECT_THROW(dt::ParseDdMmYyyy("1/3/2024"), AppError);
}

class HttpServerTest : public ::testing::Test {
protected:
    // Runs before each test, so each one has its own server. The handlers are in place before
    // Start, so no request can arrive ahead of them.
    void SetUp() override {
        auto &server_ = srv_.server;
        // The request body goes into the reply without quotes, so a JSON body becomes a nested
        // object; an empty one is written as an empty string to keep the reply valid JSON.
        server_.Post("/echo", [](const httplib::Request &req, httplib::Response &res) {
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
            // Longer than the one-second stall timeout set by the test that calls this path, so
            // the client gives up first.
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
    // The handler sets this header as X-Method: names are matched without regard to case.
    EXPECT_EQ(resp.GetHeader("x-method"), "POST");
    // (httplib drops headers with empty values, so only the body and status are checked here)
    EXPECT_EQ(resp.body.substr(0, 27), R"({"body":{"a":1},"empty":"",)");

    http::Request g;
    // Only the URL is set, and the request reaches a GET handler: GET is the default method.
    g.url = Url("/status/503");
    auto r2 = c.Execute(g); // the same connection, and a status is not an error here
    EXPECT_EQ(r2.status, 503);
    EXPECT_EQ(r2.body, "down");
}

// One client sends requests of every kind in turn: none carries the method, body or headers of
// the one before.
TEST(HttpClient, EachRequestCarriesOnlyItsOwnMethodBodyAndHeaders) {
    testsupport::LoopbackServer srv;
    std::vector<std::string> seen; // method, body, Content-Type, X-A and Content-Length of each
    // The entry is added before the reply that the client waits for, and requests go one at a
    // time, so the entries stand in sending order.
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
    // No body and an empty body are different cases: nullopt leaves hasBody unset, while an empty
    // string still sends a content type and a length of 0.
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
    // The order matters: requests with a body or header are followed by ones without, where
    // anything left over from the previous request would show. The first body has 7 bytes, hence
    // the 7 at the end of its entry.
    send("POST", R"({"a":1})", {{"X-A", "1"}});
    send("DELETE", std::nullopt);
    send("GET", std::nullopt);
    send("PUT", R"({"b":2})");
    send("DELETE", std::nullopt, {{"X-A", "2"}});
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
    // One second against a handler that sleeps for three.
    c.SetStallTimeout(1s);
    http::Request r;
    r.url = Url("/slow");
    EXPECT_THROW(c.Execute(r), AppError);

    http::Request dead;
    dead.url = "http://127.0.0.1:1/none";
    try {
        // A refused connection has to be an AppError whose message names the host, so the reader
        // of a log can tell which server failed.
        c.Execute(dead);
        FAIL() << "no error";
    } catch (const AppError &e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}

// A text read in pieces gives the value a whole parse gives, whatever the pieces, and is refused
// for the same faults.
TEST(JsonStream, PiecesOfAnySizeGiveTheValueOfAWholeParse) {
    const std::string text =
        R"( {"a":[1,-2,3.5,1e400x]} )"; // not JSON: 1e400 is too large, as a whole parse says
    // Holds what is easily broken at a piece boundary: escapes, numbers, literals and empty
    // containers. The value of big is the largest unsigned 64-bit number, which does not fit a
    // signed one.
    const std::string good =
        R"({"s":"\u00e9\"x","n":12,"neg":-3,"big":18446744073709551615,"d":1.5,"z0":0E44,"t":true,)"
        R"("f":false,"z":null,"o":{"a":{"b":"deep"}},"dup":1,"dup":2,"arr":[1,[],{}],"e":""} )";
    const auto whole = json::Parse(good);
    ASSERT_TRUE(whole);
    // With size 1 each token and escape is split at each byte; the last size hands over the whole
    // text at once.
    for (size_t size : {size_t{1}, size_t{2}, size_t{7}, good.size()}) {
        size_t at = 0;
        const std::function<std::string_view()> next = [&]() -> std::string_view {
            // At the end of the text substr gives an empty view, which tells the reader that
            // nothing more follows. The position never passes the end, where substr would throw.
            std::string_view piece = std::string_view(good).substr(at, size);
            at += piece.size();
            return piece;
        };
        // Declared before the builder that uses it, so it outlives both the builder and the value
        // taken from it.
        json::Document::AllocatorType allocator;
        json::TValueBuilder builder(allocator);
        ASSERT_EQ(json::ParseStream(next, builder), json::TStreamResult::Ok) << size;
        ASSERT_TRUE(builder.Complete());
        EXPECT_EQ(json::ToText(builder.Take()), json::ToText(*whole)) << size;
    }
    json::Document::AllocatorType allocator;
    json::TValueBuilder builder(allocator);
    EXPECT_EQ(json::ParseStream(text, builder), json::TStreamResult::NotJson);
    // The refused read may leave a half-built value behind; the builder is reset before it is used
    // for another text.
    builder.Reset();
    EXPECT_EQ(json::ParseStream("", builder), json::TStreamResult::NotJson);
    builder.Reset();
    EXPECT_EQ(json::ParseStream("[1] [2]", builder), json::TStreamResult::NotJson);
    builder.Reset();
    // The brackets balance, but 600 levels exceed the limit of 512, and that has a result of its
    // own, apart from text that is not JSON.
    EXPECT_EQ(json::ParseStream(std::string(600, '[') + std::string(600, ']'), builder),
              json::TStreamResult::TooDeep);

    // A handler may end the reading.
    struct StopAtKey final : json::TSaxHandler {
        bool Null() override { return true; }
        bool Bool(bool) override { return true; }
        bool Int64(int64_t) override { return true; }
        bool Uint64(uint64_t) override { return true; }
        bool Double(double) override { return true; }
        bool String(std::string_view) override { return true; }
        // Returning false ends the reading. The text with this key is valid JSON, so the result is
        // Stopped rather than NotJson; without the key the same handler reads to the end.
        bool Key(std::string_view k) override { return k != "stop"; }
        bool StartObject() override { return true; }
        bool EndObject() override { return true; }
        bool StartArray() override { return true; }
        bool EndArray() override { return true; }
    } stop;
    EXPECT_EQ(json::ParseStream(R"({"a":1,"stop":2})", stop), json::TStreamResult::Stopped);
    EXPECT_EQ(json::ParseStream(R"({"a":1})", stop), json::TStreamResult::Ok);
}

namespace {

// A server whose replies take as long as the request asks (/wait?ms=N) and that counts how many
// requests it holds at once.
class ConcurrentServer {
public:
    ConcurrentServer() {
        srv.server.Get("/wait", [this](const httplib::Request &req, httplib::Response &res) {
            // The increment returns the new count in one step, so each handler sees a number that
            // includes itself.
            const int now = ++inFlight;
            // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and
            // the maximum at 2, another thread may store 4 first, and then 3 > 4 ends the loop
            // without lowering it.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                // Held for the push only; keeping it during the sleep would make the replies wait
                // for one another.
                std::lock_guard<std::mutex> g(m);
                order.push_back(req.get_param_value("id"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
            // Lowered before the reply goes out. Otherwise a client on a single connection could
            // send its next request while this one still counted, and the maximum would read 2.
            --inFlight;
            res.set_content("reply " + req.get_param_value("id"), "text/plain");
        });
        // Sixteen threads, more than the requests of any batch here, so the limit seen is the
        // client's and not the server's. httplib takes ownership of the pool.
        srv.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        srv.Start();
    }
    testsupport::LoopbackServer srv;
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::mutex m;
    std::vector<std::string> order; // ids in the order the server took them
};

// The id is the index of the request, so a reply can be matched to its place in the batch.
std::vector<http::Request> WaitRequests(const ConcurrentServer &s, const std::vector<int> &ms) {
    std::vector<http::Request> rs(ms.size());
    for (size_t i = 0; i < ms.size(); ++i)
        rs[i].url = s.srv.url("/wait?id=" + std::to_string(i) + "&ms=" + std::to_string(ms[i]));
    return rs;
}

// The pointers lead into the given vector, which must outlive their use and not be resized
// meanwhile.
std::vector<const http::Request *> Pointers(const std::vector<http::Request> &rs) {
    std::vector<const http::Request *> p;
    for (const auto &r : rs)
        p.push_back(&r);
    return p;
}

} // namespace

// Several requests in flight: never more than asked for, the outcomes in the order of the
// requests whatever order the replies come in; with one connection they go one after the other,
// in order.
TEST(HttpClient, RequestsSideBySideComeBackInTheirOrder) {
    ConcurrentServer s;
    http::Client c;
    // The first replies last.
    const auto requests = WaitRequests(s, {150, 10, 10, 60, 10, 10, 10, 10});
    std::vector<size_t> ended;
    http::Client::BatchHooks hooks;
    // Collects indexes in the order the requests end, while the returned outcomes keep the order
    // of the requests.
    hooks.onDone = [&](size_t i, const http::Client::Outcome &) { ended.push_back(i); };
    const auto out = c.ExecuteAll(Pointers(requests), 4, hooks);
    ASSERT_EQ(out.size(), requests.size());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(out[i].sent && !out[i].error) << i;
        EXPECT_EQ(out[i].response.body, "reply " + std::to_string(i));
    }
    // The upper bound is the promise. The lower one only shows that requests did overlap, since
    // reaching exactly 4 depends on timing.
    EXPECT_LE(s.most.load(), 4);
    EXPECT_GE(s.most.load(), 2);
    ASSERT_EQ(ended.size(), requests.size());
    // Request 0 waits 150 ms on one connection while the others work through the short ones.
    EXPECT_NE(ended.front(), 0u) << "the slow first reply ended first";

    // The first batch has returned, so the server's records can be cleared for the second.
    s.most = 0;
    s.order.clear();
    ended.clear();
    const auto one = c.ExecuteAll(Pointers(requests), 1, hooks);
    EXPECT_EQ(s.most.load(), 1);
    EXPECT_EQ(s.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(ended, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A request the caller holds back is not sent; one that fails fails alone.
TEST(HttpClient, UnsentAndFailedRequestsOfABatch) {
    ConcurrentServer s;
    http::Client c;
    auto requests = WaitRequests(s, {0, 0, 0, 0});
    requests[1].url = "http://127.0.0.1:1/none";
    http::Client::BatchHooks hooks;
    // Holds back index 2 only; its outcome must exist but be marked as not sent.
    hooks.mayStart = [](size_t i) { return i != 2; };
    const auto out = c.ExecuteAll(Pointers(requests), 2, hooks);
    EXPECT_TRUE(out[0].sent && !out[0].error);
    // A refused connection still counts as sent: the flag says that the request was tried, and the
    // error says how it ended.
    EXPECT_TRUE(out[1].sent);
    ASSERT_TRUE(out[1].error);
    EXPECT_EQ(out[1].error->Kind(), http::TransportFailure::ConnectionRefused);
    EXPECT_FALSE(out[2].sent);
    EXPECT_TRUE(out[3].sent && !out[3].error);
    EXPECT_EQ(out[3].response.body, "reply 3");
    // 0 and 3 are in flight side by side: which the server met first is the scheduler's choice.
    std::vector<std::string> reached = s.order;
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, (std::vector<std::string>{"0", "3"}));
}

// A large reply read piece by piece: never whole in the reader, all of it in order.
TEST(HttpClient, AReplyReadAsItArrives) {
    testsupport::LoopbackServer srv;
    const size_t total = size_t{4} * 1024 * 1024;
    srv.server.Get("/big", [&](const httplib::Request &, httplib::Response &res) {
        res.status = 201;
        res.set_header("X-Kind", "big");
        // Called again and again with the number of bytes given so far: 64 pieces of 64 KiB make
        // the 4 MiB. The total is captured by value because the calls come after the handler has
        // returned.
        res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink &sink) {
            std::string piece(size_t{64} * 1024, '\0');
            // Each letter depends on its position in the whole reply, so a lost, repeated or
            // swapped piece shows. The second piece starts at 65536, and 65536 % 26 is 16, the
            // letter q.
            for (size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>('a' + (offset + i) % 26);
            sink.write(piece.data(), piece.size());
            if (offset + piece.size() >= total)
                sink.done();
            return true;
        });
    });
    srv.Start();
    http::Client c;
    http::Request r;
    r.url = srv.url("/big");
    // Open returns with status and headers known and the body still to be read.
    auto reader = c.Open(r);
    EXPECT_EQ(reader->Status(), 201);
    EXPECT_EQ(reader->GetHeader("x-kind"), "big");
    size_t got = 0, largest = 0;
    bool inOrder = true;
    // An empty piece marks the end of the reply.
    for (std::string_view piece = reader->Next(); !piece.empty(); piece = reader->Next()) {
        // Here got is still the position where this piece starts; it is raised only after the
        // check.
        for (size_t i = 0; i < piece.size(); ++i)
            inOrder = inOrder && piece[i] == static_cast<char>('a' + (got + i) % 26);
        got += piece.size();
        largest = std::max(largest, piece.size());
    }
    EXPECT_EQ(got, total);
    EXPECT_TRUE(inOrder);
    // An eighth of the reply at most in one piece, which rules out handing it over whole.
    EXPECT_LE(largest, 512u * 1024);
    // The client goes on serving requests after a reader, and after one given up half read.
    auto half = c.Open(r);
    EXPECT_FALSE(half->Next().empty());
    // Destroys the reader with most of the reply unread; the next request must not receive those
    // leftover bytes.
    half.reset();
    EXPECT_EQ(c.Execute(r).status, 201);

    http::Request dead;
    dead.url = "http://127.0.0.1:1/none";
    // With nothing listening the failure comes from Open itself, before there is a reader.
    EXPECT_THROW(c.Open(dead), http::TransportError);
}
