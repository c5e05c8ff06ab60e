// Random and truncated JSON fed to every loader: a loader may refuse a value with an AppError but
// must never crash or raise anything else.
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Real-shaped objects of every record, in both scalar forms.
const char *const kSeeds[] = {
    R"({"user_id":"12","name":"Ana","user_group_id":{"id":"1005","name":"ACME"},"disabled":"false",
        "card_count":"1","face_count":"0","fingerprint_template_count":"2","last_modified":"27",
        "email":"a@b.c","phone":"600","password_exists":"false","photo_exists":"false","photo":"AA",
        "pin_exists":"false","status":"AC","start_datetime":"2001-01-01T00:00:00.00Z",
        "expiry_datetime":"2030-12-31T23:59:00.00Z","expired":"false",
        "user_custom_fields":[{"custom_field":{"id":"1","name":"Empresa"},"item":"ACME"}],
        "cards":[{"id":"7","card_id":"1234","display_card_id":"1234","status":"1","is_blocked":"false",
                  "is_assigned":"true","mobile_card":"false"}]})",
    R"({"user_id":12,"name":"Ana","user_group_id":{"id":1005},"disabled":false,"card_count":1,
        "face_template_count":0,"start_datetime":"2001-01-01T00:00:00","expired":false,"cards":[{"id":7,"status":1}]})",
    R"({"id":"1005","name":"ACME","depth":"2","parent_id":{"id":"1004","name":"VORLAN"}})",
    R"({"id":1004,"name":"VORLAN","depth":1,"parent_id":{"id":1}})",
    R"({"id":"101","server_datetime":"2024-02-03T10:00:01.00Z","datetime":"2024-02-03T10:00:00.00Z",
        "user_id":{"user_id":"12","name":"Ana"},"user_group_id":{"id":"1005","name":"ACME"},
        "device_id":{"id":"5400","name":"Door 1"},"tna_key":"3","hint":"123456789012345678901234"})",
    R"({"id":"541531011","name":"BioStation","status":"1","device_group_id":{"id":"1","name":"All"},
        "device_type_id":{"id":"10","name":"BS2"}})",
    R"({"code":"4865","name":"VERIFY_SUCCESS","description":"ok","alertable":"true","enable_alert":"false"})",
    R"({"id":"1","name":"26 bit","description":"d","length":"26"})",
};

// Every loader on one value; the number of loaders that refused it with an AppError.
int LoadAll(const json::Value &v) {
    int refused = 0;
    // Every loader runs in its own try block, so one refusal does not stop the loaders after it.
    // An exception of another type is not caught here: it leaves LoadAll and fails the running
    // test.
    auto attempt = [&](auto &&load) {
        try {
            load();
        } catch (const AppError &) {
            ++refused;
        }
    };
    // Both values of the flag are tried, and each attempt builds a fresh record, so nothing left
    // behind by a refused load can reach the next one.
    attempt([&] { TUser().Load(v, true); });
    attempt([&] { TUser().Load(v, false); });
    attempt([&] { TIdName().Load(v); });
    attempt([&] { T2UserGroup().Load(v); });
    attempt([&] { TWiegandFormat().Load(v); });
    attempt([&] { TEventType().Load(v); });
    attempt([&] { TMarcatge().Load(v); });
    attempt([&] { TDevice().Load(v); });
    return refused;
}

// Loaders applied to the value and to everything nested in it, as the client's walks would.
int LoadEverywhere(const json::Value &v) {
    // The value itself is counted before its children, scalars included. With eight attempts per
    // value, {"id":1} gives sixteen: eight on the object and eight on the number.
    int refused = LoadAll(v);
    if (v.IsObject())
        for (const auto &m : v.GetObject())
            refused += LoadEverywhere(m.value);
    else if (v.IsArray())
        for (const auto &e : v.GetArray())
            refused += LoadEverywhere(e);
    return refused;
}

// The order matters: the last six tokens are bare punctuation, and Mutate leaves them out by
// position when it replaces a value. A new token that is a value or a string must go before the
// ",".
const char *const kTokens[] = {"null",
                               "true",
                               "false",
                               "0",
                               "-1",
                               "1.5",
                               "1e400",
                               "\"\"",
                               "\"x\"",
                               "{}",
                               "[]",
                               "\"1\"",
                               "[{}]",
                               "{\"id\":null}",
                               "99999999999999999999999",
                               "\"TRUE\"",
                               "\"2001-01-01\"",
                               "\"9999-99-99T99:99\"",
                               ",",
                               ":",
                               "{",
                               "}",
                               "[",
                               "]"};

// Works on the raw bytes of its own copy of the text, so the result is often not JSON at all.
// MutateDom covers the variants that must stay well-formed.
std::string Mutate(std::string text, std::mt19937 &rng) {
    // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap
    // round to the largest size_t.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + static_cast<int>(pick(4));
    // A truncation at 0 or a deletion can leave no text, and then pick(text.size()) would be
    // called with 0, so the loop ends early.
    for (int i = 0; i < edits && !text.empty(); ++i) {
        size_t at = pick(text.size());
        switch (pick(5)) {
        case 0: // truncate
            text.resize(at);
            break;
        case 1: // flip a byte
            // Any of the 256 byte values can come up, including zero, a quote, or a byte that is
            // not valid UTF-8.
            text[at] = static_cast<char>(pick(256));
            break;
        case 2: // delete a run
            // Removes one to eight bytes; erase stops at the end of the text when the run would
            // pass it.
            text.erase(at, 1 + pick(8));
            break;
        case 3: // insert a token
            text.insert(at, kTokens[pick(std::size(kTokens))]);
            break;
        default: { // replace a quoted value by a token, keeping the document well-formed more often
            // The colon may also be one inside a date such as "10:00:01", so the edit can land
            // within a string.
            size_t colon = text.find(':', at);
            if (colon == std::string::npos)
                break;
            // The value is taken to end at the next comma or closing brace. In
            // "depth":"2","parent_id" the token null gives "depth":null,"parent_id", while for a
            // nested object the cut covers just the part up to its first comma or brace.
            size_t end = text.find_first_of(",}", colon + 1);
            if (end == std::string::npos)
                break;
            text.replace(colon + 1, end - colon - 1, kTokens[pick(std::size(kTokens) - 6)]);
        }
        }
    }
    return text;
}

// Well-formed variants: a random value of the document replaced by a value of a random kind, or
// a random object given a duplicate of one of its keys.
void CollectValues(json::Value &v, std::vector<json::Value *> &all) {
    // Parents come before their children, so the first entry is the root. The pointers refer to
    // the live tree and go stale once a member is added or a subtree is replaced.
    all.push_back(&v);
    if (v.IsObject())
        for (auto &m : v.GetObject())
            CollectValues(m.value, all);
    else if (v.IsArray())
        for (auto &e : v.GetArray())
            CollectValues(e, all);
}

// The allocator must be that of the document holding the value, because copied strings, members
// and elements live in its memory.
void RandomValue(json::Value &out, json::Document::AllocatorType &a, std::mt19937 &rng) {
    // Texts at the edges of what a loader converts: 2147483648 is one more than a 32-bit int
    // holds, the run of nines fits no 64-bit integer, and February 30 has the form of a date but
    // does not exist.
    static const char *const texts[] = {"",
                                        "0",
                                        "-0",
                                        "12",
                                        "2147483648",
                                        "true",
                                        "False",
                                        "1.5",
                                        "abc",
                                        "null",
                                        "2001-01-01T00:00:00.00Z",
                                        "2001-01-01",
                                        "2001-02-30T00:00:00Z",
                                        "99999999999999999999999999999999999999"};
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Cases 7 and 8 both fall to the default, so a plain string comes up twice as often as any
    // other kind.
    switch (pick(9)) {
    case 0:
        out.SetNull();
        break;
    case 1:
        out.SetBool(pick(2) == 0);
        break;
    case 2:
        // Gives -2 to 2, so negative numbers and zero turn up where ids and counts are expected.
        out.SetInt(static_cast<int>(pick(5)) - 2);
        break;
    case 3:
        // The largest unsigned 64-bit number, which fits neither an int nor a signed 64-bit
        // integer.
        out.SetUint64(18446744073709551615ull);
        break;
    case 4:
        out.SetDouble(pick(2) ? 1e300 : -0.25);
        break;
    case 5:
        out.SetObject();
        out.AddMember("id", json::Value(texts[pick(std::size(texts))], a), a);
        break;
    case 6:
        out.SetArray();
        out.PushBack(json::Value(rapidjson::kObjectType), a);
        out.PushBack(json::Value(texts[pick(std::size(texts))], a), a);
        break;
    default:
        out.SetString(texts[pick(std::size(texts))], a);
    }
}

// The edits are made on the parsed tree, not on its text, so each result is a valid document and
// reaches the loaders.
json::DocumentPtr MutateDom(const char *seed, std::mt19937 &rng) {
    auto doc = json::Parse(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < edits; ++i) {
        // Collected again for each edit, because the one before may have moved or removed values
        // that the old pointers refer to.
        std::vector<json::Value *> all;
        CollectValues(*doc, all);
        json::Value &target = *all[pick(all.size())];
        if (target.IsObject() && target.MemberCount() > 0 && pick(2) == 0) {
            auto it = target.MemberBegin() + static_cast<long>(pick(target.MemberCount()));
            // AddMember takes over the key it is given, so the name is copied and the existing
            // member keeps its own.
            json::Value key(it->name, doc->GetAllocator());
            json::Value value;
            RandomValue(value, doc->GetAllocator(), rng);
            target.AddMember(key, value, doc->GetAllocator());
        } else if (&target != doc.get()) {
            // The root is never replaced, so the document stays an object. When the root is picked
            // and the coin toss goes against a duplicate, this round changes nothing.
            RandomValue(target, doc->GetAllocator(), rng);
        }
    }
    return doc;
}

TEST(LoaderFuzz, WrongKindsAndDuplicatesNeverCrash) {
    // The fixed seed repeats the same sequence from run to run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(7);
    int refused = 0;
    // The index cycles through the eight seeds, giving 375 variants of each.
    for (int i = 0; i < 3000; ++i)
        refused += LoadEverywhere(*MutateDom(kSeeds[i % std::size(kSeeds)], rng));
    // Without a single refusal the mutations would not have reached the error paths, and the test
    // would prove little.
    EXPECT_GT(refused, 0);
}

TEST(LoaderFuzz, RandomAndTruncatedJsonNeverCrashes) {
    std::mt19937 rng(20240203);
    int parsed = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
        const char *seed = kSeeds[i % std::size(kSeeds)];
        std::string text = Mutate(seed, rng);
        auto doc = json::Parse(text);
        // Text that is not well-formed gives a null document, which is an accepted outcome and
        // leaves nothing to load.
        if (!doc)
            continue;
        ++parsed;
        refused += LoadEverywhere(*doc);
    }
    // The mutations must keep enough documents well-formed to exercise the loaders.
    EXPECT_GT(parsed, 500);
    EXPECT_GT(refused, 0);
}

TEST(LoaderFuzz, EveryPrefixOfEverySeed) {
    for (const char *seed : kSeeds) {
        std::string text(seed);
        // The range runs from the empty text to the whole seed, both included. A seed is one
        // object closed by its last character, so the shorter prefixes are incomplete JSON.
        for (size_t n = 0; n <= text.size(); ++n) {
            auto doc = json::Parse(std::string_view(text).substr(0, n));
            if (doc)
                LoadEverywhere(*doc);
        }
        // Each seed as it stands is accepted by the loader it is shaped for.
        ASSERT_TRUE(json::Parse(text)) << seed;
    }
    // The indexes follow the order of kSeeds. The assertion above leaves the test when a seed does
    // not parse, so the pointers can be dereferenced below.
    const json::DocumentPtr docs[] = {json::Parse(kSeeds[0]), json::Parse(kSeeds[1]), json::Parse(kSeeds[2]),
                                      json::Parse(kSeeds[3]), json::Parse(kSeeds[4]), json::Parse(kSeeds[5]),
                                      json::Parse(kSeeds[6]), json::Parse(kSeeds[7])};
    TUser u0, u1;
    T2UserGroup g2, g3;
    TMarcatge m;
    TDevice d;
    TEventType e;
    TWiegandFormat w;
    EXPECT_NO_THROW(u0.Load(*docs[0], true));
    EXPECT_NO_THROW(u1.Load(*docs[1], true));
    EXPECT_NO_THROW(g2.Load(*docs[2]));
    EXPECT_NO_THROW(g3.Load(*docs[3]));
    EXPECT_NO_THROW(m.Load(*docs[4]));
    EXPECT_NO_THROW(d.Load(*docs[5]));
    EXPECT_NO_THROW(e.Load(*docs[6]));
    EXPECT_NO_THROW(w.Load(*docs[7]));
    EXPECT_EQ(u0.Cards.size(), 1u);
    // The seed has this id as the number 1, and the record holds it as text.
    EXPECT_EQ(g3.ParentId, "1");
    EXPECT_EQ(m.User.Id, "12");
    EXPECT_EQ(d.DeviceType.Id, "10");
    // The seed has "alertable" true and "enable_alert" false, so reading the wrong one of the two
    // would show here.
    EXPECT_TRUE(e.Alterable);
    EXPECT_EQ(w.Length, 26);
}
} // namespace
