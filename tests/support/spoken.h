// Sentences spoken by flite (its "slt" voice) for the tests of the speech recogniser, how many of a
// sentence's words a transcript holds, and an engine that needs a model file from a test server.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QFile>

#include "core/media/transcripts_engine.h"

namespace test {

// Writes the sentence spoken at 16 kHz to the WAV file; false without flite or when it fails.
inline bool fliteSays(const QString& sentence, const QString& wavPath) {
    const QString flite = QStandardPaths::findExecutable(QStringLiteral("flite"));
    if (flite.isEmpty()) return false;
    return QProcess::execute(flite, {QStringLiteral("-voice"), QStringLiteral("slt"), QStringLiteral("-t"), sentence,
                                     QStringLiteral("-o"), wavPath}) == 0;
}

inline bool hasFlite() {
    return !QStandardPaths::findExecutable(QStringLiteral("flite")).isEmpty();
}

// The words of a text in lower case, without punctuation.
inline QStringList wordsOf(const QString& text) {
    QString plain;
    for (const QChar c : text.toLower()) plain += c.isLetterOrNumber() || c == u'\'' ? c : u' ';
    return plain.split(u' ', Qt::SkipEmptyParts);
}

// Whether the transcript holds at least half of the sentence's words.
inline bool holdsHalfTheWords(const QString& sentence, const QString& transcript) {
    const QStringList heard = wordsOf(transcript);
    const QStringList said = wordsOf(sentence);
    qsizetype found = 0;
    for (const QString& word : said) found += heard.contains(word) ? 1 : 0;
    return found * 2 >= said.size();
}

// An engine that needs a small model file ("lmgg" first) from the test's address, pinned by the digest the
// test gives; it hears `heard` in any file that exists.
class ModelEngine final : public SpeechEngine {
public:
    QString path;
    QUrl uri;
    QByteArray digest;
    qint64 least = 1024;
    std::optional<QString> heard;
    std::optional<QString> run(const QString& wav) const override { return QFile::exists(wav) ? heard : std::nullopt; }
    QStringList languages() const override { return {QStringLiteral("English")}; }
    QString modelPath() const override { return path; }
    QUrl modelUri() const override { return uri; }
    QByteArray modelSha256() const override { return digest; }
    QByteArray modelMagic() const override { return QByteArrayLiteral("lmgg"); }
    qint64 modelMinBytes() const override { return least; }
};

}  // namespace test
