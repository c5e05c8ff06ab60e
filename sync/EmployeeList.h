#pragma once

// The employee list of one run, read once into compact records: each text kept once, the JSON it
// came from freed as soon as the records are made. Refused when it is too large or mostly
// unusable (a hostile or broken reply must not write a line per element), and each nif taken
// from one element only.
#include "Generics/Json.h"
#include "sync/EmployeeRecord.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace syncrun {

// More elements than any centre has: the reply is refused whole.
inline constexpr size_t kMaxListElements = 200000;
// A list is refused as mostly unusable only when more than half of its elements, and more than
// this many, cannot be handled: a short list with a few bad records keeps its good employees.
inline constexpr size_t kMaxUnusableElements = 1000;

// Texts kept for a whole run, each written once into large blocks that never move. A reference
// is a small number; 0 is the empty text.
class TTextStore {
public:
    using TRef = uint32_t;
    TTextStore() = default;
    TTextStore(const TTextStore &) = delete;
    TTextStore &operator=(const TTextStore &) = delete;
    TTextStore(TTextStore &&) = default;
    TTextStore &operator=(TTextStore &&) = default;

    TRef Add(std::string_view text);
    std::string_view View(TRef ref) const;

private:
    static constexpr size_t kBlock = size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::unique_ptr<char[]>> big_;
    size_t used_ = kBlock; // in the last block
};

// One element of the list as read.
struct TListEntry {
    enum class TKind : uint8_t {
        Readable,   // gives an employee record
        Incomplete, // an inactive worker read in part (`problem` says why): the leaver action applies
        Unusable,   // cannot be handled (`problem` says why); its texts are the members as sent
    };
    TKind kind = TKind::Unusable;
    bool object = false;     // the element is a JSON object
    bool superseded = false; // another element of its nif is the one handled
    int32_t listed = 1;      // elements of the list with its nif (on the one handled)
    int32_t cutDay = 0;      // days since 1970, of a readable or incomplete record (dates at 00:00)
    int32_t latest = 0;
    TTextStore::TRef nif = 0, name = 0, firstSurname = 0, secondSurname = 0, nameCompany = 0, cutDate = 0,
                     reason = 0, problem = 0;

    bool HasRecord() const { return kind != TKind::Unusable; }
};

// One cut-date entry of an element, as sent ("?" when it has no cut date), for explain.
struct TCut {
    std::string cutDate;
    std::string reason;
};

class TEmployeeList {
public:
    TEmployeeList() = default;
    TEmployeeList(TEmployeeList &&) = default;
    TEmployeeList &operator=(TEmployeeList &&) = default;

    // Reads every element of a JSON array. Fails with an AppError of one line when `list` is not
    // an array, holds more than kMaxListElements elements, or more than half of its elements, and
    // more than kMaxUnusableElements, cannot be handled. With `keepCuts`, each element's cut-date
    // entries are kept (explain).
    static TEmployeeList FromArray(const json::Value &list, bool keepCuts = false);

    size_t Size() const { return entries_.size(); }
    const TListEntry &Entry(size_t i) const { return entries_[i]; }
    std::string_view Text(TTextStore::TRef ref) const { return texts_.View(ref); }
    // The record of an entry that has one.
    emp::TEmployeeView View(size_t i) const;
    // The nif as sent (of any entry).
    std::string_view Nif(size_t i) const { return Text(entries_[i].nif); }
    // How an element is named in a line when it cannot be handled: nif / full name / company.
    std::string Label(size_t i) const;
    // The element's nif, full name and company as a line names them (members cleaned).
    std::string CleanNif(size_t i) const;
    std::string CleanFullName(size_t i) const;
    std::string CleanCompany(size_t i) const;
    // The entry handled for a nif; nothing when no readable element carries it.
    std::optional<size_t> Find(std::string_view nif) const;
    // Whether an element of the list, readable or not, carries this nif.
    bool Lists(std::string_view nif) const;
    // The cut-date entries of an element, when they were kept; nullptr otherwise.
    const std::vector<TCut> *Cuts(size_t i) const;

private:
    friend class TListBuilder;
    size_t Slot(std::string_view nif) const;
    TTextStore texts_;
    std::deque<TListEntry> entries_;
    // Open addressing over the handled entries, by nif: index + 1, 0 for a free slot.
    std::vector<uint32_t> slots_;
    std::unordered_map<uint32_t, std::vector<TCut>> cuts_;
};

// Builds a list one element at a time, from a reply read as it arrives or from an array.
class TListBuilder {
public:
    explicit TListBuilder(bool keepCuts = false);
    // One more element. Beyond kMaxListElements elements only the count grows.
    void Add(const json::Value &element);
    size_t Count() const { return count_; }
    // The list; fails as TEmployeeList::FromArray fails.
    TEmployeeList Finish();

private:
    TTextStore::TRef Intern(std::string_view text);
    TEmployeeList list_;
    bool keepCuts_;
    size_t count_ = 0;
    std::unordered_map<std::string_view, TTextStore::TRef> interned_;
};

// Reads the employee list out of a VORLAN reply as it arrives: the array at
// EmployeesStatusResponse.Employees (the first member of each name, as a lookup by path finds
// it), element by element, nothing else of the reply kept.
class TListReader final : public json::TSaxHandler {
public:
    explicit TListReader(bool keepCuts = false);

    bool Null() override;
    bool Bool(bool v) override;
    bool Int64(int64_t v) override;
    bool Uint64(uint64_t v) override;
    bool Double(double v) override;
    bool String(std::string_view s) override;
    bool Key(std::string_view s) override;
    bool StartObject() override;
    bool EndObject() override;
    bool StartArray() override;
    bool EndArray() override;

    // After the reading: whether the reply held the member, and whether it is an array.
    bool Found() const { return found_; }
    bool IsArray() const { return isArray_; }
    // The list; fails as TEmployeeList::FromArray fails.
    TEmployeeList Finish() { return builder_.Finish(); }

private:
    // A scalar, or the start or end of an object or array, at the current depth.
    template <class F> bool Event(bool opens, bool object, bool closes, F &&forward);
    void ElementDone();

    TListBuilder builder_;
    json::Document::AllocatorType allocator_;
    json::TValueBuilder element_;
    unsigned depth_ = 0; // objects and arrays open
    bool rootObject_ = false;
    bool seenEsr_ = false; // the first EmployeesStatusResponse member was met
    bool nextIsEsr_ = false;
    unsigned esrDepth_ = 0; // the depth inside it, when it is an object
    bool seenList_ = false;
    bool nextIsList_ = false;
    bool inList_ = false;
    bool inElement_ = false;
    bool skipping_ = false; // an element beyond the limit
    unsigned skipDepth_ = 0;
    bool found_ = false;
    bool isArray_ = false;
};

// The rule for people: "Employee list: a run fails as mostly unusable only when more than half of
// its elements, and more than 1000, cannot be handled; below that each bad record is skipped with
// its line".
std::string ListRuleText();

// "DUPLICATE: nif <nif>": the line of a nif listed more than once.
std::string DuplicateLine(const std::string &nif);

} // namespace syncrun
