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
    return chat && chat->is_number_float();
}

}  // namespace

bool NewestFirst::operator()(const RowTime& a, const RowTime& b) const {
    const auto byTime = docdb::compareUtf16(a.at, b.at);
    if (byTime != std::strong_ordering::equal) return byTime > 0;
    return docdb::compareUtf16(a.id, b.id) < 0;
}

// ---- MessageIndex ----

std::string_view MessageIndex::Chat::timeAt(quint32 place) const {
    return std::string_view(bytes.data() + place);
}

std::string_view MessageIndex::Chat::idAt(quint32 place) const {
    return std::string_view(bytes.data() + place + timeAt(place).size() + 1);
}

bool MessageIndex::Chat::before(quint32 place, std::string_view at, std::string_view id) const {
    // Oldest first is NewestFirst backwards: older times first, equal times by descending id.
    const auto byTime = docdb::compareUtf16(timeAt(place), at);
    if (byTime != std::strong_ordering::equal) return byTime < 0;
    return docdb::compareUtf16(idAt(place), id) > 0;
}

quint32 MessageIndex::Chat::append(std::string_view at, std::string_view id) {
    const auto place = quint32(bytes.size());
    bytes.append(at).push_back('\0');
    bytes.append(id).push_back('\0');
    return place;
}

void MessageIndex::Chat::insert(std::string_view at, std::string_view id) {
    // New rows are mostly the newest: the search starts from the end.
    auto at_end = order.end();
    if (!order.empty() && !before(order.back(), at, id)) {
        at_end = std::lower_bound(order.begin(), order.end(), 0, [&](quint32 place, int) { return before(place, at, id); });
        if (at_end != order.end() && timeAt(*at_end) == at && idAt(*at_end) == id) return;
    }
    const auto index = at_end - order.begin();
    const quint32 place = append(at, id);
    order.insert(order.begin() + index, place);
}

void MessageIndex::Chat::erase(std::string_view at, std::string_view id) {
    const auto found = std::lower_bound(order.begin(), order.end(), 0, [&](quint32 place, int) { return before(place, at, id); });
    if (found == order.end() || timeAt(*found) != at || idAt(*found) != id) return;
    removed += at.size() + id.size() + 2;
    order.erase(found);
    if (removed > 4096 && removed * 2 > bytes.size()) compact();
}

void MessageIndex::Chat::sort() {
    std::sort(order.begin(), order.end(), [this](quint32 a, quint32 b) { return before(a, timeAt(b), idAt(b)); });
}

void MessageIndex::Chat::compact() {
    Chat fresh;
    fresh.bytes.reserve(bytes.size() - removed);
    fresh.order.reserve(order.size());
    for (const quint32 place : order) fresh.order.push_back(fresh.append(timeAt(place), idAt(place)));
    *this = std::move(fresh);
}

void MessageIndex::invalidate() {
    built_ = false;
    oddChatIds_ = false;
    byChat_.clear();
    untimed_.clear();
}

std::optional<std::string_view> MessageIndex::heldTime(const std::string& id, const Json& row) {
    const Json* at = json::find(row, "at");
    if (!at || !at->is_string()) return std::nullopt;
    const std::string& text = at->get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos || id.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

void MessageIndex::build(const docdb::DocDb& db, const QString& store) {
    invalidate();
    // Gathered from inside a find, so that no row is copied out; then each chat is sorted once.
    auto gather = [&](const docdb::Key& key, const Json& row) {
        if (key.isInt()) return false;
        if (isFractionalChat(row)) oddChatIds_ = true;
        const auto chat = integerChat(row);
        if (!chat) return false;
        if (const auto at = heldTime(key.utf8(), row)) {
            Chat& entries = byChat_[*chat];
            entries.order.push_back(entries.append(*at, key.utf8()));
        } else {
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

void MessageIndex::replace(const std::string& id, const Json* before, const Json* after) {
    if (before) remove(id, *before);
    if (after) add(id, *after);
}

void MessageIndex::add(const std::string& id, const Json& row) {
    if (isFractionalChat(row)) oddChatIds_ = true;
    const auto chat = integerChat(row);
    if (!chat) return;
    if (const auto at = heldTime(id, row)) {
        byChat_[*chat].insert(*at, id);
    } else {
        ++untimed_[*chat];
    }
}

void MessageIndex::remove(const std::string& id, const Json& row) {
    const auto chat = integerChat(row);
    if (!chat) return;
    if (const auto at = heldTime(id, row)) {
        auto entries = byChat_.find(*chat);
        if (entries == byChat_.end()) return;
        entries->second.erase(*at, id);
        if (entries->second.order.empty()) byChat_.erase(entries);
    } else if (auto count = untimed_.find(*chat); count != untimed_.end() && --count->second <= 0) {
        untimed_.erase(count);
    }
}

void MessageIndex::removeChat(qint64 chatId) {
    byChat_.erase(chatId);
    untimed_.erase(chatId);
}

std::optional<std::vector<RowTime>> MessageIndex::newest(qint64 chatId, size_t limit) const {
    if (!built_ || oddChatIds_ || untimed_.count(chatId)) return std::nullopt;
    std::vector<RowTime> out;
    auto chat = byChat_.find(chatId);
    if (chat == byChat_.end()) return out;
    const Chat& entries = chat->second;
    out.reserve(std::min(limit, entries.order.size()));
    for (auto it = entries.order.rbegin(); it != entries.order.rend() && out.size() < limit; ++it)
        out.push_back(RowTime{std::string(entries.timeAt(*it)), std::string(entries.idAt(*it))});
    return out;
}

// ---- NewestRows ----

void NewestRows::offer(const docdb::Key& key, const Json& row) {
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
        if (byTime < 0 || (byTime == 0 && docdb::compareUtf16(key.utf8(), oldest.id) >= 0)) return;
        std::pop_heap(heap_.begin(), heap_.end(), NewestFirst{});
        heap_.pop_back();
    }
    heap_.push_back(RowTime{time, key.utf8()});
    std::push_heap(heap_.begin(), heap_.end(), NewestFirst{});
}

std::vector<std::string> NewestRows::ids() const {
    std::vector<RowTime> sorted = heap_;
    std::sort(sorted.begin(), sorted.end(), NewestFirst{});
    std::vector<std::string> out;
    out.reserve(sorted.size());
    for (RowTime& row : sorted) out.push_back(std::move(row.id));
    return out;
}
