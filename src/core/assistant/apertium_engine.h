// The device's translator: the apertium program with the language pairs the system has installed, and the
// cld2 language identifier. A language's "pack" is there when some installed pair has it on either side;
// pairs come with the system's packages, so the program downloads none.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "core/assistant/translation.h"

class ApertiumEngine final : public TranslateEngine {
public:
    // The program and the folder of its pair descriptions ("<from>-<to>.mode" files).
    ApertiumEngine(QString program, QString modesFolder);

    bool available() const override;
    bool translates(const QString& from, const QString& to) const override;
    QCoro::Task<QString> translate(QString text, QString from, QString to) override;
    QCoro::Task<bool> hasPack(QString code) override;
    QCoro::Task<std::optional<QString>> detect(QString text) override;
    QCoro::Task<bool> downloadPack(QString code, bool wifiOnly) override;
    // The Debian package with the pair of the two languages (either way round), when Debian has one.
    std::optional<QString> packageFor(const QString& from, const QString& to) const override;

    // The installed pairs as "<from>-<to>" of apertium's own language values.
    QStringList pairs() const { return m_pairs; }
    // Apertium's value for a code of the table ("en" gives "eng"), empty outside the table.
    static QString valueOf(const QString& code);
    // The language of a text by cld2 with a confidence of at least one half, normalised; none otherwise.
    static std::optional<QString> identify(const QString& text);

private:
    QString m_program;
    QString m_modes;
    QStringList m_pairs;
};

// The engine of this device: apertium where the program and a pair are installed, else none.
std::unique_ptr<TranslateEngine> platformTranslateEngine();
