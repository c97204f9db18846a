// The devserver's state in an SQLite file, so that a restart keeps accounts, devices, chats, channels and
// everything else people would miss. The state is written as rows of JSON text, one per user, device, chat,
// channel, queue and so on, plus one row per other member of DevState; each save writes in one transaction
// only the rows whose text changed. Uploaded files are kept whole in a table of their own, written once.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <set>
#include <string>

struct sqlite3;

namespace dev {

class DevState;

class StateStore {
public:
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Opens the file, making it (readable by its owner only) when it is missing. Null, with the reason in
    // error, when it cannot be opened or was written by a newer devserver.
    static std::unique_ptr<StateStore> open(const QString& path, QString& error);

    // Reads what the file holds into a state that has nothing yet. False, with the reason in error, when
    // the file holds something it cannot read; the state is then not to be used.
    bool load(DevState& state, QString& error);

    // Writes what changed since the last load or save, all or nothing. False, with the reason in error,
    // when the file could not be written; the next save tries again.
    bool save(const DevState& state, QString& error);

private:
    explicit StateStore(sqlite3* db) : m_db(db) {}

    sqlite3* m_db = nullptr;
    std::map<std::string, std::string> m_rows;  // the rows as the file holds them
    std::set<QString> m_media;                  // the ids of the files the file holds
};

}  // namespace dev
