// The questions asked, one at a time, before a new chat starts with its own privacy: each answer is a
// piece of the chat's privacy settings, and together they override the user's usual preset.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/base/json.h"

class LinearProgress;
class QVBoxLayout;
class TextLabel;
class TopBar;

struct CustomiseAnswer {
    Json settings = Json::object();  // never holds "__locked"
    bool locked = false;             // only the owner may change the settings later
};

class CustomiseFlow : public QWidget {
    Q_OBJECT
public:
    struct Option {
        QString label;
        QString subtitle;  // empty for none
        Json fragment;
    };
    struct Question {
        QString title;
        QString note;  // empty for none
        QList<Option> options;
    };

    // The questions for a group (family groups too) or for a one-to-one chat.
    static QList<Question> questionsFor(bool group);

    explicit CustomiseFlow(bool group, QWidget* parent = nullptr);

    // Pushes the flow on the context's page stack; the answer, or none when the user backed out.
    static QCoro::Task<std::optional<CustomiseAnswer>> ask(QWidget* context, bool group);

    int index() const { return m_index; }
    int count() const { return static_cast<int>(m_questions.size()); }
    const CustomiseAnswer& answer() const { return m_answer; }
    // Picks the option of the current question; the last pick closes the flow with the answer.
    void pick(int option);
    // One question back; on the first the flow closes with nothing.
    void back();

signals:
    // The flow is over: with the answer, or with none when the user backed out.
    void finished(std::optional<CustomiseAnswer> answer);

private:
    void show(int index);
    void close(std::optional<CustomiseAnswer> answer);

    QList<Question> m_questions;
    int m_index = 0;
    CustomiseAnswer m_answer;
    bool m_done = false;
    TopBar* m_bar;
    LinearProgress* m_progress;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column;
};
