// Libraries that only rarely used features need stay out of the program's start: each sits in a module file
// beside the program, with one C entry point that returns a table of functions, and is loaded the first time
// its feature is used, then kept for the life of the process.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <mutex>

class FeatureModule {
public:
    // The module's file name ("libquilvaret_qr.so"), its entry point and the version of the table this
    // program reads (the table's first field).
    FeatureModule(const char* fileName, const char* entry, std::uint32_t version);
    FeatureModule(const FeatureModule&) = delete;
    FeatureModule& operator=(const FeatureModule&) = delete;

    // The module's table, loaded on the first call; null when it cannot be loaded (no file, not a library, no
    // entry point, another version), which is written to stderr the first time. Safe from any thread.
    template <class Table>
    const Table* table() {
        return static_cast<const Table*>(load());
    }
    // Whether the module's file is in one of the folders, without loading it.
    bool present() const;

    // The folders searched, in order: the program's own folder, then the folder this build puts the modules in.
    static QStringList folders();
    // Tests: search only this folder (empty: the usual ones again). Tables loaded before are forgotten, so
    // each module looks again on its next use.
    static void setFolderForTests(const QString& folder);

private:
    const void* load();

    const char* m_file;
    const char* m_entry;
    std::uint32_t m_version;
    std::mutex m_mutex;
    const void* m_table = nullptr;
    bool m_tried = false;
    std::uint64_t m_generation = 0;
};
