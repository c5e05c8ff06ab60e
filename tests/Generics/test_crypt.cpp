#include "Generics/AppError.h"
#include "Generics/BuildConfig.h"
#include "Generics/Crypt.h"
#include "Generics/StrUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

// The character at position i is the hex digit for i, so an unrotated key turns a nibble into its
// own digit and expected codes can be worked out by hand.
const std::string kKey = "0123456789ABCDEF";

// What is left of the character set once the key's characters are removed. A valid 16-character
// key leaves 64 - 16 = 48 characters, which is the ceiling used in the bounds rows below.
std::string FillerPool(const std::string &key) {
    std::string pool;
    for (char c : TCrypt::PwdCharSet)
        if (key.find(c) == std::string::npos)
            pool += c;
    return pool;
}

// Filler groups of a scrambled text: the leading one, then the one after each code character.
std::vector<std::string> Groups(const std::string &scrambled, const std::string &key) {
    // Starting with one empty group means the leading one exists even when the text begins with a
    // code character. With kKey, "x1yz3" gives "x", "yz" and "", so n code characters always make
    // n + 1 groups.
    std::vector<std::string> groups(1);
    for (char c : scrambled) {
        if (key.find(c) != std::string::npos)
            groups.emplace_back();
        else
            groups.back() += c;
    }
    return groups;
}

// Order is kept, since the codes are read in pairs and the key rotates along the text.
std::string CodeCharacters(const std::string &scrambled, const std::string &key) {
    std::string codes;
    for (char c : scrambled)
        if (key.find(c) != std::string::npos)
            codes += c;
    return codes;
}

// A set drops repeats, so the sizes agree only when no character occurs twice. An empty text
// counts as distinct.
bool AllDistinct(const std::string &s) {
    return std::set<char>(s.begin(), s.end()).size() == s.size();
}

TEST(Crypt, CharacterSetIsBase64Alphabet) {
    EXPECT_EQ(TCrypt::PwdCharSet.size(), 64u);
    EXPECT_TRUE(AllDistinct(TCrypt::PwdCharSet));
    EXPECT_EQ(TCrypt::ErrorMarker, std::string(1, '\x01'));
}

TEST(Crypt, SystemSecurityStringIsTheBuildSetting) {
    const std::string &key = PwdSecurityString();
    EXPECT_EQ(key, buildconfig::PwdSecurityString);
    ASSERT_EQ(key.size(), 16u);
    EXPECT_TRUE(AllDistinct(key));
    // The cast is needed because isalnum has undefined behaviour for a negative char other than
    // EOF.
    for (char c : key)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // A round trip shows that the configured key is accepted by both directions, beyond having the
    // right form.
    std::string s = TCrypt::EncodePWDEx("Adm1n!", key, 0, 5);
    EXPECT_EQ(TCrypt::DecodePWDEx(s, key), "Adm1n!");
}

// Hand-worked vectors: each code point gives key[c mod 16] and, after one rotation right,
// key[c div 16]; the key keeps rotating from one character to the next.
TEST(Crypt, KnownVectors) {
    struct Row {
        std::string plain;
        std::string codes;
    } rows[] = {
        {"A", "13"},                  // 0x41: W[1], then W[4] of "F0123456789ABCDE"
        {"AA", "13F1"},               // the second "A" meets the key rotated twice
        {"\xC3\xB1", "1E"},           // U+00F1 is one pair: W[1], then W[15]
        {std::string(1, '\0'), "0F"}, // code 0
        {"\xC3\xBF", "FE"},           // U+00FF, the highest code: W[15] twice
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.codes);
        std::string s = TCrypt::EncodePWDEx(r.plain, kKey, 0, 0);
        // With both bounds 0 the leading group has one filler character and the others none.
        ASSERT_EQ(s.size(), r.codes.size() + 1);
        // The filler is drawn at random, so only its membership in the pool can be checked, while
        // the codes after it are fixed.
        EXPECT_NE(FillerPool(kKey).find(s[0]), std::string::npos);
        EXPECT_EQ(s.substr(1), r.codes);
        // Decoding gets the bare codes here, which shows that filler is optional on input, the
        // leading group included.
        EXPECT_EQ(TCrypt::DecodePWDEx(r.codes, kKey), r.plain);
    }
}

// The first two inputs both reduce to "13", the codes for "A" in the vectors above.
TEST(Crypt, DecodeDropsEverythingThatIsNotACodeCharacter) {
    EXPECT_EQ(TCrypt::DecodePWDEx("GH1xyz3+/", kKey), "A");
    EXPECT_EQ(TCrypt::DecodePWDEx("-1 *3\xC3\xB1", kKey), "A"); // outside the character set too
    // No code characters at all is an even count of zero, so the result is an empty text and not
    // the error marker.
    EXPECT_EQ(TCrypt::DecodePWDEx("GHIJxyz+/", kKey), "");
    EXPECT_EQ(TCrypt::DecodePWDEx("", kKey), "");
}

// An empty text has no code characters, so the leading group is all there is. With bounds 0 and 5
// it holds one to five characters, so even an empty text never scrambles to an empty string.
TEST(Crypt, EmptyTextIsOneLeadingFillerGroup) {
    for (int i = 0; i < 50; ++i) {
        std::string s = TCrypt::EncodePWDEx("", kKey, 0, 5);
        ASSERT_GE(s.size(), 1u);
        ASSERT_LE(s.size(), 5u);
        EXPECT_TRUE(CodeCharacters(s, kKey).empty());
        EXPECT_EQ(TCrypt::DecodePWDEx(s, kKey), "");
    }
}

TEST(Crypt, RandomTextsRoundTrip) {
    // A fixed seed repeats the same texts on each run with the same standard library, so a failing
    // case number can be reproduced. The filler is not governed by this generator.
    std::mt19937 gen(20240607);
    std::uniform_int_distribution<int> cp(0, 255);
    std::uniform_int_distribution<int> len(0, 24);
    const std::string pool = FillerPool(PwdSecurityString());
    for (int i = 0; i < 300; ++i) {
        std::u32string text(static_cast<size_t>(len(gen)), U'\0');
        for (auto &c : text)
            c = static_cast<char32_t>(cp(gen));
        // The explicit length 7 matters: without it the constructor would stop at the embedded NUL
        // and lose the last two characters.
        if (i == 0)
            text = std::u32string(U"\u00f1and\u00fa\0x", 7); // the characters that matter most, NUL too
        std::string plain = strutil::EncodeUtf8(text);
        SCOPED_TRACE("case " + std::to_string(i));

        std::string s = TCrypt::EncodePWDEx(plain, PwdSecurityString(), 0, 5);
        // Counted in code points and not in bytes, because a two-byte character such as U+00F1
        // still gives one pair of codes.
        size_t n = text.size();
        // The least is 2n codes plus one leading filler character. The most adds four filler
        // characters after each code and five in front: 2n + 8n + 5. For n = 3 that is 7 to 35.
        EXPECT_GE(s.size(), 2 * n + 1);
        EXPECT_LE(s.size(), 10 * n + 5);
        EXPECT_EQ(CodeCharacters(s, PwdSecurityString()).size(), 2 * n);
        for (char c : s)
            ASSERT_NE(TCrypt::PwdCharSet.find(c), std::string::npos);
        EXPECT_EQ(TCrypt::DecodePWDEx(s, PwdSecurityString()), plain);
    }
}

TEST(Crypt, SameTextScramblesDifferentlyEachTime) {
    std::set<std::string> variants;
    for (int i = 0; i < 10; ++i) {
        std::string s = TCrypt::EncodePWDEx("s3cr3t-Pass", kKey, 0, 5);
        EXPECT_EQ(TCrypt::DecodePWDEx(s, kKey), "s3cr3t-Pass");
        variants.insert(s);
    }
    // Two draws may coincide by chance, so the test asks for more than one variant and not for ten
    // different ones.
    EXPECT_GT(variants.size(), 1u);
}

// One pair of bounds passed to the encoder and the group sizes it must lead to. The leading group
// runs one larger than the others until the pool size caps both: bounds 1 and 3 give 2 to 3
// characters in front and 1 to 2 elsewhere. Swapped bounds count as ordered, and negative ones as
// 0.
struct BoundsRow {
    const char *name;
    int32_t minV, maxV;
    size_t leadMin, leadMax;   // size of the leading filler group
    size_t groupMin, groupMax; // size of every other group
    bool extremesSeen;         // narrow enough that both ends show up in a few hundred draws
};

class CryptBounds : public ::testing::TestWithParam<BoundsRow> {};

TEST_P(CryptBounds, FillerGroupsStayWithinTheBounds) {
    const auto &row = GetParam();
    const std::string pool = FillerPool(kKey);
    // Sizes are gathered over all 300 draws, since a single draw can show only that a size is
    // allowed, not that the whole range is used.
    std::set<size_t> leadSizes, groupSizes;
    for (int i = 0; i < 300; ++i) {
        std::string s = TCrypt::EncodePWDEx("pw", kKey, row.minV, row.maxV);
        ASSERT_EQ(TCrypt::DecodePWDEx(s, kKey), "pw");
        auto groups = Groups(s, kKey);
        // Two characters give four codes, hence five groups with the leading one.
        ASSERT_EQ(groups.size(), 5u);
        for (size_t g = 0; g < groups.size(); ++g) {
            const std::string &group = groups[g];
            // Within a group the filler is drawn without repetition, which is why no group can
            // outgrow the pool. Different groups may share characters.
            ASSERT_TRUE(AllDistinct(group)) << group;
            for (char c : group)
                ASSERT_NE(pool.find(c), std::string::npos) << c;
            size_t lo = g == 0 ? row.leadMin : row.groupMin;
            size_t hi = g == 0 ? row.leadMax : row.groupMax;
            ASSERT_GE(group.size(), lo) << "group " << g;
            ASSERT_LE(group.size(), hi) << "group " << g;
            (g == 0 ? leadSizes : groupSizes).insert(group.size());
        }
    }
    // Sets are sorted, so the first and last entries are the smallest and largest size seen. A
    // range as wide as 0 to 48 may miss an end by chance, so its row skips this part.
    if (row.extremesSeen) {
        EXPECT_EQ(*leadSizes.begin(), row.leadMin);
        EXPECT_EQ(*leadSizes.rbegin(), row.leadMax);
        EXPECT_EQ(*groupSizes.begin(), row.groupMin);
        EXPECT_EQ(*groupSizes.rbegin(), row.groupMax);
    }
}

// A group can hold at most the 48 characters of the filler pool.
INSTANTIATE_TEST_SUITE_P(Bounds, CryptBounds,
                         ::testing::Values(BoundsRow{"Usual", 0, 5, 1, 5, 0, 4, true},
                                           BoundsRow{"Swapped", 3, 1, 2, 3, 1, 2, true},
                                           BoundsRow{"Ordered", 1, 3, 2, 3, 1, 2, true},
                                           BoundsRow{"NegativeMin", -2, 0, 1, 1, 0, 0, true},
                                           BoundsRow{"Equal", 2, 2, 3, 3, 2, 2, true},
                                           BoundsRow{"BothNegative", -5, -3, 1, 1, 0, 0, true},
                                           BoundsRow{"MaxAboveCeiling", 0, 1000, 1, 48, 0, 48, false},
                                           BoundsRow{"GroupsCappedAtPool", 60, 60, 48, 48, 48, 48, true},
                                           BoundsRow{"MinAboveCeiling", 150, 200, 48, 48, 48, 48, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The stored form is scrambled as earlier versions stored it: the leading filler group of 1 to 5
// characters, every other of 0 to 4.
TEST(Crypt, StoredSecretsKeepTheUsualFiller) {
    const std::string &key = PwdSecurityString();
    std::set<size_t> leadSizes, groupSizes;
    for (int i = 0; i < 300; ++i) {
        const std::string stored = ScrambleForStore("pw");
        ASSERT_GE(stored.size(), 11u);
        const std::string scrambled = stored.substr(9, stored.size() - 10); // without marks and check
        ASSERT_EQ(TCrypt::DecodePWDEx(scrambled, key), "pw");
        auto groups = Groups(scrambled, key);
        ASSERT_EQ(groups.size(), 5u);
        for (size_t g = 0; g < groups.size(); ++g)
            (g == 0 ? leadSizes : groupSizes).insert(groups[g].size());
    }
    EXPECT_EQ(leadSizes, (std::set<size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(groupSizes, (std::set<size_t>{0, 1, 2, 3, 4}));
}

// A key needs at least 16 characters, all different and all from the character set. Each row
// breaks one of these rules.
TEST(Crypt, InvalidSecurityStrings) {
    struct Row {
        const char *why;
        std::string key;
    } rows[] = {
        {"15 characters", "0123456789ABCDE"},       {"repeated character", "0123456789ABCDEE"},
        {"repeated far apart", "0123456789ABCDE0"}, {"outside the set", "0123456789ABCDE-"},
        {"non-ASCII", "0123456789ABCDE\xC3\xB1"},   {"empty", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        // The empty result is unmistakable as a refusal, because a valid key yields at least one
        // filler character. Decoding signals the same refusal with the marker, since an empty text
        // is a valid decoded value.
        EXPECT_EQ(TCrypt::EncodePWDEx("A", r.key, 0, 5), "");
        EXPECT_EQ(TCrypt::DecodePWDEx("13", r.key), TCrypt::ErrorMarker);
    }
    // Longer keys are valid.
    const std::string longKey = "0123456789ABCDEFGHIJ";
    // Twenty key characters leave 44 for the filler, and the round trip still holds.
    EXPECT_EQ(TCrypt::DecodePWDEx(TCrypt::EncodePWDEx("long key", longKey, 0, 5), longKey), "long key");
}

TEST(Crypt, OddCodeCountIsTheErrorMarker) {
    EXPECT_EQ(TCrypt::DecodePWDEx("1", kKey), TCrypt::ErrorMarker);
    // The complete pair "13" would give "A", but the leftover "F" makes the whole result the
    // marker; no partial text is returned.
    EXPECT_EQ(TCrypt::DecodePWDEx("GH13F", kKey), TCrypt::ErrorMarker);
}

TEST(Crypt, DeletingACodeCharacterBreaksTheValueDeletingFillerDoesNot) {
    const std::string plain = "Secret_1";
    std::string s;
    // Make sure there is filler to delete besides the leading group.
    do
        s = TCrypt::EncodePWDEx(plain, kKey, 0, 5);
    while (s.size() < 2 * plain.size() + 4);
    // Each position is removed in turn from the same scrambled text. Eight characters make 16
    // codes, so losing one leaves 15, an odd count that decoding detects; losing filler leaves the
    // codes untouched.
    for (size_t i = 0; i < s.size(); ++i) {
        std::string cut = s.substr(0, i) + s.substr(i + 1);
        bool code = kKey.find(s[i]) != std::string::npos;
        EXPECT_EQ(TCrypt::DecodePWDEx(cut, kKey), code ? TCrypt::ErrorMarker : plain) << "position " << i;
    }
}

// The second code is key[c div 16], which for a 16-character key stops at U+00FF. U+0100, the
// second text here, would already need position 16. One unsuitable character or invalid byte
// refuses the whole text.
TEST(Crypt, TextsAboveLatin1AreRefused) {
    for (std::string text : {"\xE2\x82\xAC"
                             "uro",
                             "\xC4\x80", "emoji \xF0\x9F\x98\x80", "bad \xFF byte"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TCrypt::CanEncode(text));
        EXPECT_THROW(TCrypt::EncodePWDEx(text, kKey, 0, 5), AppError);
    }
    EXPECT_TRUE(TCrypt::CanEncode("Peña \xC3\xBF"));
    EXPECT_TRUE(TCrypt::CanEncode(""));
}

TEST(Crypt, RandomStringDrawsWithoutRepetition) {
    const std::string pool = "abcdefghij";
    for (int i = 0; i < 50; ++i) {
        std::string s = TCrypt::MakeRNDString(pool, 4);
        ASSERT_EQ(s.size(), 4u);
        EXPECT_TRUE(AllDistinct(s));
        for (char c : s)
            EXPECT_NE(pool.find(c), std::string::npos);
    }
    // The order of the draw is random, so the result is sorted before comparing it with the pool,
    // which is already in order.
    std::string all = TCrypt::MakeRNDString(pool, 25); // more than the pool: each character once
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, pool);
    EXPECT_EQ(TCrypt::MakeRNDString(pool, 0), "");
    EXPECT_EQ(TCrypt::MakeRNDString(pool, -3), "");
    EXPECT_EQ(TCrypt::MakeRNDString("", 3), "");
    // Characters, not bytes.
    EXPECT_EQ(strutil::Utf8Length(TCrypt::MakeRNDString("\xC3\xB1\xC3\xA1\xC3\xA9", 2)), 2u);
}

// What the settings store keeps: a check value beside the scrambled text, so that damage is
// refused; values stored without one (earlier versions) are read as before, and earlier versions
// read the new form.
TEST(Crypt, StoredSecretsCarryACheckAndDamageIsRefused) {
    const std::string &key = PwdSecurityString();
    const std::string plain = "Demo-Pa55w\xC3\xB1rd";
    const std::string stored = ScrambleForStore(plain);
    EXPECT_EQ(stored.front(), '~');
    EXPECT_EQ(stored.back(), '~');
    EXPECT_EQ(TryUnscrambleStored(stored), plain);
    EXPECT_EQ(TCrypt::DecodePWDEx(stored, key), plain) << "an earlier version reads it";
    EXPECT_EQ(TryUnscrambleStored(TCrypt::EncodePWDEx(plain, key, 0, 5)), plain)
        << "an earlier version's value";

    // Cut at any length, or a code character added anywhere: never another secret.
    for (size_t n = 0; n < stored.size(); ++n)
        EXPECT_NE(TryUnscrambleStored(stored.substr(0, n)), plain) << n;
    for (size_t n = 1; n < stored.size(); ++n) {
        const auto longer = TryUnscrambleStored(stored.substr(0, n) + key[0] + key[1] + stored.substr(n));
        EXPECT_FALSE(longer) << n << ": " << longer.value_or("");
        EXPECT_FALSE(TryUnscrambleStored(stored.substr(n))) << "cut at the front, " << n;
    }
    // Filler taken away or added changes nothing the check guards.
    std::string withoutFiller;
    for (char c : stored)
        if (key.find(c) != std::string::npos || c == '~')
            withoutFiller += c;
    const std::string checkAndCodes = stored.substr(0, 9) + withoutFiller.substr(1);
    EXPECT_EQ(TryUnscrambleStored(checkAndCodes), plain);
    EXPECT_FALSE(TryUnscrambleStored("~")) << "the marks alone";
}

} // namespace
