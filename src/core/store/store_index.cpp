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

void MessageIndex::invalidate() {
    built_ = false;
    oddChatIds_ = false;
    byChat_.clear();
    untimed_.clear();
}

void MessageIndex::build(const docdb::DocDb& db, const QString& store) {
    invalidate();
    std::map<qint64, std::vector<RowTime>> timed;
    // Gathered from inside a find, so that no row is copied out; then each chat is sorted once.
    auto gather = [&](const docdb::Key& key, const Json& row) {
        if (key.isInt()) return false;
        if (isFractionalChat(row)) oddChatIds_ = true;
        const auto chat = integerChat(row);
        if (!chat) return false;
        if (auto at = timeOf(row)) {
            timed[*chat].push_back(RowTime{std::move(*at), key.utf8()});
        } else {
            ++untimed_[*chat];
        }
        return false;
    };
    db.find(store, docdb::Finder{docdb::Filter::custom({"chat_id", "at"}, gather), {}, std::nullopt});
    for (auto& [chat, times] : timed) {
        std::sort(times.begin(), times.end(), NewestFirst{});
        Entries& entries = byChat_[chat];
        for (RowTime& time : times) entries.emplace_hint(entries.end(), std::move(time));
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
    if (auto at = timeOf(row)) {
        byChat_[*chat].insert(RowTime{std::move(*at), id});
    } else {
        ++untimed_[*chat];
    }
}

void MessageIndex::remove(const std::string& id, const Json& row) {
    const auto chat = integerChat(row);
    if (!chat) return;
    if (auto at = timeOf(row)) {
        auto entries = byChat_.find(*chat);
        if (entries == byChat_.end()) return;
        entries->second.erase(RowTime{std::move(*at), id});
        if (entries->second.empty()) byChat_.erase(entries);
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
    for (const RowTime& entry : chat->second) {
        if (out.size() >= limit) break;
        out.push_back(entry);
    }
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
