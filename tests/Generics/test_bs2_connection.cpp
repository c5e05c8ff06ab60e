#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Bs2Connection.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using ::testing::HasSubstr;

namespace {

struct UrlRow {
    const char *name;
    const char *url;
    bool https;
    const char *address;
    const char *port;
    const char *canonical; // what Url() gives back
};

class Bs2Url : public ::testing::TestWithParam<UrlRow> {};

TEST_P(Bs2Url, IsReadIntoItsPartsAndWrittenInOneForm) {
    const UrlRow &r = GetParam();
    const TBs2Connection c = TBs2Connection::FromUrl(r.url);
    EXPECT_EQ(c.https, r.https);
    EXPECT_EQ(c.address, r.address);
    EXPECT_EQ(c.port, r.port);
    EXPECT_EQ(c.Url(), r.canonical);
    EXPECT_EQ(TBs2Connection::FromUrl(c.Url()).Url(), c.Url()) << "the written form reads back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bs2Url,
    ::testing::Values(
        UrlRow{"HttpWithPort", "http://10.1.2.3:8080/api/", false, "10.1.2.3", "8080",
               "http://10.1.2.3:8080/api/"},
        UrlRow{"HttpsUpperCase", "HTTPS://srv.local:443/api/", true, "srv.local", "443",
               "https://srv.local:443/api/"},
        UrlRow{"NameHoldingApi", "https://myapi:4443/api/", true, "myapi", "4443", "https://myapi:4443/api/"},
        UrlRow{"NameStartingWithApi", "http://apiserver:81/api/", false, "apiserver", "81",
               "http://apiserver:81/api/"},
        UrlRow{"NoPort", "https://bs2host/api/", true, "bs2host", "", "https://bs2host/api/"},
        UrlRow{"NoPath", "http://bs2host:9001", false, "bs2host", "9001", "http://bs2host:9001/api/"},
        UrlRow{"RootPath", "https://bs2host/", true, "bs2host", "", "https://bs2host/api/"},
        UrlRow{"ApiWithoutItsSlash", "https://bs2host:8443/api", true, "bs2host", "8443",
               "https://bs2host:8443/api/"},
        UrlRow{"Ipv6WithPort", "https://[::1]:443/api/", true, "[::1]", "443", "https://[::1]:443/api/"},
        UrlRow{"Ipv6WithoutPort", "http://[fe80::1]/api/", false, "[fe80::1]", "", "http://[fe80::1]/api/"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedRow {
    const char *name;
    const char *url;
};

class Bs2UrlRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(Bs2UrlRefused, IsNamedInTheError) {
    const RefusedRow &r = GetParam();
    EXPECT_FALSE(TBs2Connection::TryFromUrl(r.url));
    try {
        TBs2Connection::FromUrl(r.url);
        ADD_FAILURE() << "accepted";
    } catch (const AppError &e) {
        EXPECT_THAT(e.what(), HasSubstr("bs2-api-url"));
        EXPECT_THAT(e.what(), HasSubstr("no path or the path /api/"));
        if (*r.url) {
            EXPECT_THAT(e.what(), HasSubstr(r.url));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Bs2UrlRefused,
                         ::testing::Values(RefusedRow{"Empty", ""},
                                           RefusedRow{"NoScheme", "bs2host:9000/api/"},
                                           RefusedRow{"ExtraSlashes", "http:///bs2host:1/api/"},
                                           RefusedRow{"SchemeWithoutSlashes", "http:bs2host:1/api/"},
                                           RefusedRow{"OtherScheme", "ftp://bs2host/api/"},
                                           RefusedRow{"OtherPath", "https://bs2host/biostar/"},
                                           RefusedRow{"PathBelowApi", "https://bs2host/api/users"},
                                           RefusedRow{"Query", "http://bs2host:80?x=1"},
                                           RefusedRow{"Fragment", "https://bs2host/api/#top"},
                                           RefusedRow{"PortOutOfRange", "http://bs2host:65536/api/"},
                                           RefusedRow{"PortNotANumber", "http://bs2host:8o/api/"},
                                           RefusedRow{"EmptyPort", "http://bs2host:/api/"},
                                           RefusedRow{"Ipv6WithoutBrackets", "http://::1/api/"},
                                           RefusedRow{"UserInformation", "https://admin@bs2host/api/"},
                                           RefusedRow{"Blank", "https://bs2 host/api/"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Bs2Connection, MakesTheUrlOfItsParts) {
    EXPECT_EQ((TBs2Connection{true, "10.0.0.5", "443"}.Url()), "https://10.0.0.5:443/api/");
    EXPECT_EQ((TBs2Connection{false, "bs2.example", ""}.Url()), "http://bs2.example/api/");
    EXPECT_EQ((TBs2Connection{false, "::1", "80"}.Url()), "http://[::1]:80/api/")
        << "an IPv6 address in brackets";
    EXPECT_EQ((TBs2Connection{true, "[::1]", "8443"}.Url()), "https://[::1]:8443/api/");
    EXPECT_EQ((TBs2Connection{true, "h", ""}.PortOrDefault()), "443");
    EXPECT_EQ((TBs2Connection{false, "h", ""}.PortOrDefault()), "80");
    EXPECT_EQ((TBs2Connection{false, "h", "8080"}.PortOrDefault()), "8080");
}

class Bs2ConnectionStore : public ::testing::Test {
protected:
    void SetUp() override {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    }
    testsupport::ScopedRegistryRoot registry;
    testsupport::TempDir dir;

    static std::string Stored(const char *name) { return TAPIRegistry::GetString(AppConfFolder, name); }
    static bool IsStored(const char *name) { return TAPIRegistry(AppConfFolder, true).ValueExists(name); }
};

TEST_F(Bs2ConnectionStore, AGoodLoginStoresTheConnectionTheLoginAndItsCaFile) {
    TAPIRegistry reg(AppConfFolder, true);
    StoreBs2Login(reg, {false, "bs2.example", ""}, "admin", "s3cr\xC3\xA9t", "");
    EXPECT_EQ(Stored("bs2-api-protocol"), "http");
    EXPECT_EQ(Stored("bs2-api-ip"), "bs2.example");
    EXPECT_EQ(Stored("bs2-api-port"), "80") << "the protocol's own port";
    EXPECT_EQ(Stored("bs2-api-url"), "http://bs2.example/api/");
    EXPECT_EQ(Stored("bs2-userid"), "admin");
    EXPECT_EQ(TryUnscrambleStored(Stored("bs2-password")), "s3cr\xC3\xA9t");
    EXPECT_FALSE(IsStored("bs2-api-ca-file")) << "no CA file stays absent";

    StoreBs2Login(reg, {true, "10.0.0.5", "8443"}, "boss", "pw", "/etc/bs2_vorlan/ca.pem");
    EXPECT_EQ(Stored("bs2-api-url"), "https://10.0.0.5:8443/api/");
    EXPECT_EQ(Stored("bs2-api-ca-file"), "/etc/bs2_vorlan/ca.pem");
    StoreBs2Login(reg, {true, "10.0.0.5", "8443"}, "boss", "pw", "");
    EXPECT_TRUE(IsStored("bs2-api-ca-file"));
    EXPECT_EQ(Stored("bs2-api-ca-file"), "") << "a login without one empties it";
}

TEST_F(Bs2ConnectionStore, APasswordThatCannotBeStoredWritesNothing) {
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_THROW(StoreBs2Login(reg, {true, "bs2.example", "443"}, "admin", "pa\xE2\x82\xACss", ""), AppError);
    EXPECT_TRUE(reg.ListValues().empty());
}

TEST_F(Bs2ConnectionStore, TheRunReadsTheStoredUrlInItsOneForm) {
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_THAT([&] { StoredBs2ApiUrl(reg); }, ::testing::ThrowsMessage<AppError>("bs2-api-url is not set"));
    reg.WriteString("bs2-api-url", "HTTP://127.0.0.1:18443/api");
    EXPECT_EQ(StoredBs2ApiUrl(reg), "http://127.0.0.1:18443/api/");
    reg.WriteString("bs2-api-url", "http://127.0.0.1:18443/other/");
    EXPECT_THAT([&] { StoredBs2ApiUrl(reg); }, ::testing::ThrowsMessage<AppError>(HasSubstr(
                                                   "'http://127.0.0.1:18443/other/' is not valid")));
}

TEST_F(Bs2ConnectionStore, ACaFileIsCheckedForACertificate) {
    const auto write = [this](const char *name, const std::string &text) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    };
    const std::string pem = write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(Bs2CaFileProblem(pem), "");
    const std::string key =
        write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    EXPECT_THAT(Bs2CaFileProblem(key), HasSubstr("holds no certificate"));
    const std::string missing = (dir.path() / "none.pem").string();
    EXPECT_EQ(Bs2CaFileProblem(missing), "CA file not usable: cannot read " + missing);
}

} // namespace
