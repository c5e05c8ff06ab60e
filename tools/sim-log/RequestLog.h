#pragma once

// The log of the requests a simulator received, shared by the simulators: in arrival order, added
// to from the server's threads, read by tests and shown as JSON by GET /_sim/requests.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simlog {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
    std::string method;
    std::string path;   // raw, without the query, e.g. "/api/users/12"
    std::string query;  // raw text after "?", empty when none
    HeaderList headers; // as received, names in their case
    std::string body;

    // First header of that name (case-insensitive); nullopt when absent.
    std::optional<std::string> Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

// How a logged request's headers appear in the JSON: an array of [name, value] pairs (every header,
// in order), or one object of name: value.
enum class THeadersJson { Pairs, Object };

// [{"method", "path", "query", "headers", "body"}, ...] for `count` requests, the i-th given by `at`.
std::string RequestsJson(std::size_t count, const std::function<const LoggedRequest &(std::size_t)> &at,
                         THeadersJson headers);

// Entry is LoggedRequest or a simulator's own type derived from it.
template <class Entry = LoggedRequest> class RequestLog {
public:
    explicit RequestLog(THeadersJson headers) : headers_(headers) {}

    void Add(Entry entry) {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.push_back(std::move(entry));
    }
    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_;
    }
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.clear();
    }
    std::string Json() const {
        std::lock_guard<std::mutex> lock(mu_);
        return RequestsJson(
            entries_.size(), [this](std::size_t i) -> const LoggedRequest & { return entries_[i]; },
            headers_);
    }

private:
    const THeadersJson headers_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

} // namespace simlog
