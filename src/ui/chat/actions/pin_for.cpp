/*
 * Offers the fixed pin lengths in a sheet of rows and gives back the chosen duration, or nothing
 * when no row was picked.
 */
#include "ui/chat/actions/pin_for.h"

#include "ui/chat/actions/action_rows.h"
#include "ui/kit/common.h"

const QList<std::pair<QString, std::chrono::seconds>>& pinLengths() {
    static const QList<std::pair<QString, std::chrono::seconds>> lengths = {
        {QStringLiteral("24 hours"), std::chrono::seconds(86'400)},
        {QStringLiteral("7 days"), std::chrono::seconds(604'800)},
        {QStringLiteral("30 days"), std::chrono::seconds(2'592'000)},
    };
    return lengths;
}

QCoro::Task<std::optional<std::chrono::seconds>> pinFor(QWidget* context) {
    RowBuilder rows = [](std::function<void(QVariant)> close) {
        QList<QWidget*> out{sheetTitle(QStringLiteral("Pin for…"))};
        for (const auto& [label, duration] : pinLengths()) {
            auto* row = new ActionRow(Icon::PushPin, label);
            // Names use whole hours: 86,400 / 3600 gives "pin-for-24", and the others end in 168
            // and 720. A length under an hour would end in 0.
            row->setObjectName(QStringLiteral("pin-for-") + QString::number(duration.count() / 3600));
            const qint64 seconds = duration.count();
            // The count goes through the QVariant as a 64-bit integer, which toLongLong below
            // reads back; both ends must stay in seconds.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, seconds] { close(QVariant(seconds)); });
            out << row;
        }
        return out;
    };
    const QVariant chosen = co_await showRowSheet(context, std::move(rows));
    // An invalid answer means that no length was chosen, which callers must keep apart from a
    // duration.
    if (!chosen.isValid()) co_return std::nullopt;
    co_return std::chrono::seconds(chosen.toLongLong());
}
