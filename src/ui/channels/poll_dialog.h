// The dialog in which the owner or an admin writes a channel poll: the question, two option fields to
// start with (up to twelve, added one at a time, never taken away) and whether several answers are
// allowed. It makes no request: the channel screen posts what it gives.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

// What the poll dialog gives: the question, the options and whether several answers are allowed.
struct PollDraft {
    QString question;
    QStringList options;
    bool multi = false;
    bool operator==(const PollDraft&) const = default;
};

namespace poll_dialog {

inline constexpr int kMaxOptions = 12;
inline constexpr int kQuestionMax = 300;
inline constexpr int kOptionMax = 100;

// The poll as the fields stand: the question trimmed and the options trimmed in field order, empty ones
// left out; none without a question or with fewer than two options.
std::optional<PollDraft> result(const QString& question, const QStringList& options, bool multi);

// Shows "New poll" over the context's window; the poll when "Post poll" took it, none when cancelled.
QCoro::Task<std::optional<PollDraft>> ask(QWidget* context);

}  // namespace poll_dialog
