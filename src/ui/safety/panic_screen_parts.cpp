/*
 * Builds the margin and text widgets that the panic settings sections share and sends their
 * changes to the server; send() drops the answer, so a caller learns of trouble by exception
 * alone.
 */
#include "ui/safety/panic_screen_parts.h"

#include <QVBoxLayout>
#include <QWidget>

#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace panic_parts {

TextLabel* paragraph(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::font(13), &AppColors::muted);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(16, 6, 16, 8);
    return label;
}

QWidget* padded(QWidget* widget) {
    auto* holder = new QWidget;
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(0, 8, 0, 8);
    box->addWidget(widget);
    return holder;
}

QCoro::Task<void> send(QPointer<Session> session, QByteArray verb, QString path, std::optional<Json> body) {
    if (!session) throw ApiException::offline();
    Api& api = session->api();
    // A POST, PUT or PATCH without a body goes out with an empty JSON object, while a delete keeps
    // the body absent. Any verb not named here is sent as a delete.
    QCoro::Task<Json> call = verb == "POST"    ? api.post(path, body ? body : std::optional<Json>(Json::object()))
                             : verb == "PUT"   ? api.put(path, body.value_or(Json::object()))
                             : verb == "PATCH" ? api.patch(path, body.value_or(Json::object()))
                                               : api.del(path, body);
    co_await std::move(call);
}

}  // namespace panic_parts
