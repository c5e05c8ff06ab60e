/*
 * Walks an example reply and an actual one side by side and collects, as text, the places where
 * their shapes differ; plain values are not compared, only their kinds and the form of date-times.
 * ShapeProblems starts the recursive Compare at the root with an empty path, and Compare lengthens
 * that path by a member's name or by "[]" as it descends, which is the spelling entries of the
 * ignored set must have. Fixture supplies the example side, and HttpReply offers lookups that cope
 * with a reply that did not parse.
 */
#include "ReplyShapes.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>

namespace shapes {

namespace {

const char *KindOf(const json::Value &v) {
    if (v.IsString())
        return "a string";
    if (v.IsNumber())
        return "a number";
    if (v.IsBool())
        return "a boolean";
    if (v.IsObject())
        return "an object";
    if (v.IsArray())
        return "an array";
    return "null";
}

// "9999-99-99T99:99:99.99Z" for a date-time text, every digit a 9; empty for other texts.
std::string DateForm(const std::string &s) {
    // The length comes first so that s[10] exists; a bare date of 10 characters is therefore no
    // date-time here.
    if (s.size() < 11 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' '))
        return {};
    std::string form = s;
    for (char &c : form)
        if (std::isdigit(static_cast<unsigned char>(c)))
            c = '9';
    // The separators alone would let "abcd-ef-ghT" through. "2030-12-31T23:59:00.00Z" gives
    // "9999-99-99T99:99:99.99Z", so another number of fraction digits or a missing Z is another
    // form.
    return form.rfind("9999-99-99", 0) == 0 ? form : std::string();
}

// Joined in document order, so comparing two results checks the order of the members too.
std::string Names(const json::Value &obj) {
    std::string out;
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m)
        out += (out.empty() ? "" : ",") + std::string(m->name.GetString(), m->name.GetStringLength());
    return out;
}

void Compare(const json::Value &want, const json::Value &got, const std::string &path,
             const std::set<std::string> &ignored, bool exact, std::vector<std::string> &problems) {
    if (ignored.contains(path))
        return;
    const std::string where = path.empty() ? "the reply" : path;
    // One side is made a std::string so that the texts are compared, not two pointers.
    if (std::string(KindOf(want)) != KindOf(got)) {
        problems.push_back(where + " is " + KindOf(got) + ", not " + KindOf(want));
        return;
    }
    if (want.IsString()) {
        const std::string form = DateForm(json::ValueText(want));
        if (!form.empty() && DateForm(json::ValueText(got)) != form)
            problems.push_back(where + " is '" + json::ValueText(got) + "', not of the form " + form);
    } else if (want.IsObject()) {
        // ".Response" is nine characters: "a.Response" matches, "MyResponse" does not.
        const bool response =
            path == "Response" || (path.size() > 9 && path.substr(path.size() - 9) == ".Response");
        if ((path.empty() || response) && Names(want) != Names(got))
            problems.push_back(where + " has the members " + Names(got) + ", not " + Names(want));
        for (auto m = want.MemberBegin(); m != want.MemberEnd(); ++m) {
            const std::string name(m->name.GetString(), m->name.GetStringLength());
            const std::string at = path.empty() ? name : path + "." + name;
            auto g = got.FindMember(m->name);
            if (g == got.MemberEnd()) {
                // Asked here as well, because a missing member never reaches the recursive call
                // that would look it up.
                if (!ignored.contains(at))
                    problems.push_back(at + " is missing");
                continue;
            }
            Compare(m->value, g->value, at, ignored, exact, problems);
        }
        if (exact)
            for (auto m = got.MemberBegin(); m != got.MemberEnd(); ++m)
                if (!want.HasMember(m->name))
                    problems.push_back((path.empty() ? "" : path + ".") + m->name.GetString() + " is extra");
    } else if (want.IsArray()) {
        // An empty example array says nothing about its elements, so whatever the reply holds then
        // passes.
        if (!want.Empty() && got.Empty()) {
            problems.push_back(where + " is empty");
            return;
        }
        for (rapidjson::SizeType i = 0; i < want.Size() && i < got.Size(); ++i)
            Compare(want[i], got[i], path + "[]", ignored, exact, problems);
    }
}

} // namespace

std::string HttpReply::Code() const {
    const json::Value *c = doc ? json::FindPath(*doc, "Response.code") : nullptr;
    return c ? json::ValueText(*c) : "<none>";
}

const json::Value &HttpReply::At(const char *path) const {
    // Static, because the caller gets a reference that must outlive the call.
    static const json::Value null;
    const json::Value *v = doc ? json::FindPath(*doc, path) : nullptr;
    return v ? *v : null;
}

std::filesystem::path FixtureDir() {
    return testsupport::SourceDir().parent_path() / "shared" / "biostar2" / "fixtures";
}

json::DocumentPtr Fixture(const std::string &name) {
    const auto file = FixtureDir() / name;
    // With an error code the check does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        ADD_FAILURE() << "no example reply " << file.string();
        return nullptr;
    }
    // Neither failure ends the calling test, so the caller has to check for null.
    auto doc = json::Parse(testsupport::ReadFileText(file));
    EXPECT_TRUE(doc) << file.string() << " is not JSON";
    return doc;
}

std::vector<std::string> ShapeProblems(const json::Value &expected, const json::Value &actual,
                                       const std::set<std::string> &ignored, bool exact) {
    std::vector<std::string> problems;
    Compare(expected, actual, "", ignored, exact, problems);
    return problems;
}

} // namespace shapes
