// Small in-memory tables that typed events fill: receipts for messages not stored yet, and who is typing.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

#include "core/base/json.h"

// Message id to the row fields a receipt would have set, for my messages whose send has not returned yet.
// Holds at most kCap entries; adding beyond that drops the oldest.
class EarlyReceipts {
public:
    static constexpr qsizetype kCap = 200;

    // The entry of the id, made empty (and counted as the newest) when absent.
    Json& entry(const QString& id) {
        if (!entries_.contains(id)) {
            entries_.insert(id, Json::object());
            order_.append(id);
        }
        return entries_[id];
    }
    // Sets the entry of the id, as the newest when it is new.
    void insert(const QString& id, Json fields) { entry(id) = std::move(fields); }
    // Drops the oldest entries beyond the cap.
    void trim() {
        while (order_.size() > kCap) entries_.remove(order_.takeFirst());
    }
    // Removes and gives the entry; null when there was none.
    Json take(const QString& id) {
        if (!entries_.contains(id)) return Json();
        order_.removeOne(id);
        return entries_.take(id);
    }
    bool contains(const QString& id) const { return entries_.contains(id); }
    qsizetype size() const { return entries_.size(); }

private:
    QHash<QString, Json> entries_;
    QStringList order_;
};

// Chat id to (key, until) in the order the keys were first set: a member id while the member types, the
// negated member id while the member records a voice note.
class TypingTable {
public:
    using Entries = QList<std::pair<qint64, QDateTime>>;

    void set(qint64 chatId, qint64 key, const QDateTime& until) {
        Entries& entries = chats_[chatId];
        for (auto& entry : entries)
            if (entry.first == key) {
                entry.second = until;
                return;
            }
        entries.append({key, until});
    }
    void remove(qint64 chatId, qint64 key) {
        auto it = chats_.find(chatId);
        if (it == chats_.end()) return;
        it->removeIf([key](const auto& entry) { return entry.first == key; });
        if (it->isEmpty()) chats_.erase(it);
    }
    // Drops every entry whose time is before now; whether any went.
    bool expire(const QDateTime& now) {
        bool dropped = false;
        for (auto it = chats_.begin(); it != chats_.end();) {
            dropped |= it->removeIf([&now](const auto& entry) { return entry.second < now; }) > 0;
            it = it->isEmpty() ? chats_.erase(it) : std::next(it);
        }
        return dropped;
    }
    Entries of(qint64 chatId) const { return chats_.value(chatId); }
    bool isEmpty() const { return chats_.isEmpty(); }

private:
    QHash<qint64, Entries> chats_;
};
