// Asking for the username of a new trusted contact: a one-line question that also offers the people of
// the address book who have an account, as the contact matching found them.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class QWidget;
class Session;

// The username as typed or as picked, or none when cancelled or when the asking page went meanwhile.
QCoro::Task<std::optional<QString>> pickTrustedContact(QWidget* context, Session& session);

// The bare username of an answer: trimmed and without any "@"; none when nothing is left.
std::optional<QString> trustedUsername(const std::optional<QString>& answer);
