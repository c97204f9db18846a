/*
 * Each operation runs check() before it touches the map, so while the store is switched to
 * unavailable a call fails with SecureStoreUnavailable, raised when its task is awaited, and the
 * stored values stay as they were.
 */
#include "platform/memory_key_value.h"

void MemoryKeyValue::check() const {
    if (unavailable_) throw SecureStoreUnavailable("secure store: unavailable");
}

QCoro::Task<std::optional<QString>> MemoryKeyValue::read(QString key) {
    check();
    auto it = values_.constFind(key);
    co_return it == values_.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> MemoryKeyValue::write(QString key, QString value) {
    check();
    values_.insert(key, value);
    co_return;
}

QCoro::Task<void> MemoryKeyValue::remove(QString key) {
    check();
    values_.remove(key);
    co_return;
}

QCoro::Task<void> MemoryKeyValue::removeAll() {
    check();
    values_.clear();
    co_return;
}
