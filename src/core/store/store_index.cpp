/*
 * Keeps the order of each chat's messages in memory, so that its newest rows can be named without
 * reading and sorting the store. A build gathers times and ids in one pass and sorts them per
 * chat; later changes are applied row by row, and queries read a chat's order from its end. Each
 * chat packs its rows into one byte buffer and sorts only their offsets, oldest first. Times are
 * six-byte numbers until a chat meets one that doesn't fit that form, and from then on texts.
 * Where the order can't be vouched for, queries give no answer instead of a wrong one. NewestRows
 * does a similar job without an index, keeping a bounded heap while rows are offered to it.
 */
#include "core/store/store_index.h"

#include <algorithm>

namespace {

// The row's chat id when it is an integer.
std::optional<qint64> integerChat(const Json& row) {
    const Json* chat = json::find(row, "chat_id");
    if (!chat || !chat->is_number_integer()) return std::nullopt;
    return json::toInt(*chat);
}

bool isFractionalChat(const Json& row) {
    const Json* chat = json::find(row, "chat_id");
    // The test is on the JSON type, not the value, so 7.0 counts as well as 7.5.
    return chat && chat->is_number_float();
}

// Lengths in the index's buffers: seven bits a byte, lowest first, the top bit set on all but the last.
void putLength(std::string& out, size_t n) {
    // 300 becomes two bytes: 0xAC (its low seven bits, 44, with the top bit set), then 0x02.
    for (; n >= 0x80; n >>= 7) out.push_back(char(0x80 | (n & 0x7F)));
    out.push_back(char(n));
}

// Moves the caller's pointer past the length, to the first byte of the text that follows. It stops
// only at a byte without the top bit, so it must start where putLength wrote.
size_t takeLength(const char*& at) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = quint8(*at++);
        n |= size_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return n;
    }
}

constexpr qint64 kDayMs = 86'400'000;

// A time the chat holds as a number: 6 bytes, two's complement, lowest first, which reach from before year
// 0000 to 6429-10-17T02:45:55.327Z.
constexpr size_t kTimeBytes = 6;
// Only this upper end needs a test in probe: the earliest canonical time, at the start of year
// 0000, is about -62 trillion milliseconds, while six bytes reach down to about -140 trillion.
constexpr qint64 kLatestHeldMs = (qint64(1) << 47) - 1;

void putTime(std::string& out, qint64 ms) {
    for (size_t i = 0; i < kTimeBytes; ++i) out.push_back(char(quint64(ms) >> (8 * i)));
}

qint64 takeTime(const char* at) {
    quint64 bits = 0;
    for (size_t i = 0; i < kTimeBytes; ++i) bits |= quint64(quint8(at[i])) << (8 * i);
    // Moving bit 47 up to the sign bit and shifting back fills the top 16 bits with the sign, so a
    // time before 1970 comes back negative.
    return qint64(bits << 16) >> 16;
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so it must be 1 to 12; canonicalTime tests that before it calls
    // this.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
qint64 daysFromCivil(qint64 year, int month, int day) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 becomes year -1 and falls in era -1, not 0.
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = qint64(year - era * 400);
    // Gives the days before a month counted from March without a table: 1 March gives 0, 1 April
    // gives 155 / 5 = 31.
    const qint64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and
    // 1970-01-01.
    return era * 146'097 + dayOfEra - 719'468;
}

struct Civil {
    qint64 year;
    int month;
    int day;
};

Civil civilFromDays(qint64 days) {
    days += 719'468;
    const qint64 era = (days >= 0 ? days : days - 146'096) / 146'097;
    const qint64 dayOfEra = days - era * 146'097;
    // Takes out the leap days so that dividing by 365 gives the year. The last term matters on an
    // era's last day: 146,096 - 100 + 4 - 1 = 145,999, which is year 399 and not 400.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 shifted = (5 * dayOfYear + 2) / 153;
    const auto day = int(dayOfYear - (153 * shifted + 2) / 5 + 1);
    const auto month = int(shifted < 10 ? shifted + 3 : shifted - 9);
    // January and February were counted with the year before, so one is added back for them.
    return {yearOfEra + era * 400 + (month <= 2), month, day};
}

// Writes n as count digits at out.
void putDigits(char* out, qint64 n, int count) {
    // Fills from the right with leading zeros, so 7 in two places is "07". n must not be negative,
    // and digits beyond count are dropped.
    for (int i = count - 1; i >= 0; --i, n /= 10) out[i] = char('0' + n % 10);
}

// The day of a time in milliseconds since the epoch, counted from 1970-01-01.
qint64 dayOf(qint64 ms) { return (ms >= 0 ? ms : ms - (kDayMs - 1)) / kDayMs; }

// Writes the digits of a canonical time's hours, minutes, seconds and milliseconds into its text.
void putTimeOfDay(char* text, qint64 ms) {
    // dayOf rounds down, so this lies between 0 and 86,399,999 even before 1970: -1 is day -1 and
    // leaves 86,399,999, written as 23:59:59.999.
    const qint64 inDay = ms - dayOf(ms) * kDayMs;
    putDigits(text + 11, inDay / 3'600'000, 2);
    putDigits(text + 14, inDay / 60'000 % 60, 2);
    putDigits(text + 17, inDay / 1000 % 60, 2);
    putDigits(text + 20, inDay % 1000, 3);
}

}  // namespace

// Later times come first, and equal times go by ascending id, so two different rows never tie and
// the order is the same on each run.
bool NewestFirst::operator()(const RowTime& a, const RowTime& b) const {
    const auto byTime = docdb::compareUtf16(a.at, b.at);
    if (byTime != std::strong_ordering::equal) return byTime > 0;
    return docdb::compareUtf16(a.id, b.id) < 0;
}

// ---- MessageIndex ----

std::optional<qint64> MessageIndex::canonicalTime(std::string_view text) {
    static constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
    if (text.size() != kShape.size()) return std::nullopt;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the shape stands for any digit; every other character must match exactly. In
        // this fixed form text order equals time order, which is why a chat may hold numbers
        // instead.
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    const auto number = [&](size_t from, size_t count) {
        int n = 0;
        for (size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2), milli = number(20, 3);
    // Values out of range would turn into another time's number: hour 24 would come back from
    // formatTime as the next day's 00:00 and no longer match its row.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    // 1970-01-02T00:00:01.500Z is day 1, so 86,401 seconds and a result of 86,401,500.
    const qint64 seconds = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    return seconds * 1000 + milli;
}

// The inverse of canonicalTime. The year has four places, so only years 0 to 9999 come out right;
// the times a chat holds as numbers lie within that.
std::string MessageIndex::formatTime(qint64 ms) {
    const Civil date = civilFromDays(dayOf(ms));
    std::string text = "0000-00-00T00:00:00.000Z";
    putDigits(text.data(), date.year, 4);
    putDigits(text.data() + 5, date.month, 2);
    putDigits(text.data() + 8, date.day, 2);
    putTimeOfDay(text.data(), ms);
    return text;
}

// Decodes the row that starts at place: its time, then the id with its length in front. The views
// in the result point into the buffer and hold only until it changes. When asked for, size
// receives the row's full encoded length, which erase needs for its count.
MessageIndex::Probe MessageIndex::Chat::rowAt(quint32 place, size_t* size) const {
    const char* const start = bytes.data() + place;
    const char* at = start;
    Probe row;
    if (texts) {
        const size_t length = takeLength(at);
        row.text = std::string_view(at, length);
        at += length;
    } else {
        row.ms = takeTime(at);
        at += kTimeBytes;
    }
    const size_t length = takeLength(at);
    row.id = std::string_view(at, length);
    if (size) *size = size_t(at + length - start);
    return row;
}

std::string MessageIndex::Chat::timeText(const Probe& row) const {
    return texts ? std::string(row.text) : formatTime(row.ms);
}

// Puts a time and id into the form this chat compares by. None means the chat holds numbers and
// this time can't be one: add and insert then switch the chat to texts, while erase takes it that
// no such row is held.
std::optional<MessageIndex::Probe> MessageIndex::Chat::probe(std::string_view at, std::string_view id) const {
    if (texts) return Probe{0, at, id};
    const auto ms = canonicalTime(at);
    if (!ms || *ms > kLatestHeldMs) return std::nullopt;
    return Probe{*ms, {}, id};
}

// The order behind sort and both binary searches. The probe must be in the chat's current form,
// since only the number or only the text is compared.
bool MessageIndex::Chat::before(quint32 place, const Probe& row) const {
    // Oldest first is NewestFirst backwards: older times first, equal times by descending id.
    const Probe held = rowAt(place);
    if (texts) {
        const auto byTime = docdb::compareUtf16(held.text, row.text);
        if (byTime != std::strong_ordering::equal) return byTime < 0;
    } else if (held.ms != row.ms) {
        return held.ms < row.ms;
    }
    return docdb::compareUtf16(held.id, row.id) > 0;
}

bool MessageIndex::Chat::same(quint32 place, const Probe& row) const {
    const Probe held = rowAt(place);
    return (texts ? held.text == row.text : held.ms == row.ms) && held.id == row.id;
}

// Writes at the end of the buffer whatever the row's rank; the caller puts the returned offset
// into order. The row must not view this same buffer, because growing it can move the text.
// Offsets have 32 bits, so a chat's buffer must stay below 4 GiB.
quint32 MessageIndex::Chat::append(const Probe& row) {
    const auto place = quint32(bytes.size());
    if (texts) {
        putLength(bytes, row.text.size());
        bytes.append(row.text);
    } else {
        putTime(bytes, row.ms);
    }
    putLength(bytes, row.id.size());
    bytes.append(row.id);
    return place;
}

// One time that doesn't fit moves the whole chat to texts, as mixed forms couldn't be compared. No
// new sort is needed, because canonical texts sort just as their numbers do. Nothing turns a chat
// back while it exists.
void MessageIndex::Chat::holdTexts() {
    if (texts) return;
    Chat fresh;
    fresh.texts = true;
    fresh.order.reserve(order.size());
    for (const quint32 place : order) {
        const Probe row = rowAt(place);
        const std::string text = formatTime(row.ms);
        fresh.order.push_back(fresh.append(Probe{0, text, row.id}));
    }
    *this = std::move(fresh);
}

// Appends without regard to order, for build only: sort must run before insert, erase or newest
// can rely on the chat.
void MessageIndex::Chat::add(std::string_view at, std::string_view id) {
    auto row = probe(at, id);
    if (!row) {
        holdTexts();
        // Can't fail this time, since a chat of texts takes any time; the dereference below
        // depends on that.
        row = probe(at, id);
    }
    order.push_back(append(*row));
}

void MessageIndex::Chat::insert(std::string_view at, std::string_view id) {
    auto row = probe(at, id);
    if (!row) {
        holdTexts();
        row = probe(at, id);
    }
    // New rows are mostly the newest: the search starts from the end.
    auto at_end = order.end();
    // If the last row comes before the new one, the end is the right place and no search is made.
    if (!order.empty() && !before(order.back(), *row)) {
        at_end = std::lower_bound(order.begin(), order.end(), 0, [&](quint32 place, int) { return before(place, *row); });
        // The same time and id is already held, so inserting a row twice leaves one entry.
        if (at_end != order.end() && same(*at_end, *row)) return;
    }
    const auto index = at_end - order.begin();
    const quint32 place = append(*row);
    order.insert(order.begin() + index, place);
}

void MessageIndex::Chat::erase(std::string_view at, std::string_view id) {
    // A chat of canonical times holds no row of another time.
    const auto row = probe(at, id);
    if (!row) return;
    // The search gives the first row not before the wanted one, which may be a different row,
    // hence the exact comparison after it.
    const auto found = std::lower_bound(order.begin(), order.end(), 0, [&](quint32 place, int) { return before(place, *row); });
    if (found == order.end() || !same(*found, *row)) return;
    size_t size = 0;
    rowAt(*found, &size);
    // Only the offset is taken out of order; the row's bytes stay in the buffer, counted here as
    // dead.
    removed += size;
    order.erase(found);
    // Rewriting costs a pass over the chat, so it waits until the dead bytes exceed both 4096 and
    // half the buffer: a 10,000-byte buffer needs more than 5,000, a 6,000-byte one more than
    // 4,096.
    if (removed > 4096 && removed * 2 > bytes.size()) compact();
}

void MessageIndex::Chat::sort() {
    // Only the offsets move; the buffer stays still, so the views from rowAt hold during the sort.
    std::sort(order.begin(), order.end(), [this](quint32 a, quint32 b) { return before(a, rowAt(b)); });
}

// Copies the rows still in order to a new buffer, which leaves the dead bytes behind. All offsets
// change, so none may be kept across this call.
void MessageIndex::Chat::compact() {
    Chat fresh;
    fresh.texts = texts;
    fresh.bytes.reserve(bytes.size() - removed);
    fresh.order.reserve(order.size());
    for (const quint32 place : order) fresh.order.push_back(fresh.append(rowAt(place)));
    *this = std::move(fresh);
}

void MessageIndex::invalidate() {
    built_ = false;
    oddChatIds_ = false;
    byChat_.clear();
    untimed_.clear();
}

// The view points into the row's own string and is good only as long as the row; timeOf returns a
// copy instead.
std::optional<std::string_view> MessageIndex::heldTime(const Json& row) {
    const Json* at = json::find(row, "at");
    if (!at || !at->is_string()) return std::nullopt;
    return at->get_ref<const std::string&>();
}

void MessageIndex::build(const docdb::DocDb& db, const QString& store) {
    invalidate();
    // Gathered from inside a find, so that no row is copied out; then each chat is sorted once.
    auto gather = [&](const docdb::Key& key, const Json& row) {
        if (key.isInt()) return false;
        // One such row makes newest decline for every chat. Removing the row doesn't clear the
        // flag; only invalidate does, which build calls first.
        if (isFractionalChat(row)) oddChatIds_ = true;
        const auto chat = integerChat(row);
        if (!chat) return false;
        if (const auto at = heldTime(row)) {
            byChat_[*chat].add(*at, key.utf8());
        } else {
            // A row without a text time has no place in the order, so it is counted, and newest
            // declines for its chat while the count stands.
            ++untimed_[*chat];
        }
        return false;
    };
    db.find(store, docdb::Finder{docdb::Filter::custom({"chat_id", "at"}, gather), {}, std::nullopt});
    for (auto& [chat, entries] : byChat_) {
        entries.sort();
        entries.bytes.shrink_to_fit();
        entries.order.shrink_to_fit();
    }
    // Set last, so a build broken off by an exception leaves an index that gives no answers.
    built_ = true;
}

std::optional<std::string> MessageIndex::timeOf(const Json& row) {
    const Json* at = json::find(row, "at");
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

bool MessageIndex::sameChatAndTime(const Json& row, qint64 chatId, const std::string& at) {
    const auto chat = integerChat(row);
    const Json* time = json::find(row, "at");
    return chat && *chat == chatId && time && time->is_string() && time->get_ref<const std::string&>() == at;
}

// A null before means a new row, a null after a deleted one. before must be the row as it was
// indexed, because remove looks it up by its old chat and time.
void MessageIndex::replace(const std::string& id, const Json* before, const Json* after) {
    if (before) remove(id, *before);
    if (after) add(id, *after);
}

void MessageIndex::add(const std::string& id, const Json& row) {
    if (isFractionalChat(row)) oddChatIds_ = true;
    const auto chat = integerChat(row);
    if (!chat) return;
    if (const auto at = heldTime(row)) {
        byChat_[*chat].insert(*at, id);
    } else {
        ++untimed_[*chat];
    }
}

void MessageIndex::remove(const std::string& id, const Json& row) {
    const auto chat = integerChat(row);
    if (!chat) return;
    if (const auto at = heldTime(row)) {
        auto entries = byChat_.find(*chat);
        if (entries == byChat_.end()) return;
        entries->second.erase(*at, id);
        // Dropping an emptied chat frees its buffer, and a later row starts it afresh with times
        // as numbers.
        if (entries->second.order.empty()) byChat_.erase(entries);
    } else if (auto count = untimed_.find(*chat); count != untimed_.end() && --count->second <= 0) {
        // The entry must go when it reaches zero, since newest looks at whether it exists and not
        // at its value.
        untimed_.erase(count);
    }
}

void MessageIndex::removeChat(qint64 chatId) {
    byChat_.erase(chatId);
    untimed_.erase(chatId);
}

// None means the index can't answer and the rows must be found another way; an empty list means it
// holds no rows for the chat.
std::optional<std::vector<RowTime>> MessageIndex::newest(qint64 chatId, size_t limit) const {
    if (!built_ || oddChatIds_ || untimed_.count(chatId)) return std::nullopt;
    std::vector<RowTime> out;
    auto chat = byChat_.find(chatId);
    if (chat == byChat_.end()) return out;
    const Chat& entries = chat->second;
    out.reserve(std::min(limit, entries.order.size()));
    qint64 previousMs = 0;
    for (auto it = entries.order.rbegin(); it != entries.order.rend() && out.size() < limit; ++it) {
        const Probe row = entries.rowAt(*it);
        // The test for an empty result keeps the starting 0 of previousMs from passing for a real
        // row's day.
        if (!entries.texts && !out.empty() && dayOf(row.ms) == dayOf(previousMs)) {
            // A row of the same day as the one before has its date.
            std::string at = out.back().at;
            putTimeOfDay(at.data(), row.ms);
            out.push_back(RowTime{std::move(at), std::string(row.id)});
        } else {
            out.push_back(RowTime{entries.timeText(row), std::string(row.id)});
        }
        previousMs = row.ms;
    }
    return out;
}

// ---- NewestRows ----

void NewestRows::offer(const docdb::Key& key, const Json& row) {
    // After one irregular row the rest are ignored. A limit of 0 must stop here, or the full-heap
    // branch below would read the front of an empty heap.
    if (irregular_ || limit_ == 0) return;
    const Json* at = json::find(row, "at");
    if (!at || !at->is_string()) {
        irregular_ = true;
        return;
    }
    if (key.isInt()) {
        irregular_ = true;
        return;
    }
    const std::string& time = at->get_ref<const std::string&>();
    if (heap_.size() == limit_) {
        // Only a row newer than the oldest kept one gets in.
        const RowTime& oldest = heap_.front();
        const auto byTime = docdb::compareUtf16(time, oldest.at);
        // With two places holding 10:00 and 12:00, a 09:00 row is refused and an 11:00 row pushes
        // out 10:00. At equal times the smaller id wins, as in NewestFirst.
        if (byTime < 0 || (byTime == 0 && docdb::compareUtf16(key.utf8(), oldest.id) >= 0)) return;
        std::pop_heap(heap_.begin(), heap_.end(), NewestFirst{});
        heap_.pop_back();
    }
    heap_.push_back(RowTime{time, key.utf8()});
    std::push_heap(heap_.begin(), heap_.end(), NewestFirst{});
}

std::vector<std::string> NewestRows::ids() const {
    // Sorts a copy, since sorting heap_ itself would break the heap that later offers rely on.
    std::vector<RowTime> sorted = heap_;
    std::sort(sorted.begin(), sorted.end(), NewestFirst{});
    std::vector<std::string> out;
    out.reserve(sorted.size());
    for (RowTime& row : sorted) out.push_back(std::move(row.id));
    return out;
}
