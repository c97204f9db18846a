// What the sections of the panic settings screen share.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/base/json.h"

class QWidget;
class TextLabel;
class Session;

namespace panic_parts {

// A muted paragraph in the page's margins, keyed key.
TextLabel* paragraph(const QString& text, const QString& key);
// The widget with the page's side margins around it.
QWidget* padded(QWidget* widget);
// One call of the session's REST client whose answer is not needed; fails as offline once the session went.
QCoro::Task<void> send(QPointer<Session> session, QByteArray verb, QString path, std::optional<Json> body = std::nullopt);

}  // namespace panic_parts
