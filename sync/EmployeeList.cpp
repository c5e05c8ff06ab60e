/*
 * Turns a JSON employee list into compact entries, either from an array already parsed or from
 * parser events as a reply arrives. Both routes feed TListBuilder one element at a time: FromArray
 * loops over its array, while TListReader assembles each element, hands it over and clears its
 * memory. The builder writes the texts into the list's TTextStore, and the entries hold references
 * to them. Finish comes last: it applies the limits, builds the nif index that Find uses and moves
 * the list out, which leaves the builder spent.
 */
#include "sync/EmployeeList.h"

#include "Generics/AppError.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace syncrun {

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

// A reference: the block in the high bits, the offset in the low 20; or, with the top bit, a
// text of its own.
constexpr unsigned kOffsetBits = 20;
constexpr TTextStore::TRef kBigFlag = TTextStore::TRef{1} << 31;

// Counts the bytes of the length prefix that Add writes, at seven bits of length a byte: 127 takes
// one, 300 takes two. It has to agree with the writing loop in Add, or the reserved space would
// not match what is written.
size_t LengthSize(size_t n) {
    size_t bytes = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++bytes;
    }
    return bytes;
}

} // namespace

TTextStore::TRef TTextStore::Add(std::string_view text) {
    if (text.empty())
        return 0;
    // The length goes in front of the text, so a reference alone is enough for View to find both
    // start and size.
    const size_t need = LengthSize(text.size()) + text.size();
    char *at = nullptr;
    TRef ref = 0;
    if (need > kBlock / 2) {
        // A text too long for the blocks has one of its own.
        if (big_.size() >= kBigFlag - 1)
            throw AppError("The run's texts exceed what it can hold");
        big_.push_back(std::make_unique_for_overwrite<char[]>(need));
        at = big_.back().get();
        ref = kBigFlag | static_cast<TRef>(big_.size() - 1);
    } else {
        // A text never spans two blocks; the tail it does not fit in stays unused. used_ starts at
        // kBlock, so the first text also comes through here and blocks_ is never empty below.
        if (used_ + need > kBlock) {
            // 31 - 20 leaves 11 bits for the block number, so 2048 blocks at most; one more would
            // run into kBigFlag.
            if (blocks_.size() >= (size_t{1} << (31 - kOffsetBits)))
                throw AppError("The run's texts exceed what it can hold");
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            used_ = 0;
        }
        at = blocks_.back().get() + used_;
        // 0 is the empty text: references count from 1.
        ref = static_cast<TRef>(((blocks_.size() - 1) << kOffsetBits) | used_) + 1;
        used_ += need;
    }
    size_t n = text.size();
    // Low seven bits first, with the top bit set on every byte but the last: 300 is written as
    // 0xAC, 0x02.
    while (n >= 0x80) {
        *at++ = static_cast<char>(0x80 | (n & 0x7F));
        n >>= 7;
    }
    *at++ = static_cast<char>(n);
    std::memcpy(at, text.data(), text.size());
    return ref;
}

// Reads the length prefix back and returns a view into the store's own memory. The view stays good
// while more texts are added, since only the vector of pointers grows, but not beyond the life of
// the blocks.
std::string_view TTextStore::View(TRef ref) const {
    if (ref == 0)
        return {};
    const char *at = nullptr;
    if (ref & kBigFlag) {
        at = big_[ref & ~kBigFlag].get();
    } else {
        // Undoes the + 1 of Add: reference 2097158 becomes 2097157, which is block 2, offset 5.
        const TRef r = ref - 1;
        at = blocks_[r >> kOffsetBits].get() + (r & ((TRef{1} << kOffsetBits) - 1));
    }
    size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        n |= static_cast<size_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return {at, n};
}

// ---------------------------------------------------------------------------------------------
// The list

namespace {

constexpr int64_t kMsPerDay = int64_t{24} * 60 * 60 * 1000;

// A date at 00:00 as whole days, and back.
int32_t Days(dt::TDateTime t) {
    const int64_t ms = t.time_since_epoch().count();
    // The double remainder rounds down for dates before 1970 too: -1 ms gives day -1, where a
    // plain division would give 0.
    return static_cast<int32_t>((ms - (((ms % kMsPerDay) + kMsPerDay) % kMsPerDay)) / kMsPerDay);
}

dt::TDateTime FromDays(int32_t days) {
    return dt::TDateTime(std::chrono::milliseconds(static_cast<int64_t>(days) * kMsPerDay));
}

size_t HashOf(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

std::string Cleaned(std::string_view raw) {
    return emp::CleanText(raw);
}

} // namespace

emp::TEmployeeView TEmployeeList::View(size_t i) const {
    const TListEntry &e = entries_[i];
    return {Text(e.nif),     Text(e.name),   Text(e.firstSurname), Text(e.secondSurname), Text(e.nameCompany),
            Text(e.cutDate), Text(e.reason), FromDays(e.cutDay),   FromDays(e.latest)};
}

std::string TEmployeeList::CleanNif(size_t i) const {
    return Cleaned(Nif(i));
}

std::string TEmployeeList::CleanFullName(size_t i) const {
    const TListEntry &e = entries_[i];
    // A record builds its own full name. An unusable entry has just the raw members, so they are
    // cleaned and joined here, with both spaces even when a part is empty.
    if (e.HasRecord())
        return View(i).FullName();
    return Cleaned(Text(e.name)) + " " + Cleaned(Text(e.firstSurname)) + " " + Cleaned(Text(e.secondSurname));
}

std::string TEmployeeList::CleanCompany(size_t i) const {
    return Cleaned(Text(entries_[i].nameCompany));
}

std::string TEmployeeList::Label(size_t i) const {
    if (!entries_[i].object)
        return "?";
    return emp::LogText(CleanNif(i) + " / " + CleanFullName(i) + " / " + CleanCompany(i));
}

// Returns the slot that holds this nif or, when none does, the free slot where it belongs. Probing
// steps forward one slot at a time and wraps by the mask, so the table's size must be a power of
// two and at least one slot must be free, or the loop would not end. Finish sees to both.
size_t TEmployeeList::Slot(std::string_view nif) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = HashOf(nif) & mask;; at = (at + 1) & mask) {
        const uint32_t held = slots_[at];
        if (held == 0 || Nif(held - 1) == nif)
            return at;
    }
}

std::optional<size_t> TEmployeeList::Find(std::string_view nif) const {
    // A list that did not come from Finish has no table, and Slot cannot work on an empty one.
    if (slots_.empty())
        return std::nullopt;
    const uint32_t held = slots_[Slot(nif)];
    if (held == 0)
        return std::nullopt;
    return held - 1;
}

bool TEmployeeList::Lists(std::string_view nif) const {
    if (Find(nif))
        return true;
    // The table leaves out unusable entries, so a miss there still needs a pass over all entries.
    // That makes a miss linear in the size of the list.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (Nif(i) == nif)
            return true;
    return false;
}

// With cuts kept, an element without a date array gives an empty vector, not nullptr.
const std::vector<TCut> *TEmployeeList::Cuts(size_t i) const {
    auto it = cuts_.find(static_cast<uint32_t>(i));
    return it == cuts_.end() ? nullptr : &it->second;
}

TEmployeeList TEmployeeList::FromArray(const json::Value &list, bool keepCuts) {
    if (!list.IsArray())
        throw AppError("The employee list is not an array");
    TListBuilder b(keepCuts);
    for (const auto &element : list.GetArray())
        b.Add(element);
    return b.Finish();
}

TListBuilder::TListBuilder(bool keepCuts) : keepCuts_(keepCuts) {}

// Gives equal texts one reference, so a company or reason repeated over many elements is stored
// once.
TTextStore::TRef TListBuilder::Intern(std::string_view text) {
    auto it = interned_.find(text);
    if (it != interned_.end())
        return it->second;
    const TTextStore::TRef ref = list_.texts_.Add(text);
    // The key is a view of the stored copy, not of `text`, which may be gone by the next call.
    interned_.emplace(list_.texts_.View(ref), ref);
    return ref;
}

void TListBuilder::Add(const json::Value &element) {
    // The count grows even when the element is dropped: element 200000 is still stored, element
    // 200001 only raises the count, and Finish then refuses the list.
    if (count_++ >= kMaxListElements)
        return;
    TTextStore &t = list_.texts_;
    TListEntry entry;
    entry.object = element.IsObject();
    std::string problem;
    std::optional<emp::TEmployeeRecord> read = emp::ReadEmployee(element, problem);
    entry.kind = TListEntry::TKind::Readable;
    // The partial reading is tried only after the full one has failed, so a complete record is
    // never marked Incomplete.
    if (!read && (read = emp::ReadLeaver(element)))
        entry.kind = TListEntry::TKind::Incomplete;
    if (read) {
        const emp::TEmployeeRecord &e = *read;
        entry.nif = t.Add(e.nif);
        entry.name = t.Add(e.name);
        entry.firstSurname = t.Add(e.firstSurname);
        entry.secondSurname = t.Add(e.secondSurname);
        entry.nameCompany = Intern(e.nameCompany);
        entry.cutDate = Intern(e.cutDate);
        entry.reason = Intern(e.reason);
        entry.cutDay = Days(e.cutDay);
        entry.latest = Days(e.latest);
    } else {
        entry.kind = TListEntry::TKind::Unusable;
        // The members as sent: a line names the element by them.
        auto raw = [&element](const char *name) {
            const json::Value *v = element.IsObject() ? json::FindFirst(element, name) : nullptr;
            return v ? emp::MemberText(*v) : std::string();
        };
        entry.nif = t.Add(raw("nif"));
        entry.name = t.Add(raw("name"));
        entry.firstSurname = t.Add(raw("firstSurname"));
        entry.secondSurname = t.Add(raw("secondSurname"));
        entry.nameCompany = t.Add(raw("nameCompany"));
    }
    // Any problem text left beside a Readable record is dropped.
    if (!problem.empty() && entry.kind != TListEntry::TKind::Readable)
        entry.problem = Intern(problem);
    if (keepCuts_) {
        std::vector<TCut> cuts;
        const json::Value *dates =
            element.IsObject() ? json::FindFirst(element, "datesCortsCenters") : nullptr;
        if (dates && dates->IsArray())
            for (const auto &c : dates->GetArray()) {
                const json::Value *date = json::FindFirst(c, "cutDate");
                const json::Value *reason = json::FindFirst(c, "reason");
                cuts.push_back({date ? emp::MemberText(*date) : "?", reason ? emp::MemberText(*reason) : ""});
            }
        // The key is the index the entry is about to get, so this must come before the push_back
        // below.
        list_.cuts_.emplace(static_cast<uint32_t>(list_.entries_.size()), std::move(cuts));
    }
    list_.entries_.push_back(entry);
}

TEmployeeList TListBuilder::Finish() {
    // The keys view texts of the list that is moved out at the end, so they are dropped first.
    interned_.clear();
    if (count_ > kMaxListElements)
        throw AppError("The employee list has " + std::to_string(count_) + " elements, more than the " +
                       std::to_string(kMaxListElements) + " a run accepts");
    TEmployeeList &l = list_;
    size_t unusable = 0, firstUnusable = 0, readable = 0;
    for (size_t i = 0; i < l.entries_.size(); ++i) {
        if (l.entries_[i].HasRecord())
            ++readable;
        else if (unusable++ == 0)
            firstUnusable = i;
    }
    // Both conditions must hold: 1500 unusable of 2900 is refused, 1500 of 3000 is exactly half
    // and passes, and 900 of 1000 passes as not above 1000.
    if (unusable * 2 > l.entries_.size() && unusable > kMaxUnusableElements)
        throw AppError("The employee list is mostly unusable: " + std::to_string(unusable) + " of " +
                       std::to_string(l.entries_.size()) + " elements cannot be handled (employee " +
                       std::to_string(firstUnusable + 1) + " (" + l.Label(firstUnusable) +
                       "): " + emp::LogText(std::string(l.Text(l.entries_[firstUnusable].problem))) + ")");

    // Each nif is handled on one element: the one with the latest cut date, of equal dates the
    // later element.
    size_t slots = 16;
    // Keeps the table at most half full, so Slot always meets a free slot: 1000 readable entries
    // give 2048 slots.
    while (slots < readable * 2)
        slots *= 2;
    l.slots_.assign(slots, 0);
    for (size_t i = 0; i < l.entries_.size(); ++i) {
        TListEntry &entry = l.entries_[i];
        if (!entry.HasRecord())
            continue;
        const size_t at = l.Slot(l.Nif(i));
        if (l.slots_[at] == 0) {
            l.slots_[at] = static_cast<uint32_t>(i + 1);
            continue;
        }
        TListEntry &held = l.entries_[l.slots_[at] - 1];
        // Taken before the slot may change hands, so the total moves on to the winner. With latest
        // days 10, 12, 12 the third element wins with listed 3, and the first two are superseded.
        // Unusable elements are not counted.
        const int32_t listed = held.listed + 1;
        if (entry.latest >= held.latest) {
            held.superseded = true;
            l.slots_[at] = static_cast<uint32_t>(i + 1);
        } else {
            entry.superseded = true;
        }
        l.entries_[l.slots_[at] - 1].listed = listed;
    }
    // The move must be spelled out: list_ is a member, and a list cannot be copied.
    return std::move(list_);
}

// States the test made in Finish; the limit comes from the constant, but "more than half" is fixed
// text and must be changed along with that test.
std::string ListRuleText() {
    return "Employee list: a run fails as mostly unusable only when more than half of its elements, and more "
           "than " +
           std::to_string(kMaxUnusableElements) +
           ", cannot be handled; below that each bad record is skipped with its line";
}

std::string DuplicateLine(const std::string &nif) {
    return "DUPLICATE: nif " + emp::LogText(nif);
}

// ---------------------------------------------------------------------------------------------
// Reading a reply as it arrives

namespace {

constexpr std::string_view kEsr = "EmployeesStatusResponse";
constexpr std::string_view kEmployees = "Employees";
// Depths, counted in objects and arrays open: the reply's members at 1, those of its
// EmployeesStatusResponse at 2, the list's elements at 3.
constexpr unsigned kRootMembers = 1, kEsrMembers = 2, kElements = 3;

} // namespace

TListReader::TListReader(bool keepCuts) : builder_(keepCuts), element_(allocator_) {}

void TListReader::ElementDone() {
    // The builder copies what it needs during this call. The allocator may be cleared only
    // afterwards, as the element's memory comes from it.
    builder_.Add(element_.Take());
    inElement_ = false;
    allocator_.Clear();
}

// Tracks the place in the reply for every event but keys. depth_ is the number of containers open
// before the event, so a value is judged by the depth it starts at and an end by the depth it
// closes. An event goes to the element being built, to the element being skipped, or to the search
// for the list, in that order.
template <class F> bool TListReader::Event(bool opens, bool object, bool closes, F &&forward) {
    if (inElement_) {
        forward(element_);
        if (opens)
            ++depth_;
        if (closes)
            --depth_;
        if (element_.Complete())
            ElementDone();
        return true;
    }
    if (skipping_) {
        if (opens)
            ++depth_;
        // Skipping an object at depth 3 sets skipDepth_ to 4; the end that brings depth_ back to 3
        // is the element's own, while inner ends leave it deeper.
        if (closes && --depth_ + 1 == skipDepth_)
            skipping_ = false;
        return true;
    }
    if (closes) {
        if (depth_ == kEsrMembers && esrDepth_ == kEsrMembers)
            esrDepth_ = 0;
        if (depth_ == kElements && inList_)
            inList_ = false;
        --depth_;
        return true;
    }
    // A value starts at depth_.
    if (depth_ == 0 && object)
        rootObject_ = true;
    if (depth_ == kRootMembers && rootObject_ && nextIsEsr_ && object)
        esrDepth_ = kEsrMembers;
    // The flag holds for one value only, the one right after its key.
    if (depth_ == kRootMembers)
        nextIsEsr_ = false;
    if (depth_ == kEsrMembers && esrDepth_ == kEsrMembers && nextIsList_) {
        // Set for a value of any type, so a null member counts as found while isArray_ stays
        // false.
        found_ = true;
        if (opens && !object) {
            isArray_ = true;
            inList_ = true;
        }
    }
    if (depth_ == kEsrMembers)
        nextIsList_ = false;
    if (depth_ == kElements && inList_) {
        if (builder_.Count() < kMaxListElements) {
            inElement_ = true;
            forward(element_);
            if (opens)
                ++depth_;
            // A scalar element is complete at once; an object or array finishes later, in the
            // first branch.
            if (element_.Complete())
                ElementDone();
            return true;
        }
        // Beyond the limit an element is only counted.
        builder_.Add(json::Value());
        if (opens) {
            skipping_ = true;
            skipDepth_ = depth_ + 1;
        }
    }
    if (opens)
        ++depth_;
    return true;
}

bool TListReader::Null() {
    return Event(false, false, false, [](json::TValueBuilder &b) { b.Null(); });
}
bool TListReader::Bool(bool v) {
    return Event(false, false, false, [v](json::TValueBuilder &b) { b.Bool(v); });
}
bool TListReader::Int64(int64_t v) {
    return Event(false, false, false, [v](json::TValueBuilder &b) { b.Int64(v); });
}
bool TListReader::Uint64(uint64_t v) {
    return Event(false, false, false, [v](json::TValueBuilder &b) { b.Uint64(v); });
}
bool TListReader::Double(double v) {
    return Event(false, false, false, [v](json::TValueBuilder &b) { b.Double(v); });
}
bool TListReader::String(std::string_view s) {
    return Event(false, false, false, [s](json::TValueBuilder &b) { b.String(s); });
}
bool TListReader::Key(std::string_view s) {
    if (inElement_)
        return element_.Key(s);
    if (skipping_)
        return true;
    if (depth_ == kRootMembers && rootObject_) {
        // Tested before seenEsr_ is updated, as the other order would never match. A repeated name
        // is ignored even when the first one's value was not an object.
        nextIsEsr_ = s == kEsr && !seenEsr_;
        seenEsr_ = seenEsr_ || s == kEsr;
    } else if (depth_ == kEsrMembers && esrDepth_ == kEsrMembers) {
        nextIsList_ = s == kEmployees && !seenList_;
        seenList_ = seenList_ || s == kEmployees;
    }
    return true;
}
bool TListReader::StartObject() {
    return Event(true, true, false, [](json::TValueBuilder &b) { b.StartObject(); });
}
bool TListReader::EndObject() {
    return Event(false, false, true, [](json::TValueBuilder &b) { b.EndObject(); });
}
bool TListReader::StartArray() {
    return Event(true, false, false, [](json::TValueBuilder &b) { b.StartArray(); });
}
bool TListReader::EndArray() {
    return Event(false, false, true, [](json::TValueBuilder &b) { b.EndArray(); });
}

} // namespace syncrun
