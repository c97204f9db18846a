// The bug report page: a note, an optional picture (first the screenshot it was opened with), and the
// send button; and the list of the user's earlier reports.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/app/bug_report.h"

class AppState;
class FilledButton;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class TextField;
class TextLabel;

class BugReportScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlowMs = 8'000;

    BugReportScreen(AppState& state, std::optional<QByteArray> screenshot, Json context, QWidget* parent = nullptr);

    // The file picker for pictures; gives the chosen path, or nothing. Replaceable for tests.
    static std::function<std::optional<QString>(QWidget*)> pickFile;

    QString note() const;
    const std::optional<QByteArray>& picture() const { return m_picture; }
    const QString& pictureName() const { return m_pictureName; }
    const QString& clientId() const { return m_clientId; }
    const Json& context() const { return m_context; }
    bool sending() const { return m_sending; }
    bool slow() const { return m_slow; }

    void setNote(const QString& text);
    void setPicture(std::optional<QByteArray> bytes, const QString& name);
    QCoro::Task<void> send();
    void paste();
    void pick();

private:
    void refresh();

    AppState& m_state;
    std::optional<QByteArray> m_screenshot;
    Json m_context;
    std::optional<QByteArray> m_picture;
    QString m_pictureName = QStringLiteral("screenshot.png");
    QString m_clientId;
    bool m_sending = false;
    bool m_slow = false;

    TextField* m_note;
    QWidget* m_noPicture;
    QWidget* m_withPicture;
    QLabel* m_thumb;
    TextLabel* m_pictureText;
    QPushButton* m_useScreenshot;
    FilledButton* m_send;
    TextLabel* m_slowText;
    QTimer* m_slowTimer;
};

class MyBugReportsScreen : public QWidget {
    Q_OBJECT
public:
    explicit MyBugReportsScreen(AppState& state, QWidget* parent = nullptr);

    // The list's content once the answer (or failure) is in; for tests.
    QWidget* body() const { return m_body; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> load();
    void showAnswer(const Json& answer);
    void showText(const QString& text);

    AppState& m_state;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    bool m_asked = false;
};
