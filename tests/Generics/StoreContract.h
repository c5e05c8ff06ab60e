/*
 * Pins down, as parameterised GoogleTest cases, what callers of TAPIRegistry may rely on: string
 * and integer values under case-insensitive names, exact error texts, and changes visible at once
 * between open instances and the static functions. For each test the fixture builds a store from
 * the row's factory and takes a folder name from it; the test body then reaches the store only
 * through TAPIRegistry and that name. ErrorOf turns an expected failure into its message, so the
 * wording is part of the contract. The cases run only in a program that instantiates the suite.
 */
#pragma once

// The settings store's contract, written once for every back end. A test program includes this
// header once and instantiates StoreContract with its rows of StoreKind: each row is one way of
// reaching a store, and every test runs against each of them.

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

namespace {

using TValueType = TAPIRegistry::TValueType;

// A store for one test: folder names that no other test uses, and whatever cleaning up it needs.
class StoreUnderTest {
public:
    // Virtual because the fixture destroys the store through a base pointer, which is when a
    // derived class can clean up.
    virtual ~StoreUnderTest() = default;
    // Gives a name only and must not create the folder: MissingFolderWithoutCreateFailsToOpen
    // expects opening it without creating to fail.
    virtual std::string FreshFolder() = 0;
};

// The factory is called once per test, so tests need not share a store object.
struct StoreKind {
    const char *name;
    std::function<std::unique_ptr<StoreUnderTest>()> make;
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        store_ = GetParam().make();
        folder_ = store_->FreshFolder();
    }

    // Lives until the fixture is destroyed, after the test body's own TAPIRegistry objects are
    // gone, so cleanup does not run under an open instance.
    std::unique_ptr<StoreUnderTest> store_;
    std::string folder_;
};

// Runs f and returns the AppError's message; fails the test when nothing (or something else) is thrown.
template <typename F> std::string ErrorOf(F f) {
    try {
        f();
    } catch (const AppError &e) {
        return e.what();
    } catch (const std::exception &e) {
        // ADD_FAILURE records the failure and carries on, which a function returning a value
        // needs; FAIL would return without one.
        ADD_FAILURE() << "not an AppError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST_P(StoreContract, NewFolderHasNoValues) {
    {
        TAPIRegistry reg(folder_, true);
        // An absent string reads as empty, whereas an absent integer or boolean throws;
        // ValueExists is what tells absent from stored empty.
        EXPECT_EQ(reg.ReadString("E_api_url"), "");
        EXPECT_EQ(ErrorOf([&] { reg.ReadInteger("Left"); }), "Failed to get data for 'Left'");
        EXPECT_EQ(ErrorOf([&] { reg.ReadBool("Left"); }), "Failed to get data for 'Left'");
        EXPECT_FALSE(reg.ValueExists("Left"));
        EXPECT_TRUE(reg.ListValues().empty());
    }
    // It was created: opening without creating now works.
    TAPIRegistry again(folder_, false);
    EXPECT_EQ(again.ReadString("E_api_url"), "");
}

TEST_P(StoreContract, MissingFolderWithoutCreateFailsToOpen) {
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry reg(folder_, false); }),
              "Error opening \\SYSTEM\\CurrentControlSet\\Services\\" + folder_);
}

TEST_P(StoreContract, TextAndIntegerAreKeptApart) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("bs2-api-port", "443");
    reg.WriteInteger("Width", 550);
    // Text is not converted even when it is all digits: "443" stays a string and reading it as an
    // integer fails.
    EXPECT_EQ(ErrorOf([&] { reg.ReadInteger("bs2-api-port"); }), "Invalid data type for 'bs2-api-port'");
    EXPECT_EQ(ErrorOf([&] { reg.ReadBool("bs2-api-port"); }), "Invalid data type for 'bs2-api-port'");
    EXPECT_EQ(ErrorOf([&] { reg.ReadString("Width"); }), "Invalid data type for 'Width'");
    EXPECT_EQ(reg.ReadString("bs2-api-port"), "443");
    EXPECT_EQ(reg.ReadInteger("Width"), 550);

    // The static functions treat a wrong type differently from the instance: GetInteger reports it
    // as absent, GetBool gives false, and only GetString passes the type error on.
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(folder_, "bs2-api-port"); }),
              "\"bs2-api-port\" integer don't exists.");
    EXPECT_FALSE(TAPIRegistry::GetBool(folder_, "bs2-api-port"));
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetString(folder_, "Width"); }), "Invalid data type for 'Width'");
}

TEST_P(StoreContract, BooleansAreTheIntegersZeroAndOne) {
    TAPIRegistry reg(folder_, true);
    reg.WriteBool("on", true);
    reg.WriteBool("off", false);
    // Any non-zero integer reads as true, here 7, though WriteBool itself stores only 0 or 1.
    reg.WriteInteger("seven", 7);
    EXPECT_EQ(reg.ReadInteger("on"), 1);
    EXPECT_EQ(reg.ReadInteger("off"), 0);
    EXPECT_TRUE(reg.ReadBool("on"));
    EXPECT_FALSE(reg.ReadBool("off"));
    EXPECT_TRUE(reg.ReadBool("seven"));

    TAPIRegistry::SetBool(folder_, "flag", true);
    EXPECT_TRUE(TAPIRegistry::GetBool(folder_, "flag"));
    EXPECT_EQ(TAPIRegistry::GetInteger(folder_, "flag"), 1);
    TAPIRegistry::SetBool(folder_, "flag", false);
    EXPECT_FALSE(TAPIRegistry::GetBool(folder_, "flag"));
    EXPECT_FALSE(TAPIRegistry::GetBool(folder_, "never-written"));
}

TEST_P(StoreContract, NamesIgnoreCaseAndKeepTheirCase) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("Bs2-Api-Url", "first");
    EXPECT_EQ(reg.ReadString("BS2-API-URL"), "first");
    EXPECT_TRUE(reg.ValueExists("bs2-api-url"));
    reg.WriteString("bs2-api-url", "second");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // letter a would join \xB1.
    reg.WriteInteger("Contrase\xC3\xB1"
                     "a",
                     3);
    // The name differs in the case of a non-ASCII letter too (C3 B1 against C3 91 in UTF-8), so
    // ASCII-only folding would fail here.
    EXPECT_EQ(reg.ReadInteger("CONTRASE\xC3\x91"
                              "A"),
              3);

    auto values = reg.ListValues();
    // Two values, not three: the second spelling of the URL name overwrote the first value, and
    // the listing keeps the spelling of the first write.
    ASSERT_EQ(values.size(), 2u);
    auto url = std::find_if(values.begin(), values.end(),
                            [](const auto &v) { return v.type == TValueType::String; });
    ASSERT_NE(url, values.end());
    EXPECT_EQ(url->name, "Bs2-Api-Url");
    EXPECT_EQ(url->text, "second");

    EXPECT_TRUE(reg.DeleteValue("BS2-api-URL"));
    EXPECT_FALSE(reg.ValueExists("Bs2-Api-Url"));
}

TEST_P(StoreContract, TextsRoundTripExactly) {
    // Texts that a line-based or escaping store could damage. The "nul" row passes its length,
    // since building from the literal alone would stop at the zero byte and give just "a".
    struct Row {
        std::string name;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"equals", "a=b=c"},
        {"line-breaks", "line1\nline2\r\nline3\r\n"},
        {"leading-blanks", "   leading"},
        {"trailing-blanks", "trailing   "},
        {"tab", "\tx\ty"},
        {"non-ascii", "Pe\xC3\xB1"
                      "a \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"quotes", "say \"hi\" \\ and \\n stays two characters"},
        {"looks-like-a-line", "# not a comment\nsz \"injected\" \"x\"\ndword \"n\" 1"},
        {"controls", "\x01\x1f\x7f"},
        {"nul", std::string("a\0b", 3)},
        {"long", std::string(20000, 'x') + "end"},
        {"name with = and \"quotes\" and \xC3\xB1", "odd name"},
        {"", "the unnamed value"},
    };
    {
        // Everything is written before anything is read back, so a write that damages an earlier
        // value shows up.
        TAPIRegistry reg(folder_, true);
        for (const auto &r : rows)
            reg.WriteString(r.name, r.text);
        for (const auto &r : rows)
            EXPECT_EQ(reg.ReadString(r.name), r.text) << "same instance: " << r.name;
    }
    // A second instance, opened after the first is gone, shows that the values come from the store
    // and not from the writer's memory.
    TAPIRegistry reg(folder_, true);
    for (const auto &r : rows)
        EXPECT_EQ(reg.ReadString(r.name), r.text) << "new instance: " << r.name;
    auto values = reg.ListValues();
    // An exact count also catches a text that leaks into extra entries, as the rows with embedded
    // line breaks might.
    ASSERT_EQ(values.size(), std::size(rows));
    for (const auto &r : rows) {
        auto it = std::find_if(values.begin(), values.end(), [&](const auto &v) { return v.name == r.name; });
        ASSERT_NE(it, values.end()) << r.name;
        EXPECT_EQ(it->type, TValueType::String);
        EXPECT_EQ(it->text, r.text) << r.name;
    }
}

TEST_P(StoreContract, IntegersAreSigned32Bit) {
    // Both ends of the range and the values around zero; each is stored under its own number, such
    // as "n-1".
    const int32_t numbers[] = {INT32_MIN, -1, 0, 1, 240, INT32_MAX};
    {
        TAPIRegistry reg(folder_, true);
        for (int32_t n : numbers)
            reg.WriteInteger("n" + std::to_string(n), n);
    }
    TAPIRegistry reg(folder_, true);
    for (int32_t n : numbers) {
        EXPECT_EQ(reg.ReadInteger("n" + std::to_string(n)), n);
        EXPECT_EQ(TAPIRegistry::GetInteger(folder_, "n" + std::to_string(n)), n);
    }
    TAPIRegistry::SetInteger(folder_, "Top", -20);
    EXPECT_EQ(reg.ReadInteger("Top"), -20);
}

TEST_P(StoreContract, OpenInstanceSeesEveryoneElsesChanges) {
    TAPIRegistry longLived(folder_, true);
    longLived.WriteString("mine", "1");

    TAPIRegistry::SetString(folder_, "E_num_center", "0042");
    {
        TAPIRegistry other(folder_, true);
        other.WriteInteger("Left", 10);
    }
    EXPECT_EQ(longLived.ReadString("E_num_center"), "0042");
    EXPECT_EQ(longLived.ReadInteger("Left"), 10);

    TAPIRegistry::DelValue(folder_, "E_num_center");
    EXPECT_FALSE(longLived.ValueExists("E_num_center"));
    // Writing from the long-lived instance must not bring back its older view: "Left", written by
    // another instance, is still 10 afterwards.
    longLived.WriteString("mine", "2");
    EXPECT_EQ(TAPIRegistry::GetString(folder_, "mine"), "2");
    EXPECT_EQ(TAPIRegistry::GetInteger(folder_, "Left"), 10);
}

TEST_P(StoreContract, WritingTheOtherTypeReplacesTheValue) {
    TAPIRegistry reg(folder_, true);
    reg.WriteInteger("v", 5);
    // "V" and "v" are one value, so this write changes its type; the listing below must still hold
    // a single entry.
    reg.WriteString("V", "text now");
    EXPECT_EQ(reg.ReadString("v"), "text now");
    EXPECT_EQ(ErrorOf([&] { reg.ReadInteger("v"); }), "Invalid data type for 'v'");
    reg.WriteInteger("v", -5);
    EXPECT_EQ(reg.ReadInteger("v"), -5);
    auto values = reg.ListValues();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].type, TValueType::Integer);
    EXPECT_EQ(values[0].integer, -5);
}

TEST_P(StoreContract, DeletingValues) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("a", "x");
    reg.WriteInteger("b", 1);
    // The result tells whether something was deleted, so repeating the call gives false and no
    // error.
    EXPECT_TRUE(reg.DeleteValue("a"));
    EXPECT_FALSE(reg.DeleteValue("a"));
    EXPECT_EQ(reg.ReadString("a"), "");
    EXPECT_TRUE(reg.ValueExists("b"));
    TAPIRegistry::DelValue(folder_, "b");
    TAPIRegistry::DelValue(folder_, "b"); // absent: nothing to do, no error
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(folder_, "b"); }), "\"b\" integer don't exists.");
    EXPECT_TRUE(reg.ListValues().empty());
}

TEST_P(StoreContract, ClassFunctionsOnAbsentValues) {
    // These calls only read, yet the open without creating further down succeeds, so reading is
    // enough to create the folder.
    EXPECT_EQ(TAPIRegistry::GetString(folder_, "bs2-userid"), "");
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(folder_, "refresh-users-timer-periodically-day"); }),
              "\"refresh-users-timer-periodically-day\" integer don't exists.");
    EXPECT_FALSE(TAPIRegistry::GetBool(folder_, "anything"));
    // The class functions create the folder.
    TAPIRegistry reg(folder_, false);
    TAPIRegistry::SetString(folder_, "bs2-userid", "admin");
    EXPECT_EQ(TAPIRegistry::GetString(folder_, "BS2-USERID"), "admin");
}

TEST_P(StoreContract, ListValuesGivesNamesTypesAndValues) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("bs2-api-ip", "10.0.0.5");
    reg.WriteInteger("WindowState", 2);
    reg.WriteBool("enabled", true);
    auto values = reg.ListValues();
    // Sorted here so that the test does not depend on listing order; byte order puts the capital W
    // before the lowercase names.
    std::sort(values.begin(), values.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "WindowState");
    EXPECT_EQ(values[0].type, TValueType::Integer);
    EXPECT_EQ(values[0].integer, 2);
    EXPECT_EQ(values[1].name, "bs2-api-ip");
    EXPECT_EQ(values[1].type, TValueType::String);
    EXPECT_EQ(values[1].text, "10.0.0.5");
    EXPECT_EQ(values[2].name, "enabled");
    // A boolean has no type of its own in the listing: it appears as the integer 1.
    EXPECT_EQ(values[2].type, TValueType::Integer);
    EXPECT_EQ(values[2].integer, 1);
}

TEST_P(StoreContract, ClosedInstanceRefusesWork) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("a", "x");
    reg.CloseKey();
    // Closing twice must be harmless.
    reg.CloseKey();
    EXPECT_THROW(reg.ReadString("a"), AppError);
    EXPECT_THROW(reg.WriteString("a", "y"), AppError);
    EXPECT_THROW(reg.ListValues(), AppError);
    // Closing affects that instance alone, and the refused write left "x" in place.
    EXPECT_EQ(TAPIRegistry::GetString(folder_, "a"), "x");
}

} // namespace
