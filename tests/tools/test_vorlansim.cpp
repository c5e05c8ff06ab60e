/*
 * Tests the employee simulator both in process and as a program. Lists are generated, loaded from
 * a file or set as JSON, then served over HTTP, and the replies are parsed again to check what a
 * client really gets. Helper functions build one valid request for each of the two endpoints, and
 * the refusal cases each spoil such a request in one way. The fixture starts a simulator with
 * three known employees, so filters, faults, the request log and the control endpoints can be
 * checked against exact results. The last test runs the executable as a child process.
 */
#include "tools/vorlan-sim/VorlanSim.h"

#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "Generics/StrUtils.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <set>

using namespace std::chrono_literals;
using vorlansim::Endpoint;
using vorlansim::Fault;
using vorlansim::VorlanSim;

namespace {

// Check letters of a Spanish NIF, indexed by the number modulo 23, so the order matters.
constexpr const char *kValidLetters = "TRWAGMYFPDXBNJZSQVHLCKE";

// Accepts eight digits and the matching letter. For "11111111H", 11111111 % 23 is 18 and the
// letter at index 18 is H.
bool ValidNif(const std::string &nif) {
    if (nif.size() != 9)
        return false;
    auto number = strutil::TryParseInt32(nif.substr(0, 8));
    return number && nif[8] == kValidLetters[*number % 23];
}

// Writes the body of a list request. LogRecordsWhatArrived compares the logged body with this text
// exactly, so the output has to be the same for the same arguments.
std::string Body(const vorlansim::Credentials &c, const std::string &center) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "user");
    w.StartObject();
    json::WriteKey(w, "userId");
    json::WriteString(w, c.userId);
    json::WriteKey(w, "userPassword");
    json::WriteString(w, c.userPassword);
    json::WriteKey(w, "uniqueID");
    json::WriteString(w, c.uniqueID);
    w.EndObject();
    json::WriteKey(w, "center");
    json::WriteString(w, center);
    w.EndObject();
    return sb.GetString();
}

// The credentials are split: version and key travel as headers, while user, password and unique id
// go in the body.
http::Request ListRequest(const VorlanSim &sim, const vorlansim::Credentials &c,
                          const std::string &center = "") {
    http::Request r;
    r.method = "POST";
    r.url = sim.apiUrl() + "/access-control/employees";
    // The api-version header must stay first, because the MissingApiVersion case removes the first
    // header.
    r.headers = {{"api-version", c.apiVersion}, {"Ocp-Apim-Subscription-Key", c.subscriptionKey}};
    r.hasBody = true;
    r.body = Body(c, center);
    r.contentType = "application/json";
    return r;
}

// Leaves the method at its default, which arrives as GET. The tenant is sent as a header here, and
// there is no body. The default centre C1 is that of employee 11111111H.
http::Request StateRequest(const VorlanSim &sim, const vorlansim::Credentials &c, const std::string &dni,
                           const std::string &center = "C1") {
    http::Request r;
    // BuildQuery percent-encodes the values, so an id such as "1 2" goes out as "1%202".
    r.url = sim.apiUrl() + "/access-control/employees-accomplishment-states?" +
            http::BuildQuery({{"DNI", dni}, {"centerId", center}});
    r.headers = {{"api-version", c.apiVersion},
                 {"Ocp-Apim-Subscription-Key", c.subscriptionKey},
                 {"TenantID", c.tenantId}};
    return r;
}

// Returns the nifs in reply order. A body that cannot be parsed or has no list gives an empty
// result, just like an empty list, so callers that expect none should also know that the reply was
// good.
std::vector<std::string> Nifs(const std::string &replyBody) {
    std::vector<std::string> out;
    auto doc = json::Parse(replyBody);
    if (!doc)
        return out;
    const json::Value *list = json::FindPath(*doc, "EmployeesStatusResponse.Employees");
    if (!list || !list->IsArray())
        return out;
    for (const auto &e : list->GetArray())
        out.push_back(json::ValueText(*json::FindFirst(e, "nif")));
    return out;
}

// Checks a list of employees as the rest of the system reads it.
void ExpectWellFormedList(const json::Value &list, size_t minCompanies) {
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(list.IsArray());
    std::set<std::string> nifs, companies;
    size_t inactive = 0, severalCuts = 0, accented = 0;
    for (const auto &e : list.GetArray()) {
        const std::string nif = json::ValueText(e["nif"]);
        EXPECT_TRUE(ValidNif(nif)) << nif;
        nifs.insert(nif);
        companies.insert(json::ValueText(e["nameCompany"]));
        const std::string fullName = json::ValueText(e["name"]) + json::ValueText(e["firstSurname"]) +
                                     json::ValueText(e["secondSurname"]);
        // Utf8Length counts characters and size() counts bytes, so they differ once a letter is
        // not ASCII: "Peña" has 4 characters and 5 bytes.
        if (strutil::Utf8Length(fullName) != fullName.size())
            ++accented;
        const json::Value &cuts = e["datesCortsCenters"];
        ASSERT_TRUE(cuts.IsArray() && !cuts.Empty()) << nif;
        if (cuts.Size() > 1)
            ++severalCuts;
        // The unset date is the lower bound for the first cut date, so a first date that is not
        // above it fails as well.
        dt::TDateTime previous = dt::Unset();
        for (const auto &c : cuts.GetArray()) {
            dt::TDateTime d{};
            ASSERT_NO_THROW(d = dt::ParseDdMmYyyy(json::ValueText(c["cutDate"]))) << nif;
            EXPECT_GT(d, previous) << nif << ": cut dates ascend";
            previous = d;
        }
        // Only the reason of the last cut decides whether an employee counts as inactive.
        if (json::ValueText(cuts[cuts.Size() - 1]["reason"]) == vorlansim::kInactiveReason)
            ++inactive;
    }
    // The set drops duplicates, so equal sizes mean that no nif occurs twice.
    EXPECT_EQ(nifs.size(), list.Size()) << "nifs are unique";
    EXPECT_GE(companies.size(), minCompanies);
    EXPECT_GT(inactive, 0u);
    // Inactive employees must exist but stay a minority: below 200 in a list of 400.
    EXPECT_LT(inactive, list.Size() / 2);
    EXPECT_GT(severalCuts, 0u);
    EXPECT_GT(accented, 0u);
}

TEST(VorlanSimList, GenerationIsDeterministicAndWellFormed) {
    // The arguments are the number of employees, the number of companies and a seed. Equal
    // arguments must give equal text, and changing only the seed from 7 to 8 must change it.
    auto a = vorlansim::GenerateEmployees(400, 12, 7);
    auto b = vorlansim::GenerateEmployees(400, 12, 7);
    auto c = vorlansim::GenerateEmployees(400, 12, 8);
    ASSERT_EQ(a.size(), 400u);
    std::string ja, jb, jc;
    for (size_t i = 0; i < a.size(); ++i) {
        ja += vorlansim::EmployeeJson(a[i]);
        jb += vorlansim::EmployeeJson(b[i]);
        jc += vorlansim::EmployeeJson(c[i]);
    }
    EXPECT_EQ(ja, jb);
    EXPECT_NE(ja, jc);

    VorlanSim sim;
    sim.SetEmployees(a);
    sim.Start();
    http::Client client;
    // Checks the list as served, so the simulator's own JSON and envelope are covered along with
    // the generator.
    auto res = client.Execute(ListRequest(sim, sim.config().credentials));
    ASSERT_EQ(res.status, 200);
    auto doc = json::Parse(res.body);
    ASSERT_NE(doc, nullptr);
    ExpectWellFormedList(*json::FindPath(*doc, "EmployeesStatusResponse.Employees"), 12);

    std::set<std::string> companies;
    for (const auto &e : vorlansim::GenerateEmployees(1200, 500, 1))
        companies.insert(e.nameCompany);
    // 1200 employees over 500 companies: a company without employees or two companies sharing a
    // name would leave the set below 500.
    EXPECT_EQ(companies.size(), 500u) << "every company has employees and names are distinct";
}

TEST(VorlanSimList, BundledSampleIsARealisticReply) {
    auto text =
        testsupport::ReadFileText(testsupport::SourceDir() / "tools/vorlan-sim/samples/employees.json");
    auto doc = json::Parse(text);
    ASSERT_NE(doc, nullptr);
    const json::Value *list = json::FindPath(*doc, "EmployeesStatusResponse.Employees");
    ASSERT_NE(list, nullptr);
    EXPECT_GE(list->Size(), 24u);
    ExpectWellFormedList(*list, 4);

    VorlanSim sim;
    ASSERT_NO_THROW(sim.LoadEmployeesFile(
        (testsupport::SourceDir() / "tools/vorlan-sim/samples/employees.json").string()));
    // The loader must take every element that a plain parse of the same file finds.
    EXPECT_EQ(sim.EmployeeCount(), list->Size());
}

TEST(VorlanSimList, BadListsAreRefused) {
    VorlanSim sim;
    // The last two are valid JSON but hold no array: one has an object where the list belongs, the
    // other is a bare number.
    for (const char *text : {"", "not json", "{}", R"({"EmployeesStatusResponse":{"Employees":{}}})", "42"})
        EXPECT_THROW(sim.SetEmployeesJson(text), std::runtime_error) << text;
    EXPECT_THROW(sim.LoadEmployeesFile("/nonexistent/employees.json"), std::runtime_error);
    // Elements are served as given, odd ones included.
    EXPECT_NO_THROW(sim.SetEmployeesJson(R"([{"nif":null},7,{"nif":"1"}])"));
    // The null nif and the bare 7 count as elements too. The text is a plain array, so the
    // envelope is optional here.
    EXPECT_EQ(sim.EmployeeCount(), 3u);
}

// Each test gets a fresh, running simulator with the same three employees, and cred holds the
// credentials it accepts.
class VorlanSimServer : public ::testing::Test {
protected:
    VorlanSim sim;
    http::Client client;
    vorlansim::Credentials cred;

    void SetUp() override {
        // The three differ in what the tests need: one in C1 with one cut date, one in C2 with
        // three, and one with no centre.
        sim.SetEmployees({
            {"11111111H", "Ana", "Peña", "Ruiz", "Uno S.L.", {{"01/02/2026", "Fin de obra"}}, "C1"},
            {"22222222J",
             "Luis",
             "Gómez",
             "Díaz",
             "Dos S.A.",
             {{"01/03/2026", "Fin de contrato"}, {"15/04/2026", "x"}, {"30/06/2026", "Trabajador inactivo"}},
             "C2"},
            {"33333333P", "Eva", "Núñez", "Soler", "Uno S.L.", {{"10/01/2026", "Fin de obra"}}, ""},
        });
        sim.Start();
        cred = sim.config().credentials;
    }
};

TEST_F(VorlanSimServer, ListIsFilteredByCentre) {
    // An employee without a centre is listed whatever centre is asked for, so even the unknown C9
    // yields 33333333P. An empty centre in the request turns the filter off.
    struct Row {
        std::string center;
        std::vector<std::string> nifs;
    } rows[] = {{"C1", {"11111111H", "33333333P"}},
                {"C2", {"22222222J", "33333333P"}},
                {"C9", {"33333333P"}},
                {"", {"11111111H", "22222222J", "33333333P"}}};
    for (const auto &r : rows) {
        auto res = client.Execute(ListRequest(sim, cred, r.center));
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(Nifs(res.body), r.nifs) << "centre " << r.center;
    }
}

// One refusal: spoil changes a request that would otherwise be accepted, and status is expected
// both as the HTTP status and in the JSON body. stateEndpoint picks which valid request to start
// from.
struct RefusalCase {
    const char *name;
    bool stateEndpoint;
    std::function<void(http::Request &)> spoil;
    long status;
};

class VorlanSimRefusals : public VorlanSimServer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VorlanSimRefusals, AnswerWithAJsonError) {
    const auto &c = GetParam();
    http::Request r = c.stateEndpoint ? StateRequest(sim, cred, "11111111H") : ListRequest(sim, cred);
    c.spoil(r);
    auto res = client.Execute(r);
    EXPECT_EQ(res.status, c.status);
    auto doc = json::Parse(res.body);
    ASSERT_NE(doc, nullptr) << res.body;
    EXPECT_EQ(json::ValueText(*json::FindFirst(*doc, "statusCode")), std::to_string(c.status));
    EXPECT_NE(json::ValueText(*json::FindFirst(*doc, "message")), "");
    // The simulator is new for each case, so exactly one entry is expected.
    EXPECT_EQ(sim.RequestCount(), 1u) << "refused requests are logged too";
}

// Names are compared with case, and a name that is absent changes nothing, so it must be spelt as
// in ListRequest or StateRequest.
void SetHeader(http::Request &r, const std::string &name, const std::string &value) {
    for (auto &h : r.headers)
        if (h.name == name)
            h.value = value;
}

// Parses the body, replaces one string and writes it back. The path must exist in the body.
void SetBodyMember(http::Request &r, const char *path, const char *value) {
    auto doc = json::Parse(r.body);
    // FindPath returns a pointer to const, but the document is a local, modifiable object, so
    // writing through the pointer is allowed.
    auto *v = const_cast<json::Value *>(json::FindPath(*doc, path));
    // Passing the allocator makes the document keep its own copy of the value.
    v->SetString(value, doc->GetAllocator());
    r.body = json::ToText(*doc);
}

// Each case changes one aspect, so the status can be traced to it. StateWithoutDni cuts the
// address at the question mark, which removes the centre along with the DNI.
INSTANTIATE_TEST_SUITE_P(
    Cases, VorlanSimRefusals,
    ::testing::Values(
        RefusalCase{"WrongApiVersion", false, [](auto &r) { SetHeader(r, "api-version", "2.0"); }, 401},
        RefusalCase{"MissingApiVersion", false, [](auto &r) { r.headers.erase(r.headers.begin()); }, 401},
        RefusalCase{"WrongKey", false, [](auto &r) { SetHeader(r, "Ocp-Apim-Subscription-Key", "k"); }, 401},
        RefusalCase{"WrongUser", false, [](auto &r) { SetBodyMember(r, "user.userId", "x"); }, 401},
        RefusalCase{"WrongPassword", false, [](auto &r) { SetBodyMember(r, "user.userPassword", "x"); }, 401},
        RefusalCase{"WrongUniqueId", false, [](auto &r) { SetBodyMember(r, "user.uniqueID", "x"); }, 401},
        RefusalCase{"BodyNotJson", false, [](auto &r) { r.body = "user=x"; }, 400},
        RefusalCase{"ListByGet", false,
                    [](auto &r) {
                        // Drops the body together with the method, which makes this a plain GET.
                        r.method = "GET";
                        r.hasBody = false;
                    },
                    405},
        RefusalCase{"UnknownPath", false, [](auto &r) { r.url += "x"; }, 404},
        RefusalCase{"StateWrongTenant", true, [](auto &r) { SetHeader(r, "TenantID", "t"); }, 401},
        RefusalCase{"StateWrongKey", true, [](auto &r) { SetHeader(r, "Ocp-Apim-Subscription-Key", ""); },
                    401},
        RefusalCase{"StateWithoutDni", true, [](auto &r) { r.url = r.url.substr(0, r.url.find('?')); }, 400}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VorlanSimServer, StatesListOneElementPerCutDate) {
    auto res = client.Execute(StateRequest(sim, cred, "22222222J", "C2"));
    ASSERT_EQ(res.status, 200);
    auto doc = json::Parse(res.body);
    ASSERT_TRUE(doc && doc->IsArray());
    // Employee 22222222J has three cut dates, and the elements come in the order of those dates.
    ASSERT_EQ(doc->Size(), 3u);
    EXPECT_EQ(json::ValueText((*doc)[0]["cutDate"]), "01/03/2026");
    EXPECT_EQ(json::ValueText((*doc)[2]["accomplishmentState"]), "NOT_ACCOMPLISHED");
    EXPECT_EQ(json::ValueText((*doc)[0]["DNI"]), "22222222J");

    // Unknown employee, or one of another centre: an empty array.
    for (const auto &[dni, center] : {std::pair{"99999999R", "C2"}, std::pair{"22222222J", "C1"}}) {
        // Finding nothing is not an error: the status stays 200, so a caller has to look at the
        // array.
        auto none = client.Execute(StateRequest(sim, cred, dni, center));
        EXPECT_EQ(none.status, 200);
        EXPECT_EQ(none.body, "[]") << dni << " " << center;
    }
}

TEST_F(VorlanSimServer, LogRecordsWhatArrived) {
    // The space and the ampersand need encoding, which shows whether the log keeps the raw query
    // and the decoded parameters apart.
    client.Execute(StateRequest(sim, cred, "1 2", "C&1"));
    client.Execute(ListRequest(sim, cred, "C1"));
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/api/vorlancae/access-control/employees-accomplishment-states");
    EXPECT_EQ(log[0].query, "DNI=1%202&centerId=C%261");
    // The query keeps "C%261" as sent, while params holds the decoded "C&1".
    EXPECT_EQ(log[0].params.find("centerId")->second, "C&1");
    // Looked up in lower case although it was sent as TenantID.
    EXPECT_EQ(log[0].Header("tenantid"), cred.tenantId);
    // The client sent no such header, so the log must not show one.
    EXPECT_FALSE(log[0].HasHeader("REMOTE_ADDR"));
    EXPECT_EQ(log[1].body, Body(cred, "C1"));
    sim.ClearRequests();
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(VorlanSimServer, FaultsApplyPerEndpointAndRunOut) {
    Fault f;
    f.status = 500;
    f.body = "<html>oops</html>";
    f.contentType = "text/html";
    // Only the next request to the list endpoint gets the fault; the one after it is answered
    // normally.
    f.times = 1;
    sim.SetFault(Endpoint::Employees, f);

    auto state = client.Execute(StateRequest(sim, cred, "11111111H"));
    EXPECT_EQ(state.status, 200) << "the other endpoint is untouched";
    auto faulty = client.Execute(ListRequest(sim, cred));
    EXPECT_EQ(faulty.status, 500);
    EXPECT_EQ(faulty.body, "<html>oops</html>");
    EXPECT_EQ(faulty.GetHeader("Content-Type"), "text/html");
    EXPECT_EQ(client.Execute(ListRequest(sim, cred)).status, 200) << "a fault for one request runs out";

    Fault drop;
    drop.drop = true;
    // No number of times is set here, so the fault holds until ClearFaults().
    sim.SetFault(Endpoint::Employees, drop);
    // A dropped connection reaches the caller as an AppError, not as a response with a status.
    EXPECT_THROW(client.Execute(ListRequest(sim, cred)), AppError);
    EXPECT_THROW(client.Execute(ListRequest(sim, cred)), AppError) << "until cleared";
    sim.ClearFaults();
    EXPECT_EQ(client.Execute(ListRequest(sim, cred)).status, 200);

    Fault trickle;
    // The reply comes in five pieces with 20 ms between them, and the client must still put
    // together the whole list of three.
    trickle.trickleGap = 20ms;
    trickle.tricklePieces = 5;
    sim.SetFault(Endpoint::Employees, trickle);
    EXPECT_EQ(Nifs(client.Execute(ListRequest(sim, cred)).body).size(), 3u);
}

TEST_F(VorlanSimServer, StopWakesADelayedReply) {
    Fault slow;
    slow.delay = 600s;
    sim.SetFault(Endpoint::Employees, slow);
    std::atomic<bool> failed{false};
    std::thread caller([&] {
        // The thread uses a client of its own, leaving the fixture's client to the test thread.
        http::Client c;
        try {
            c.Execute(ListRequest(sim, cred));
        } catch (const AppError &) {
            failed = true;
        }
    });
    // The request is logged before the delay ends, so a count of 1 means the reply is being held
    // and Stop() has something to wake.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sim.RequestCount() == 1; }));
    sim.Stop(); // would wait ten minutes if the delay ignored it
    // Joined before failed is read, so the caller's request has ended by then.
    caller.join();
    EXPECT_TRUE(failed);
}

TEST_F(VorlanSimServer, ControlEndpointsReplaceTheListAndSetFaults) {
    http::Request put;
    put.method = "POST";
    put.url = sim.rootUrl() + "/_sim/employees";
    put.hasBody = true;
    // Replaces all three employees by one in C1, so asking for C2 afterwards gives nothing.
    put.body = R"({"EmployeesStatusResponse":{"Employees":[{"nif":"44444444A","center":"C1"}]}})";
    put.contentType = "application/json";
    auto res = client.Execute(put);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Nifs(client.Execute(ListRequest(sim, cred, "C1")).body), std::vector<std::string>{"44444444A"});
    EXPECT_TRUE(Nifs(client.Execute(ListRequest(sim, cred, "C2")).body).empty());

    // A list cut short. It must be refused before the stored one is touched.
    put.body = "[1,";
    EXPECT_EQ(client.Execute(put).status, 400);
    EXPECT_EQ(sim.EmployeeCount(), 1u) << "a bad list leaves the old one";

    // Copied from put to take over the method, content type and body flag; only the address and
    // the body change.
    http::Request fault = put;
    fault.url = sim.rootUrl() + "/_sim/faults/states";
    // The last part of the path names the endpoint, here the states one, and the members match the
    // fields of Fault.
    fault.body = R"({"status":503,"body":"busy","contentType":"text/plain","times":1})";
    EXPECT_EQ(client.Execute(fault).status, 200);
    EXPECT_EQ(client.Execute(StateRequest(sim, cred, "44444444A")).status, 503);

    http::Request log;
    log.url = sim.rootUrl() + "/_sim/requests";
    auto logged = json::Parse(client.Execute(log).body);
    ASSERT_TRUE(logged && logged->IsArray());
    // Two list requests and one state request make three. The state request got the 503 fault and
    // is logged all the same, as the last entry.
    EXPECT_EQ(logged->Size(), 3u) << "API requests only, control requests are not logged";
    EXPECT_EQ(json::ValueText((*logged)[2]["method"]), "GET");
}

// The program: started as a child, it reports its port, serves, and ends on SIGTERM.
TEST(VorlanSimProgram, ServesUntilSigterm) {
#ifdef BS2V_VORLAN_SIM_EXE
    // The build can name the executable through this macro; otherwise it is looked for below the
    // build directory.
    const std::filesystem::path exe = BS2V_VORLAN_SIM_EXE;
#else
    const auto exe = testsupport::BinaryDir() / "tools" / "vorlan-sim";
#endif
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
    testsupport::ChildProcess sim(
        {exe.string(), "--generate", "25", "--companies", "4", "--user-id", "demo"});
    std::smatch m;
    const std::regex line(R"(vorlan-sim listening on http://127\.0\.0\.1:(\d+))");
    // No line within 20 seconds gives an empty text, which cannot match, so the test goes on to
    // end the child and report.
    std::string text = sim.ReadLine(20s).value_or("");
    // The whole line must match. m refers into text, so text must stay unchanged until the port in
    // m[1] has been used.
    bool listening = std::regex_match(text, m, line);
    if (listening) {
        // This one is not started; the child runs with the same defaults except for the user id
        // given on its command line.
        VorlanSim shape; // for the paths and default credentials
        vorlansim::Credentials c = shape.config().credentials;
        c.userId = "demo";
        http::Request r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + m[1].str() + "/api/vorlancae/access-control/employees";
        r.headers = {{"api-version", c.apiVersion}, {"Ocp-Apim-Subscription-Key", c.subscriptionKey}};
        r.hasBody = true;
        r.body = Body(c, "");
        r.contentType = "application/json";
        http::Client client;
        auto res = client.Execute(r);
        EXPECT_EQ(res.status, 200);
        // The number given with --generate; the empty centre in the body asks for all of them.
        EXPECT_EQ(Nifs(res.body).size(), 25u);
    }
    // Sent even when the expected line did not come, and waited for before the assertion below, so
    // a failure does not leave the child running and its error output can be shown.
    sim.Signal(SIGTERM);
    const int status = sim.Wait(20s);
    ASSERT_TRUE(listening) << text << sim.Errors();
    // An exit status of 0 means the program handled SIGTERM and ended by itself.
    EXPECT_EQ(status, 0);
}

} // namespace
