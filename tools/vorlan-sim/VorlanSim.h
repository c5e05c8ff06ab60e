#pragma once

// A VORLAN API server on loopback, embeddable in tests and run by the vorlan-sim program: the
// employee-list endpoint (POST) and the employee-state endpoint (GET) under a base path, checks
// of the headers and body credentials, a replaceable employee list, fault injection per
// endpoint and a log of the requests received.
#include "tools/sim-log/RequestLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace vorlansim {

inline constexpr const char *kInactiveReason = "Trabajador inactivo";

struct CutDate {
    std::string cutDate; // dd/mm/yyyy
    std::string reason;
};

struct Employee {
    std::string nif;
    std::string name;
    std::string firstSurname;
    std::string secondSurname;
    std::string nameCompany;
    std::vector<CutDate> datesCortsCenters;
    std::string center; // empty: listed for every centre
};

// N employees over G companies, the same for the same seed: unique valid nifs, Spanish names,
// one to three ascending cut dates each, and about one in eight an inactive worker whose last cut
// carries kInactiveReason. Every company gets an employee when count >= companies.
std::vector<Employee> GenerateEmployees(int count, int companies, uint64_t seed = 1);

// The employee as the API writes it (members in the API's order; "center" only when set).
std::string EmployeeJson(const Employee &e);

struct Credentials {
    std::string apiVersion = "1.0";
    std::string subscriptionKey = "sim-subscription-key";
    std::string tenantId = "sim-tenant";
    std::string userId = "sim-user";
    std::string userPassword = "sim-password";
    std::string uniqueID = "sim-unique-id";
};

struct Config {
    int port = 0; // 0: a free port
    std::string basePath = "/api/vorlancae";
    std::string employeesPath = "/access-control/employees";
    std::string statesPath = "/access-control/employees-accomplishment-states";
    Credentials credentials;
    bool checkCredentials = true; // false: every request is accepted
};

enum class Endpoint { Employees, States };

// What the next requests to one endpoint get instead of (or on top of) the normal reply.
struct Fault {
    int status = 0;   // non-zero: answer this status with `body` instead of the normal reply
    std::string body; // may be empty or not JSON
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};      // wait before answering (headers included)
    bool drop = false;                       // close the connection before the reply's body
    std::chrono::milliseconds trickleGap{0}; // send the body in pieces with this gap between them
    size_t tricklePieces = 10;
    int times = -1; // number of requests it applies to; -1 until cleared
};

// A request as received, with its query decoded (control requests below /_sim/ are not logged).
struct LoggedRequest : simlog::LoggedRequest {
    std::multimap<std::string, std::string> params; // decoded query parameters
};

class VorlanSim {
public:
    explicit VorlanSim(Config config = {});
    ~VorlanSim();
    VorlanSim(const VorlanSim &) = delete;
    VorlanSim &operator=(const VorlanSim &) = delete;

    // Binds 127.0.0.1 and serves on its own threads; ready when it returns.
    void Start();
    // Stops serving, wakes delayed replies and joins. Called by the destructor.
    void Stop();
    int port() const { return port_; }
    std::string rootUrl() const; // http://127.0.0.1:PORT
    std::string apiUrl() const;  // rootUrl() + base path: the value of E_api_url
    const Config &config() const { return config_; }

    void SetEmployees(const std::vector<Employee> &employees);
    // A JSON array of employees or a whole reply {"EmployeesStatusResponse":{"Employees":[...]}}.
    // Elements are served exactly as given; a string member "center" limits one to that centre.
    // Throws std::runtime_error when the text is not such JSON.
    void SetEmployeesJson(std::string_view text);
    void LoadEmployeesFile(const std::string &path);
    size_t EmployeeCount() const;

    void SetCredentials(const Credentials &credentials);
    void SetFault(Endpoint endpoint, const Fault &fault);
    void ClearFault(Endpoint endpoint);
    void ClearFaults();

    std::vector<LoggedRequest> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();

private:
    struct ListEntry {
        std::string center;
        std::string json;
    };
    using List = std::vector<ListEntry>;
    struct FaultSlot {
        bool active = false;
        Fault fault;
    };

    void SetupRoutes();
    void Serve(Endpoint ep, const httplib::Request &req, httplib::Response &res);
    void AnswerEmployees(const httplib::Request &req, const Credentials &cred, bool check, int &status,
                         std::string &body);
    void AnswerStates(const httplib::Request &req, const Credentials &cred, bool check, int &status,
                      std::string &body);
    bool TakeFault(Endpoint endpoint, Fault &out);
    bool WaitOrStopped(std::chrono::milliseconds d); // false when stopping
    std::shared_ptr<const List> CurrentList() const;

    Config config_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::shared_ptr<const List> list_;
    std::map<Endpoint, FaultSlot> faults_;
    simlog::RequestLog<LoggedRequest> log_{simlog::THeadersJson::Object};
};

} // namespace vorlansim
