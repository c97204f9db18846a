// The sheet that translates one message on this computer: it tells the message's language (or asks for it),
// says which system package would add a missing pair of languages, translates and shows the result with a
// copy button.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <optional>

class QScrollArea;
class QVBoxLayout;
class Session;
class TextLabel;

class TranslateSheet : public QWidget {
    Q_OBJECT
public:
    TranslateSheet(Session* session, QString text, QWidget* parent = nullptr);

    // "looking", "which", "same", "missing", "done" or "failed".
    QString phase() const { return m_phase; }
    std::optional<QString> source() const { return m_source; }
    QString target() const { return m_target; }
    std::optional<QString> translated() const { return m_translated; }
    TextLabel* heading() const { return m_heading; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // Starts telling the language, once the sheet is shown.
    void start();
    // The texts of the phases that say something.
    static QString sameText(const QString& target);
    static QString missingText(const QString& source, const QString& target);
    // The line under it: the package that adds the pair, or that none does.
    static QString packageText(const QString& source, const QString& target, const std::optional<QString>& package);
    static QString failedText();

signals:
    void phaseChanged(const QString& phase);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> begin();
    QCoro::Task<void> go();
    QCoro::Task<void> translate();
    void setPhase(const QString& phase);
    void choose(const QString& code);
    void rebuild();
    void refit();

    QPointer<Session> m_session;
    QString m_text;
    QString m_phase = QStringLiteral("looking");
    std::optional<QString> m_source;
    QString m_target = QStringLiteral("en");
    std::optional<QString> m_translated;
    bool m_started = false;

    TextLabel* m_heading;
    QVBoxLayout* m_bodyColumn;
    QWidget* m_body = nullptr;
};

// Opens the translate sheet for the text over the context's window and waits until it closes.
QCoro::Task<void> showTranslation(QWidget* context, Session* session, QString text);
