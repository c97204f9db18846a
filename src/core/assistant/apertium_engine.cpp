/*
 * Runs the apertium program as a child process for translation and asks a separately loaded cld2
 * module which language a text is in. The constructor scans the modes folder once, and the
 * resulting pair list then decides availability, which directions translate and which packs count
 * as present. Callers speak the two-letter codes of Translation's table; valueOf turns them into
 * the three-letter values used in pair names, and identify brings cld2's codes back through
 * Translation::normalise. Failures of a translation surface as exceptions to whoever awaits it,
 * while an undecided identification is an empty optional.
 */
#include "core/assistant/apertium_engine.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <stdexcept>

#include "core/base/console.h"
#include "core/base/feature_module.h"
#include "modules/langid_module.h"

namespace {

constexpr int kTranslateTimeoutMs = 60'000;
constexpr int kConfidencePercent = 50;
const char* const kModesFolder = "/usr/share/apertium/modes";

// Keys are the codes of Translation::languages. A language added there but not here yields an
// empty value, which translates, hasPack and translate treat as unknown.
const QHash<QString, QString>& values() {
    static const QHash<QString, QString> table = {
        {"af", "afr"}, {"sq", "sqi"}, {"ar", "ara"}, {"be", "bel"}, {"bn", "ben"}, {"bg", "bul"},
        {"ca", "cat"}, {"zh", "zho"}, {"hr", "hrv"}, {"cs", "ces"}, {"da", "dan"}, {"nl", "nld"},
        {"en", "eng"}, {"eo", "epo"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"}, {"gl", "glg"},
        {"ka", "kat"}, {"de", "deu"}, {"el", "ell"}, {"gu", "guj"}, {"ht", "hat"}, {"he", "heb"},
        {"hi", "hin"}, {"hu", "hun"}, {"is", "isl"}, {"id", "ind"}, {"ga", "gle"}, {"it", "ita"},
        {"ja", "jpn"}, {"kn", "kan"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"},
        {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"no", "nob"}, {"fa", "fas"}, {"pl", "pol"},
        {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"es", "spa"},
        {"sv", "swe"}, {"sw", "swa"}, {"tl", "tgl"}, {"ta", "tam"}, {"te", "tel"}, {"th", "tha"},
        {"tr", "tur"}, {"uk", "ukr"}, {"ur", "urd"}, {"vi", "vie"}, {"cy", "cym"},
    };
    return table;
}

// cld2 is loaded with the first text whose language is asked.
FeatureModule& langidModule() {
    static FeatureModule module(QUILVARET_LANGID_MODULE_FILE, QUILVARET_LANGID_MODULE_ENTRY,
                                QUILVARET_LANGID_MODULE_VERSION);
    return module;
}

// Plain pairs of two languages of the table; variants ("spa-eng_US") and other modes are left out.
QStringList installedPairs(const QString& folder) {
    static const QRegularExpression plain(QStringLiteral("^([a-z]{3})-([a-z]{3})\\.mode$"));
    QStringList pairs;
    const QList<QString> known = values().values();
    // A folder that doesn't exist lists no files, which leaves the engine without pairs and so
    // unavailable.
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.mode")}, QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch match = plain.match(name);
        if (!match.hasMatch()) continue;
        // Both sides must be known, since a pair with one foreign side could never be asked for by
        // code.
        if (known.contains(match.captured(1)) && known.contains(match.captured(2)))
            pairs << match.captured(1) + u'-' + match.captured(2);
    }
    return pairs;
}

}  // namespace

// Members initialise in the order the header declares them, so m_modes is already filled when
// installedPairs reads it; the modesFolder parameter has been moved from by then. Pairs installed
// later show up only in a newly built engine.
ApertiumEngine::ApertiumEngine(QString program, QString modesFolder)
    : m_program(std::move(program)), m_modes(std::move(modesFolder)), m_pairs(installedPairs(m_modes)) {}

QString ApertiumEngine::valueOf(const QString& code) {
    return values().value(code);
}

bool ApertiumEngine::available() const {
    return !m_program.isEmpty() && !m_pairs.isEmpty();
}

// Direction counts: with just "spa-eng" installed, "es" to "en" is true and "en" to "es" is false.
bool ApertiumEngine::translates(const QString& from, const QString& to) const {
    const QString a = valueOf(from);
    const QString b = valueOf(to);
    return !a.isEmpty() && !b.isEmpty() && m_pairs.contains(a + u'-' + b);
}

// Feeds the text to one apertium process and collects its output. The strings are taken by value
// because the coroutine suspends while the process runs, and references to a caller's strings
// could dangle by then.
QCoro::Task<QString> ApertiumEngine::translate(QString text, QString from, QString to) {
    const QString a = valueOf(from);
    const QString b = valueOf(to);
    if (a.isEmpty() || b.isEmpty()) throw std::runtime_error("that language isn't one the translator knows");
    if (!translates(from, to)) throw std::runtime_error("no translator for these languages on this device");
    // The text goes in on standard input; the arguments are fixed values of our own.
    QProcess process;
    process.setProgram(m_program);
    // The -d option wants the folder that holds "modes", so "/usr/share/apertium/modes" is passed
    // as "/usr/share/apertium". A trailing slash on m_modes would defeat this, as absolutePath
    // would then return the modes folder itself. The -u option stops apertium from marking unknown
    // words with an asterisk.
    process.setArguments({QStringLiteral("-d"), QFileInfo(m_modes).absolutePath(), QStringLiteral("-u"),
                          a + u'-' + b});
    // Warnings on standard error must stay out of the translation; they are read separately for
    // the console.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // The translator's tools stop short, answering nothing, under a locale the system lacks: they run in
    // the UTF-8 locale every system has.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("LANGUAGE"));
    process.setProcessEnvironment(environment);
    process.start(QIODevice::ReadWrite);
    QCoro::Task<bool> starting = qCoro(process).waitForStarted(10'000);
    if (!co_await std::move(starting)) throw std::runtime_error("the translator didn't start");
    process.write(text.toUtf8());
    // End of input tells the translator that the text is complete. Without it the process would
    // keep waiting for more and run into the timeout.
    process.closeWriteChannel();
    QCoro::Task<bool> finishing = qCoro(process).waitForFinished(kTranslateTimeoutMs);
    const bool finished = co_await std::move(finishing);
    if (!finished) {
        process.kill();
        // kill doesn't wait for the process to end, so this gives it up to two seconds to go
        // before the QProcess is destroyed on the throw below.
        process.waitForFinished(2000);
        throw std::runtime_error("the translator took too long");
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        consoleLine("translation", QString::fromUtf8(process.readAllStandardError()).trimmed().left(200));
        throw std::runtime_error("the translator failed");
    }
    // The translator leaves a double space where it drops a word.
    static const QRegularExpression spaces(QStringLiteral("[ \\t]{2,}"));
    // Line breaks aren't in the pattern, so the text's inner lines survive while "a", two spaces,
    // "b" becomes "a b".
    const QString result = QString::fromUtf8(process.readAllStandardOutput()).trimmed().replace(spaces, QStringLiteral(" "));
    // A blank input may rightly give a blank result; an empty answer to real text is an error even
    // though the exit code was 0.
    if (result.isEmpty() && !text.trimmed().isEmpty()) {
        const QString why = QString::fromUtf8(process.readAllStandardError()).trimmed().left(200);
        if (!why.isEmpty()) consoleLine("translation", why);
        throw std::runtime_error("the translator gave nothing back");
    }
    co_return result;
}

QCoro::Task<bool> ApertiumEngine::hasPack(QString code) {
    const QString value = valueOf(code);
    if (value.isEmpty()) co_return false;
    // The hyphen ties the value to a whole side of the pair: "spa" is found in "spa-cat" and in
    // "cat-spa". A true answer doesn't say which partner or direction is installed.
    for (const QString& pair : m_pairs)
        if (pair.startsWith(value + u'-') || pair.endsWith(u'-' + value)) co_return true;
    co_return false;
}

std::optional<QString> ApertiumEngine::identify(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty()) return std::nullopt;
    // Without a module table the language simply counts as not told, so callers see the same
    // result as for an uncertain text.
    const QuilvaretLangidModule* module = langidModule().table<QuilvaretLangidModule>();
    if (!module) return std::nullopt;
    QuilvaretLangidResult result{};
    if (!module->identify(utf8.constData(), size_t(utf8.size()), &result)) return std::nullopt;
    // Both tests must pass: a reliable result at 50 percent is accepted, one at 49 is not.
    if (!result.reliable || result.percent < kConfidencePercent) return std::nullopt;
    // The code is NUL-terminated within its field.
    result.code[sizeof result.code - 1] = '\0';
    // cld2 can name languages or variants that the table lacks: "zh-Hant" becomes "zh", "iw"
    // becomes "he", and a code outside the table becomes none.
    return Translation::normalise(QString::fromLatin1(result.code));
}

QCoro::Task<std::optional<QString>> ApertiumEngine::detect(QString text) {
    co_return identify(text);
}

QCoro::Task<bool> ApertiumEngine::downloadPack(QString code, bool) {
    // Pairs are installed with the system's packages: a pack is there or it is not.
    QCoro::Task<bool> present = hasPack(code);
    co_return co_await std::move(present);
}

std::optional<QString> ApertiumEngine::packageFor(const QString& from, const QString& to) const {
    // Debian 12's packages of language pairs between two languages of the table, by the codes of the
    // table; each translates at least one way.
    struct Package {
        const char* a;
        const char* b;
        const char* name;
    };
    static const Package packages[] = {
        {"af", "nl", "apertium-afr-nld"}, {"be", "ru", "apertium-bel-rus"}, {"ca", "it", "apertium-cat-ita"},
        {"da", "no", "apertium-dan-nor"}, {"en", "ca", "apertium-eng-cat"}, {"en", "es", "apertium-eng-spa"},
        {"en", "gl", "apertium-en-gl"},   {"eo", "ca", "apertium-eo-ca"},   {"eo", "en", "apertium-eo-en"},
        {"eo", "es", "apertium-eo-es"},   {"eo", "fr", "apertium-eo-fr"},   {"es", "gl", "apertium-es-gl"},
        {"es", "pt", "apertium-es-pt"},   {"es", "ro", "apertium-es-ro"},   {"fr", "ca", "apertium-fra-cat"},
        {"fr", "es", "apertium-fr-es"},   {"is", "en", "apertium-isl-eng"}, {"is", "sv", "apertium-isl-swe"},
        {"mk", "bg", "apertium-mkd-bul"}, {"mk", "en", "apertium-mkd-eng"}, {"pt", "ca", "apertium-por-cat"},
        {"pt", "gl", "apertium-pt-gl"},   {"ru", "uk", "apertium-rus-ukr"}, {"es", "ca", "apertium-spa-cat"},
        {"es", "it", "apertium-spa-ita"}, {"sv", "da", "apertium-swe-dan"}, {"sv", "no", "apertium-swe-nor"},
        {"ur", "hi", "apertium-urd-hin"},
    };
    for (const Package& package : packages) {
        const QString a = QString::fromLatin1(package.a);
        const QString b = QString::fromLatin1(package.b);
        // Rows are matched either way round, so "gl" to "en" finds the row written as "en", "gl".
        // The package found may therefore still lack the direction that was asked for.
        if ((from == a && to == b) || (from == b && to == a)) return QString::fromLatin1(package.name);
    }
    return std::nullopt;
}

// findExecutable returns an empty string when the program isn't on the PATH, and available turns
// that into false. The caller gets an engine object in either case, so Translation::engine can
// dereference it without a null check.
std::unique_ptr<TranslateEngine> platformTranslateEngine() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("apertium"));
    auto engine = std::make_unique<ApertiumEngine>(program, QString::fromLatin1(kModesFolder));
    if (!engine->available()) return std::make_unique<UnavailableEngine>();
    return engine;
}
