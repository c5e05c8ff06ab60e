#include "tools/vorlan-sim/VorlanSim.h"

#include "Generics/Json.h"
#include "Generics/StrUtils.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vorlansim {

using namespace std::chrono;

namespace {

constexpr const char *kJson = "application/json";

// Names httplib adds to every request's headers; they were not sent by the client.
bool IsServerAddedHeader(const std::string &name) {
    // The match is by exact name, so a client header spelled like one of these is left out of the
    // log too.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Gives {"statusCode":401,"message":"..."}. The message goes through the writer, so exception
// texts with quotes are escaped properly.
std::string ErrorJson(int status, std::string_view message) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "statusCode");
    w.Int(status);
    json::WriteKey(w, "message");
    json::WriteString(w, message);
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// Sets status and body together, for the routes that answer without going through Serve.
void Refuse(httplib::Response &res, int status, std::string_view message) {
    res.status = status;
    res.set_content(ErrorJson(status, message), kJson);
}

// httplib reads route patterns as regular expressions, so a configured path has to be escaped to
// match literally: "/v1.0" becomes "\/v1\.0". Unescaped, the dot would match any character.
std::string RegexEscape(std::string_view s) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The text of a string member reached by a dotted path; nullopt when absent or not a string.
std::optional<std::string> StringAt(const json::Value &root, std::string_view path) {
    const json::Value *v = json::FindPath(root, path);
    if (!v || !v->IsString())
        return std::nullopt;
    return std::string(v->GetString(), v->GetStringLength());
}

// Binary mode keeps the bytes as they are for the JSON parser, on platforms that translate line
// ends too.
std::string ReadWholeFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read the employee file " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Goes through the calendar form and pads with zeros: 5 January 2026 gives "05/01/2026", ten
// characters, which leaves room in the buffer.
std::string FormatDdMmYyyy(sys_days d) {
    year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
    return buf;
}

// The length and order of these tables feed the generator: adding or moving an entry changes the
// employees that a given seed yields.
const char *const kFirstNames[] = {
    "José",   "María", "Antonio", "Lucía",  "Íñigo",  "Begoña", "Jesús",  "Sofía",    "Raúl",    "Ángela",
    "Martín", "Inés",  "Álvaro",  "Noelia", "Rubén",  "Mónica", "Adrián", "Verónica", "Joaquín", "Nuria",
    "Óscar",  "Pilar", "Sergio",  "Ainhoa", "Víctor", "Rocío",  "Andrés", "Belén",    "Héctor",  "Marta"};
const char *const kSurnames[] = {"García",    "Martínez", "López",   "Sánchez",   "Pérez",   "Gómez",
                                 "Fernández", "Muñoz",    "Álvarez", "Jiménez",   "Ruiz",    "Hernández",
                                 "Díaz",      "Núñez",    "Peña",    "Ibáñez",    "Ordóñez", "Gutiérrez",
                                 "Rodríguez", "Vázquez",  "Castaño", "Domínguez", "Méndez",  "Soler",
                                 "Beltrán",   "Aguirre",  "Cortés",  "Giménez",   "Montaño", "Echevarría"};
const char *const kCompanyKinds[] = {"Construcciones", "Montajes",       "Servicios",    "Limpiezas",
                                     "Instalaciones",  "Mantenimientos", "Electricidad", "Transportes"};
const char *const kCompanyPlaces[] = {"Peñalara", "Cantábrico", "Ibérica", "Guadalquivir", "Montseny",
                                      "Aljarafe", "Moncayo",    "Ebro",    "Gredos",       "Órbigo"};
// Drawn for every cut except the last one of an inactive worker, which gets kInactiveReason.
const char *const kReasons[] = {"Fin de contrato", "Fin de obra", "Caducidad de documentación",
                                "Renovación de formación PRL", "Revisión médica pendiente"};

// Takes the length from the array type at compile time, so the ranges drawn follow the tables when
// these grow.
template <typename T, size_t N> constexpr size_t Count(T (&)[N]) {
    return N;
}

// Builds a name from the number alone, so the same k gives the same company. With 8 kinds and 10
// places, k = 0 is "Construcciones Peñalara S.A." and k = 8 is "Construcciones Órbigo S.L.": the
// kind repeats, but the place moves by nine.
std::string CompanyName(int k) {
    const int kinds = static_cast<int>(Count(kCompanyKinds));
    const int places = static_cast<int>(Count(kCompanyPlaces));
    // The place shifts with the kind, so a few companies already read as different firms.
    std::string name = std::string(kCompanyKinds[k % kinds]) + " " + kCompanyPlaces[(k + k / kinds) % places];
    // The 80 pairs of kind and place are used up at k = 79. k = 80 has the pair of k = 0 again,
    // and the number 80 / 80 + 1 = 2 tells them apart.
    if (k >= kinds * places)
        name += " " + std::to_string(k / (kinds * places) + 1);
    name += k % 3 == 0 ? " S.A." : " S.L.";
    return name;
}

} // namespace

// The result depends on the arguments alone. The draws come from one generator in a fixed order,
// so adding, removing or moving a pick changes the values that follow for the same seed. A count
// of zero or less gives an empty list, and fewer than one company counts as one. The centre is not
// set, so these employees show up under every centre.
std::vector<Employee> GenerateEmployees(int count, int companies, uint64_t seed) {
    std::vector<Employee> out;
    if (count <= 0)
        return out;
    companies = std::max(companies, 1);
    // mt19937_64's sequence is fixed by the standard, so the list is the same on every platform.
    std::mt19937_64 rng(seed);
    // Takes a plain remainder because the standard leaves the results of uniform_int_distribution
    // to each library, which would make the list differ between platforms.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    // The seed also shifts the starting number, so different seeds usually give different NIFs,
    // not just different names.
    const uint64_t nifOffset = seed % 90000000u;
    const sys_days firstCut = sys_days{year{2026} / January / 5};
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Employee e;
        // 104729 is prime and shares no factor with 90000000, so the numbers never repeat.
        const uint64_t number = 10000000u + (nifOffset + static_cast<uint64_t>(i) * 104729u) % 90000000u;
        // The number lies between 10000000 and 99999999, so it has eight digits, and its remainder
        // by 23 picks the letter. With seed 0 the first number is 10000000, whose remainder is 14,
        // giving "10000000Z".
        e.nif = std::to_string(number) + "TRWAGMYFPDXBNJZSQVHLCKE"[number % 23];
        e.name = kFirstNames[pick(Count(kFirstNames))];
        e.firstSurname = kSurnames[pick(Count(kSurnames))];
        e.secondSurname = kSurnames[pick(Count(kSurnames))];
        // Companies are dealt out in turn: with three of them, employees 0, 3 and 6 share the
        // first.
        e.nameCompany = CompanyName(i % companies);
        // One to three cuts; on average one employee in eight is inactive.
        const size_t cuts = 1 + pick(3);
        const bool inactive = pick(8) == 0;
        // The first cut falls within 180 days from 5 January 2026, and each later one 30 to 179
        // days after the one before. The dates therefore rise and the last cut is the latest.
        sys_days d = firstCut + days{static_cast<int>(pick(180))};
        for (size_t c = 0; c < cuts; ++c) {
            if (c > 0)
                d += days{30 + static_cast<int>(pick(150))};
            CutDate cut;
            cut.cutDate = FormatDdMmYyyy(d);
            // The last cut of an inactive worker takes no number from the generator, since the
            // pick is in the branch not run; making the draw unconditional would change the rest
            // of the list.
            cut.reason = (inactive && c + 1 == cuts) ? kInactiveReason : kReasons[pick(Count(kReasons))];
            e.datesCortsCenters.push_back(std::move(cut));
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Writes one employee as the JSON element that the list stores and AnswerEmployees sends
// unchanged.
std::string EmployeeJson(const Employee &e) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "nif");
    json::WriteString(w, e.nif);
    json::WriteKey(w, "name");
    json::WriteString(w, e.name);
    json::WriteKey(w, "firstSurname");
    json::WriteString(w, e.firstSurname);
    json::WriteKey(w, "secondSurname");
    json::WriteString(w, e.secondSurname);
    json::WriteKey(w, "nameCompany");
    json::WriteString(w, e.nameCompany);
    json::WriteKey(w, "datesCortsCenters");
    w.StartArray();
    for (const auto &c : e.datesCortsCenters) {
        w.StartObject();
        json::WriteKey(w, "cutDate");
        json::WriteString(w, c.cutDate);
        json::WriteKey(w, "reason");
        json::WriteString(w, c.reason);
        w.EndObject();
    }
    w.EndArray();
    // Left out when empty, since an employee without a centre belongs to all of them.
    if (!e.center.empty()) {
        json::WriteKey(w, "center");
        json::WriteString(w, e.center);
    }
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// Begins with an empty list, not a null pointer, so CurrentList can be dereferenced before any
// employees are set.
VorlanSim::VorlanSim(Config config) : config_(std::move(config)), list_(std::make_shared<const List>()) {}

VorlanSim::~VorlanSim() {
    // A std::thread destroyed while still joinable ends the program, so the listener has to be
    // joined first.
    Stop();
}

// Holds a usable port once Start has bound one; with a configured port of 0 it cannot be known
// earlier.
std::string VorlanSim::rootUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}
std::string VorlanSim::apiUrl() const {
    return rootUrl() + config_.basePath;
}

// Does nothing when already running. Otherwise it makes a new server, so a stopped simulator can
// be started again, possibly on another port if the configured one is 0. Throws when the port
// cannot be bound or the listener does not come up.
void VorlanSim::Start() {
    if (thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Clears what an earlier Stop left; otherwise each delayed answer after a restart would be
        // cut off at once.
        stopping_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    // The routes are complete before the listener thread exists, so no request can arrive while
    // they are still being added.
    SetupRoutes();
    // A fixed port that cannot be bound is turned into -1, so one test below covers both ways of
    // binding.
    if (config_.port > 0)
        port_ = server_->bind_to_port("127.0.0.1", config_.port) ? config_.port : -1;
    else
        port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("vorlan-sim cannot bind 127.0.0.1:" + std::to_string(config_.port));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = steady_clock::now() + seconds(10);
    // Polls until the listener runs, so that a caller can connect as soon as Start returns. The
    // deadline turns a listener that never comes up into an exception.
    while (!server_->is_running()) {
        if (steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("vorlan-sim did not start");
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// Can be called again or before Start: without a joinable thread it merely sets the flag and wakes
// waiters.
void VorlanSim::Stop() {
    {
        // Set under the mutex that waiters hold while they test the flag, so none can miss the
        // notification between its test and its sleep.
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    // Comes before the join, since the listener ends only after its running handlers do, and one
    // of them may be in a long delay or between trickled pieces.
    stopCv_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// True when the whole time went by, false when the server is stopping, at once if it already was.
// The wait releases mutex_, so other requests go on meanwhile, and the predicate absorbs spurious
// wake-ups.
bool VorlanSim::WaitOrStopped(milliseconds d) {
    std::unique_lock<std::mutex> lk(mutex_);
    return !stopCv_.wait_for(lk, d, [this] { return stopping_; });
}

// Copies the pointer, not the list, under the lock. The caller's copy keeps its snapshot alive and
// unchanged even if a setter replaces the list meanwhile.
std::shared_ptr<const VorlanSim::List> VorlanSim::CurrentList() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return list_;
}

// Turns the employees into text before taking the lock, which is then held for no more than the
// pointer swap, so requests are not held up by a large list.
void VorlanSim::SetEmployees(const std::vector<Employee> &employees) {
    auto list = std::make_shared<List>();
    list->reserve(employees.size());
    for (const auto &e : employees)
        list->push_back({e.center, EmployeeJson(e)});
    std::lock_guard<std::mutex> lk(mutex_);
    list_ = std::move(list);
}

// Takes a bare array or a whole reply with the array inside, so a saved gateway reply can be
// loaded as it is. The swap comes last: text that is refused throws and leaves the current list in
// place.
void VorlanSim::SetEmployeesJson(std::string_view text) {
    auto doc = json::Parse(text);
    if (!doc)
        throw std::runtime_error("the employee list is not JSON");
    const json::Value *arr = doc.get();
    if (doc->IsObject())
        arr = json::FindPath(*doc, "EmployeesStatusResponse.Employees");
    if (!arr || !arr->IsArray())
        throw std::runtime_error("the employee list is neither an array nor a reply holding "
                                 "EmployeesStatusResponse.Employees");
    auto list = std::make_shared<List>();
    list->reserve(arr->Size());
    for (const auto &el : arr->GetArray()) {
        ListEntry entry;
        // The centre is copied out because requests filter by it. One that is missing or not a
        // string leaves the entry without a centre, so it matches every centre asked for.
        if (auto c = StringAt(el, "center"))
            entry.center = *c;
        // The element is kept whole, so members that this code does not know still reach the
        // client.
        entry.json = json::ToText(el);
        list->push_back(std::move(entry));
    }
    std::lock_guard<std::mutex> lk(mutex_);
    list_ = std::move(list);
}

void VorlanSim::LoadEmployeesFile(const std::string &path) {
    try {
        SetEmployeesJson(ReadWholeFile(path));
    } catch (const std::exception &e) {
        // Adds the file's path to errors that would otherwise speak only of the employee list,
        // such as text that is not JSON.
        throw std::runtime_error(path + ": " + e.what());
    }
}

size_t VorlanSim::EmployeeCount() const {
    return CurrentList()->size();
}

// Serve copies the credentials under the same mutex, so a request is checked against the old set
// or the new one, not a mixture.
void VorlanSim::SetCredentials(const Credentials &credentials) {
    std::lock_guard<std::mutex> lk(mutex_);
    config_.credentials = credentials;
}

void VorlanSim::SetFault(Endpoint endpoint, const Fault &fault) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Replaces the endpoint's earlier fault together with what was left of its count.
    faults_[endpoint] = FaultSlot{true, fault};
}

void VorlanSim::ClearFault(Endpoint endpoint) {
    std::lock_guard<std::mutex> lk(mutex_);
    faults_.erase(endpoint);
}

void VorlanSim::ClearFaults() {
    std::lock_guard<std::mutex> lk(mutex_);
    faults_.clear();
}

// Gives one request its share of the endpoint's fault. With times = 2 the next two requests get it
// and the second removes it; a negative count is not lowered and lasts until cleared; 0 applies to
// none. Test and countdown share one lock, so two requests at once cannot both take the last use.
bool VorlanSim::TakeFault(Endpoint endpoint, Fault &out) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = faults_.find(endpoint);
    if (it == faults_.end() || !it->second.active || it->second.fault.times == 0)
        return false;
    // Copied before the countdown, because erasing the slot destroys the fault it holds.
    out = it->second.fault;
    if (it->second.fault.times > 0 && --it->second.fault.times == 0)
        faults_.erase(it);
    return true;
}

std::vector<LoggedRequest> VorlanSim::Requests() const {
    return log_.Entries();
}

size_t VorlanSim::RequestCount() const {
    return log_.Size();
}

void VorlanSim::ClearRequests() {
    log_.Clear();
}

namespace {

LoggedRequest ToLogged(const httplib::Request &req) {
    LoggedRequest r;
    r.method = req.method;
    r.path = req.path;
    // Cut from the target, which still has the query as sent; httplib has already decoded the
    // values in req.params.
    auto q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto &p : req.params)
        r.params.emplace(p.first, p.second);
    for (const auto &h : req.headers)
        if (!IsServerAddedHeader(h.first))
            r.headers.emplace_back(h.first, h.second);
    r.body = req.body;
    return r;
}

// Reads a fault with defaults for what is missing: {"status":503,"times":2} answers 503 to two
// requests, with no delay and no trickle. Numbers of the wrong type throw, while a body,
// contentType or drop of the wrong type is ignored and keeps its default.
Fault FaultFromJson(const json::Value &v) {
    if (!v.IsObject())
        throw std::runtime_error("a fault is a JSON object");
    Fault f;
    auto integer = [&](const char *name, int64_t fallback) -> int64_t {
        const json::Value *m = json::FindFirst(v, name);
        if (!m)
            return fallback;
        // Refuses 1.5 and "5" alike, so a mistyped delay is reported and not taken as zero.
        if (!m->IsInt64())
            throw std::runtime_error(std::string("fault member ") + name + " is not an integer");
        return m->GetInt64();
    };
    f.status = static_cast<int>(integer("status", 0));
    if (auto b = StringAt(v, "body"))
        f.body = *b;
    if (auto c = StringAt(v, "contentType"))
        f.contentType = *c;
    f.delay = milliseconds(integer("delayMs", 0));
    if (const json::Value *d = json::FindFirst(v, "drop"); d && d->IsBool())
        f.drop = d->GetBool();
    f.trickleGap = milliseconds(integer("trickleMs", 0));
    // Raised to at least 1, because Serve divides the body by this number.
    f.tricklePieces = static_cast<size_t>(std::max<int64_t>(1, integer("tricklePieces", 10)));
    // Without a count the fault stays until it is replaced or cleared.
    f.times = static_cast<int>(integer("times", -1));
    return f;
}

} // namespace

// The order matters, since httplib takes the first pattern of a method that matches: control
// endpoints, then the two API routes, then the 405 answers for their paths, and the catch-all
// patterns last. A ".*" placed earlier would swallow everything after it.
void VorlanSim::SetupRoutes() {
    httplib::Server &s = *server_;
    const std::string employeesRoute = RegexEscape(config_.basePath + config_.employeesPath);
    const std::string statesRoute = RegexEscape(config_.basePath + config_.statesPath);

    // Control endpoints of the program form; never logged, never checked.
    s.Post("/_sim/employees", [this](const httplib::Request &req, httplib::Response &res) {
        try {
            SetEmployeesJson(req.body);
            res.set_content("{\"count\":" + std::to_string(EmployeeCount()) + "}", kJson);
        } catch (const std::exception &e) {
            // The list is swapped after the whole text has been accepted, so a 400 means the
            // former employees are still served.
            Refuse(res, 400, e.what());
        }
    });
    s.Get("/_sim/employees", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content("{\"count\":" + std::to_string(EmployeeCount()) + "}", kJson);
    });
    s.Get("/_sim/requests",
          [this](const httplib::Request &, httplib::Response &res) { res.set_content(log_.Json(), kJson); });
    s.Delete("/_sim/requests", [this](const httplib::Request &, httplib::Response &res) {
        ClearRequests();
        res.set_content("{}", kJson);
    });
    s.Post(R"(/_sim/faults/(employees|states))", [this](const httplib::Request &req, httplib::Response &res) {
        // The pattern admits just these two words, so whatever is not "employees" is "states".
        // Another word does not match and ends at the 404 below.
        const Endpoint ep = req.matches[1] == "employees" ? Endpoint::Employees : Endpoint::States;
        auto doc = json::Parse(req.body);
        try {
            if (!doc)
                throw std::runtime_error("the fault is not JSON");
            SetFault(ep, FaultFromJson(*doc));
            res.set_content("{}", kJson);
        } catch (const std::exception &e) {
            Refuse(res, 400, e.what());
        }
    });
    s.Delete("/_sim/faults", [this](const httplib::Request &, httplib::Response &res) {
        ClearFaults();
        res.set_content("{}", kJson);
    });

    // The API.
    auto serve = [this](Endpoint ep) {
        // The endpoint is captured by value, because the handler runs long after SetupRoutes has
        // returned.
        return [this, ep](const httplib::Request &req, httplib::Response &res) { Serve(ep, req, res); };
    };
    s.Post(employeesRoute, serve(Endpoint::Employees));
    s.Get(statesRoute, serve(Endpoint::States));

    // Everything else is logged and answered as the gateway would: 405 for a known path, else 404.
    auto refuse = [this](int status, const char *message) {
        // Keeps the bare message pointer, so `message` must outlive the server; the string
        // literals passed below do.
        return [this, status, message](const httplib::Request &req, httplib::Response &res) {
            log_.Add(ToLogged(req));
            Refuse(res, status, message);
        };
    };
    // The served verb was registered first and wins: POST on the employees path reaches Serve,
    // while GET on it gets 405.
    for (const auto &route : {employeesRoute, statesRoute}) {
        s.Get(route, refuse(405, "Method not allowed"));
        s.Post(route, refuse(405, "Method not allowed"));
        s.Put(route, refuse(405, "Method not allowed"));
        s.Delete(route, refuse(405, "Method not allowed"));
        s.Patch(route, refuse(405, "Method not allowed"));
    }
    s.Get(".*", refuse(404, "Resource not found"));
    s.Post(".*", refuse(404, "Resource not found"));
    s.Put(".*", refuse(404, "Resource not found"));
    s.Delete(".*", refuse(404, "Resource not found"));
    s.Patch(".*", refuse(404, "Resource not found"));
}

// Logs, takes the fault, waits, and then drops, replaces or computes the answer. The parts of a
// fault combine, so one fault can delay an answer, change its status and trickle it.
void VorlanSim::Serve(Endpoint ep, const httplib::Request &req, httplib::Response &res) {
    Credentials cred;
    bool check = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Logged before anything can go wrong, so delayed, dropped and refused requests show up as
        // well. The log's own mutex is taken inside mutex_ here; code that holds the log's mutex
        // must not ask for mutex_.
        log_.Add(ToLogged(req));
        // Copied so that the checks and the answer run without the lock.
        cred = config_.credentials;
        check = config_.checkCredentials;
    }

    Fault fault;
    // Taken before the credentials are checked, so a request that ends in 401 uses up one of the
    // fault's times too.
    const bool faulty = TakeFault(ep, fault);
    // The delay comes before the other effects. If the server stops during it, the request is cut
    // off as a dropped one is, and Stop need not wait for the rest.
    if (faulty && fault.delay.count() > 0 && !WaitOrStopped(fault.delay)) {
        res.set_content_provider(1, kJson, [](size_t, size_t, httplib::DataSink &) { return false; });
        return;
    }
    if (faulty && fault.drop) {
        // The headers promise a body that never comes: the client sees the connection close.
        res.set_content_provider(1, fault.contentType,
                                 [](size_t, size_t, httplib::DataSink &) { return false; });
        return;
    }

    int status = 200;
    std::string body;
    std::string contentType = kJson;
    // Status 0 means that the fault does not replace the answer: one with just a delay or a
    // trickle still sends the real body.
    if (faulty && fault.status != 0) {
        status = fault.status;
        body = fault.body;
        contentType = fault.contentType;
    } else if (ep == Endpoint::Employees) {
        AnswerEmployees(req, cred, check, status, body);
    } else {
        AnswerStates(req, cred, check, status, body);
    }

    res.status = status;
    if (faulty && fault.trickleGap.count() > 0 && !body.empty()) {
        // The provider runs after Serve has returned, so it must share ownership of the body; a
        // reference to the local string would dangle.
        auto data = std::make_shared<std::string>(std::move(body));
        // Rounds up, so the pieces are never more than asked for: 95 bytes in 10 pieces gives (95
        // + 9) / 10 = 10 bytes each, the last one 5. tricklePieces must not be 0.
        const size_t piece =
            std::max<size_t>(1, (data->size() + fault.tricklePieces - 1) / fault.tricklePieces);
        const milliseconds gap = fault.trickleGap;
        res.set_content_provider(
            data->size(), contentType,
            [this, data, piece, gap](size_t offset, size_t length, httplib::DataSink &sink) {
                // The first piece leaves at once and the gap precedes each later one. When the
                // server stops, false ends the body early, short of its promised length.
                if (offset > 0 && !WaitOrStopped(gap))
                    return false;
                // httplib calls again with the new offset until everything is sent; `length` is
                // what remains, which limits the last piece.
                sink.write(data->data() + offset, std::min(piece, length));
                return true;
            });
        return;
    }
    res.set_content(body, contentType);
}

namespace {

// The gateway's own checks: api-version and subscription key, then the tenant where asked.
bool HeadersRefused(const httplib::Request &req, const Credentials &cred, bool withTenant, int &status,
                    std::string &body) {
    // A header sent with an empty value arrives as absent: both compare as the empty text.
    if (req.get_header_value("api-version") != cred.apiVersion) {
        status = 401;
        body = ErrorJson(401, "Unsupported or missing api-version");
        return true;
    }
    // Reached only with the right api-version, so a request with both headers wrong is told of the
    // version alone.
    if (req.get_header_value("Ocp-Apim-Subscription-Key") != cred.subscriptionKey) {
        status = 401;
        body =
            ErrorJson(401, "Access denied due to invalid subscription key. Make sure to provide a valid key "
                           "for an active subscription.");
        return true;
    }
    // Asked for by AnswerStates but not by AnswerEmployees, which checks the user in the body
    // instead.
    if (withTenant && req.get_header_value("TenantID") != cred.tenantId) {
        status = 401;
        body = ErrorJson(401, "Unknown TenantID");
        return true;
    }
    return false;
}

} // namespace

void VorlanSim::AnswerEmployees(const httplib::Request &req, const Credentials &cred, bool check, int &status,
                                std::string &body) {
    // Headers come before the body, so a wrong key with a broken body gives 401, not 400.
    // HeadersRefused has filled in status and body by then.
    if (check && HeadersRefused(req, cred, false, status, body))
        return;
    // Parsed even when credentials are not checked, because the centre is read from the body.
    auto doc = json::Parse(req.body);
    if (!doc || !doc->IsObject()) {
        status = 400;
        body = ErrorJson(400, "The request body is not a JSON object");
        return;
    }
    // A missing or non-text member is nullopt, which equals no string, so it is refused even where
    // the expected value is empty. The header checks differ: there, absent equals empty.
    if (check && (StringAt(*doc, "user.userId") != cred.userId ||
                  StringAt(*doc, "user.userPassword") != cred.userPassword ||
                  StringAt(*doc, "user.uniqueID") != cred.uniqueID)) {
        status = 401;
        body = ErrorJson(401, "Invalid user credentials");
        return;
    }
    // A centre that is missing or not a string counts as empty and so asks for all centres.
    const std::string center = StringAt(*doc, "center").value_or("");
    auto list = CurrentList();
    // Joined as text, since the elements are stored as JSON already. When nobody matches, the
    // answer is still 200 with an empty Employees array.
    std::string out = R"({"EmployeesStatusResponse":{"Employees":[)";
    bool first = true;
    for (const auto &e : *list) {
        // An empty requested centre asks for all centres; an employee without centre is in every one.
        if (!center.empty() && !e.center.empty() && e.center != center)
            continue;
        // The comma depends on what has been written, not on the position in the list, so skipped
        // employees leave no stray comma.
        if (!first)
            out += ',';
        first = false;
        out += e.json; // each element is already writer output
    }
    out += "]}}";
    status = 200;
    body = std::move(out);
}

void VorlanSim::AnswerStates(const httplib::Request &req, const Credentials &cred, bool check, int &status,
                             std::string &body) {
    if (check && HeadersRefused(req, cred, true, status, body))
        return;
    // Tests for presence alone: "DNI=" passes and then matches an employee whose nif is empty.
    if (!req.has_param("DNI")) {
        status = 400;
        body = ErrorJson(400, "Missing query parameter DNI");
        return;
    }
    const std::string dni = req.get_param_value("DNI");
    // Empty when the parameter is absent, which switches the centre filter off.
    const std::string centerId = req.get_param_value("centerId");
    auto list = CurrentList();

    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartArray();
    for (const auto &e : *list) {
        if (!centerId.empty() && !e.center.empty() && e.center != centerId)
            continue;
        // The list holds text, so each entry that passes the centre filter is parsed again on each
        // request.
        auto el = json::Parse(e.json);
        // An exact comparison, letter case included; an entry without a text nif matches nothing.
        // The loop goes on after a match, so entries sharing a nif all appear.
        if (!el || StringAt(*el, "nif") != dni)
            continue;
        const std::string fullName = StringAt(*el, "name").value_or("") + " " +
                                     StringAt(*el, "firstSurname").value_or("") + " " +
                                     StringAt(*el, "secondSurname").value_or("");
        // One state per cut date, as the API lists them.
        std::vector<std::pair<std::string, std::string>> cuts;
        if (const json::Value *arr = json::FindFirst(*el, "datesCortsCenters"); arr && arr->IsArray())
            for (const auto &c : arr->GetArray())
                cuts.emplace_back(StringAt(c, "cutDate").value_or(""), StringAt(c, "reason").value_or(""));
        // An employee without cuts still yields one state, with empty date and reason, and is not
        // mistaken for an unknown one.
        if (cuts.empty())
            cuts.emplace_back("", "");
        for (const auto &[cutDate, reason] : cuts) {
            w.StartObject();
            json::WriteKey(w, "DNI");
            json::WriteString(w, dni);
            json::WriteKey(w, "centerId");
            // Echoes the centre asked for, not the employee's own, so it is empty when the request
            // named none.
            json::WriteString(w, centerId);
            json::WriteKey(w, "fullName");
            json::WriteString(w, fullName);
            json::WriteKey(w, "nameCompany");
            json::WriteString(w, StringAt(*el, "nameCompany").value_or(""));
            json::WriteKey(w, "cutDate");
            json::WriteString(w, cutDate);
            json::WriteKey(w, "reason");
            json::WriteString(w, reason);
            json::WriteKey(w, "accomplishmentState");
            // Judged cut by cut: an employee with "Fin de obra" followed by kInactiveReason gives
            // ACCOMPLISHED and then NOT_ACCOMPLISHED.
            json::WriteString(w, reason == kInactiveReason ? "NOT_ACCOMPLISHED" : "ACCOMPLISHED");
            w.EndObject();
        }
    }
    // An unknown DNI comes out as an empty array with status 200, not as 404.
    w.EndArray();
    status = 200;
    body.assign(sb.GetString(), sb.GetSize());
}

} // namespace vorlansim
