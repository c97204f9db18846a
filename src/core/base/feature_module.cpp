#include "core/base/feature_module.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <dlfcn.h>
#include <filesystem>

#include "core/base/console.h"

namespace {

std::mutex folderMutex;
QString testFolder;
// Bumped whenever the folders change: a module whose generation differs forgets what it loaded.
std::atomic<std::uint64_t> generation{1};

// The program's own folder, as QCoreApplication::applicationDirPath() gives it, but readable from any thread
// and before the application object exists.
QString programFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? QString() : QString::fromStdString(exe.parent_path().string());
}

QString fileIn(const QStringList& folders, const char* fileName) {
    for (const QString& folder : folders) {
        const QString path = QDir(folder).filePath(QString::fromLatin1(fileName));
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

}  // namespace

FeatureModule::FeatureModule(const char* fileName, const char* entry, std::uint32_t version)
    : m_file(fileName), m_entry(entry), m_version(version) {}

QStringList FeatureModule::folders() {
    {
        const std::lock_guard lock(folderMutex);
        if (!testFolder.isEmpty()) return {testFolder};
    }
    QStringList list;
    const QString own = programFolder();
    if (!own.isEmpty()) list << own;
#ifdef QUILVARET_MODULES_BUILD_DIR
    // Tests and tools run from the build tree, away from the program, use the modules built beside it.
    const QString built = QStringLiteral(QUILVARET_MODULES_BUILD_DIR);
    if (!list.contains(built)) list << built;
#endif
    return list;
}

void FeatureModule::setFolderForTests(const QString& folder) {
    {
        const std::lock_guard lock(folderMutex);
        testFolder = folder;
    }
    ++generation;
}

bool FeatureModule::present() const {
    return !fileIn(folders(), m_file).isEmpty();
}

const void* FeatureModule::load() {
    const std::lock_guard lock(m_mutex);
    const std::uint64_t now = generation.load();
    if (m_generation != now) {
        // A table from an earlier folder stays valid (its library is never closed), but is not used again.
        m_generation = now;
        m_table = nullptr;
        m_tried = false;
    }
    if (m_tried) return m_table;
    m_tried = true;

    const QStringList searched = folders();
    const QString path = fileIn(searched, m_file);
    QString failure;
    void* library = nullptr;
    if (path.isEmpty()) {
        failure = QStringLiteral("not found in ") + searched.join(QStringLiteral(", "));
    } else if (!(library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL))) {
        const char* error = dlerror();
        failure = error ? QString::fromLocal8Bit(error) : QStringLiteral("not a library");
    } else if (void* entry = dlsym(library, m_entry); !entry) {
        failure = QStringLiteral("it has no entry point ") + QString::fromLatin1(m_entry);
    } else {
        using Entry = const void* (*)();
        const void* table = reinterpret_cast<Entry>(entry)();
        const std::uint32_t version = table ? *static_cast<const std::uint32_t*>(table) : 0;
        if (!table) failure = QStringLiteral("it gave no table");
        else if (version != m_version)
            failure = QStringLiteral("it is version %1, this program reads version %2").arg(version).arg(m_version);
        else m_table = table;
    }
    if (!m_table) {
        if (library) dlclose(library);
        consoleLine("modules", QString::fromLatin1(m_file) + QStringLiteral(" could not be loaded: ") + failure);
    }
    return m_table;
}
