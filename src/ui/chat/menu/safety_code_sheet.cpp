/*
 * Shows the sheet on which people compare a chat's code. verifyChat reads the device keys and
 * their owners while `busy` runs, then sheet() builds all the widgets from that one snapshot, and
 * showMenuSheet presents them. The code box and the device tiles come from the same key map, so
 * they describe the same set of devices. Screen and session are held through QPointer, since
 * either can be destroyed during a wait, and both are checked again before use.
 */
#include "ui/chat/menu/safety_code_sheet.h"

#include <QHash>
#include <QPainter>
#include <QVBoxLayout>
#include <functional>
#include <stdexcept>

#include "core/crypto/safety_code.h"
#include "core/mls/mls.h"
#include "core/session/chat_options.h"
#include "core/session/session.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Used for the box's height and for its painting, which have to agree on the number of rows.
constexpr int kPerRow = 4;

// Gives 0 when the chat's row yields no id.
qint64 idOf(const ChatInfo& chat) {
    return json::optInt(chat.row(), "id").value_or(0);
}

// The code's groups in centred rows, painted as one element so a screen reader reads it at once.
class CodeBox : public QWidget {
public:
    // The body works on m_groups, because the parameter has been moved from. The font is set
    // before the height is worked out, since rowHeight() measures it.
    CodeBox(QStringList groups, QWidget* parent) : QWidget(parent), m_groups(std::move(groups)) {
        setObjectName(QStringLiteral("security-code"));
        setAccessibleName(safetyReading(m_groups));
        m_font = AppFonts::monospace(22);
        m_font.setBold(true);
        // Rounds up, so a partly filled last row counts: 12 groups give 15 / 4 = 3 rows, 13 give
        // 16 / 4 = 4, and none give 0.
        const int rows = int((m_groups.size() + kPerRow - 1) / kPerRow);
        // The 36 is 18 above and 18 below the rows; paintEvent starts its first row at the same
        // 18.
        setMinimumHeight(rows * rowHeight() + 36);
        // Colours are looked up at each paint, so a repaint is enough to pick up new ones.
        Theme::follow(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::dark() ? QColor(0xFF2E2A5C) : QColor(0xFFE4E1F7));
        painter.drawRoundedRect(QRectF(rect()), 14, 14);
        painter.setFont(m_font);
        painter.setPen(AppColors::ink());
        const QFontMetrics metrics(m_font);
        const int gap = metrics.horizontalAdvance(QStringLiteral("  "));
        // Each row is measured and centred by itself, so a short last row sits in the middle. A
        // row of 4 groups has 3 gaps; one of a single group has none.
        for (qsizetype start = 0, row = 0; start < m_groups.size(); start += kPerRow, ++row) {
            const QStringList line = m_groups.mid(start, kPerRow);
            int width = 0;
            for (const QString& group : line) width += metrics.horizontalAdvance(group);
            width += gap * int(line.size() - 1);
            int x = (this->width() - width) / 2;
            const int y = 18 + int(row) * rowHeight();
            for (const QString& group : line) {
                painter.drawText(QRect(x, y, metrics.horizontalAdvance(group), rowHeight()), Qt::AlignCenter, group);
                x += metrics.horizontalAdvance(group) + gap;
            }
        }
    }

private:
    int rowHeight() const { return QFontMetrics(m_font).height() + 6; }
    QStringList m_groups;
    QFont m_font;
};

// The keys the chat is encrypted to, and who owns each device.
struct Devices {
    // A QMap runs in ascending key order, so the device tiles are listed by device id.
    QMap<qint64, QString> keys;
    QHash<qint64, qint64> owners;
};

// Both parameters are taken by value, so the coroutine keeps its own copies across the two waits,
// which run one after the other.
QCoro::Task<Devices> devicesOf(QPointer<Session> session, qint64 chatId) {
    Devices devices;
    devices.keys = co_await chat_options::safetyKeys(session, chatId);
    devices.owners = co_await chat_options::deviceOwners(session, chatId);
    co_return devices;
}

// A device with no known owner is passed on as nullopt, so its tile is still shown, with whatever
// name memberName gives for that.
QString ownerName(const ChatInfo& chat, const QHash<qint64, qint64>& owners, qint64 deviceId) {
    const auto owner = owners.constFind(deviceId);
    return chat.memberName(owner != owners.constEnd() ? std::optional<qint64>(*owner) : std::nullopt);
}

// The page is made without a parent and handed on by the caller; the widgets inside belong to it.
// The references are read only while building, and nothing built here keeps them.
QWidget* sheet(Session& session, const ChatInfo& chat, const Devices& devices) {
    const QMap<qint64, QString>& keys = devices.keys;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("security-sheet"));
    page->setProperty("sheetMaxWidth", 520);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 22, 0, 16);
    column->setSpacing(12);
    // The column has no side margins, so the tiles reach the edges and each text gets its 24
    // pixels here.
    auto pad = [](QWidget* widget) {
        widget->setContentsMargins(24, 0, 24, 0);
        return widget;
    };
    column->addWidget(pad(new TextLabel(QStringLiteral("Security code"), AppFonts::font(22, QFont::Black), &AppColors::ink, page)));
    const QString compare =
        chat.type() == u"direct"
            ? QStringLiteral("Compare this code with ") + chat.name() +
                  QStringLiteral(", in person or on a call. If it is the same on both screens, nobody can read your messages in between.")
            : QStringLiteral("Compare this code with the others, in person or on a call. If it is the same on every screen, "
                             "nobody can read your messages in between.");
    auto* explain = new TextLabel(compare, AppFonts::body(), &AppColors::ink, page);
    explain->setWordWrap(true);
    column->addWidget(pad(explain));
    // CodeBox paints over its whole rect() and ignores contents margins, so its side space comes
    // from a wrapper.
    auto* boxRow = new QWidget(page);
    auto* boxLayout = new QVBoxLayout(boxRow);
    boxLayout->setContentsMargins(24, 0, 24, 0);
    boxLayout->addWidget(new CodeBox(safetyGroups(keys), boxRow));
    column->addWidget(boxRow);
    // An MLS epoch for this chat is what decides which of the two texts is shown.
    const bool mls = session.mls().epochOf(idOf(chat)).has_value();
    auto* kind = new TextLabel(mls ? QStringLiteral("Encryption: MLS (Messaging Layer Security), with forward secrecy.")
                                   : QStringLiteral("Encryption: sealed for each device. It moves to MLS when every device in the chat can."),
                               AppFonts::font(14, QFont::DemiBold), &AppColors::ink, page);
    kind->setObjectName(QStringLiteral("encryption-kind"));
    kind->setWordWrap(true);
    column->addWidget(pad(kind));
    const qsizetype count = keys.size();
    auto* countLine = new TextLabel(QStringLiteral("It changes when someone adds or removes a device. ") + QString::number(count) +
                                        (count == 1 ? QStringLiteral(" device") : QStringLiteral(" devices")) +
                                        QStringLiteral(" in this chat:"),
                                    AppFonts::small(), &AppColors::muted, page);
    countLine->setObjectName(QStringLiteral("device-count"));
    countLine->setWordWrap(true);
    column->addWidget(pad(countLine));
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        auto* tile = new Tile(Icon::Key, ownerName(chat, devices.owners, it.key()), deviceFingerprint(it.value()), page);
        tile->setObjectName(QStringLiteral("device-") + QString::number(it.key()));
        // The line is found by its object name; if there is none, the tile stays as it was built.
        if (auto* line = tile->findChild<TextLabel*>(QStringLiteral("tile-line"))) {
            line->setFont(AppFonts::monospace(12.5));
        }
        column->addWidget(tile);
    }
    column->addStretch(1);
    return page;
}

}  // namespace

QString deviceFingerprint(const QString& identityKey) {
    QString digits;
    // Stops at 40 digits or at the end of the key. "aB" has units 97 and 66, so its digits are
    // "76".
    for (qsizetype i = 0; i < identityKey.size() && digits.size() < 40; ++i)
        digits.append(QChar(u'0' + identityKey.at(i).unicode() % 10));
    QStringList groups;
    // The last group may be short: 12 digits give groups of 5, 5 and 2.
    for (qsizetype i = 0; i < digits.size(); i += 5) groups << digits.mid(i, 5);
    return groups.join(u' ');
}

QStringList safetyGroups(const QMap<qint64, QString>& keys) {
    // Skipping empty parts makes an empty code an empty list, not a list with one empty group.
    return safetyCode(keys).split(u' ', Qt::SkipEmptyParts);
}

QString safetyReading(const QStringList& groups) {
    return QStringLiteral("Security code: ") + groups.join(QStringLiteral(", "));
}

QCoro::Task<void> verifyChat(QPointer<ChatScreen> screen, ChatInfo chat) {
    if (!screen) co_return;
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const qint64 chatId = idOf(chat);
    // The lambda captures copies, and devicesOf copies them again into its own frame, so the task
    // does not depend on the lambda staying alive.
    std::function<QCoro::Task<Devices>()> action = [session, chatId] { return devicesOf(session, chatId); };
    const std::optional<Devices> devices = co_await busy<Devices>(screen, std::move(action));
    // The wait may have outlasted the screen or the session, or the user may have left the screen;
    // then no sheet opens. No wait comes between this check and the use of *session.
    if (!devices || !screen || screen->isHidden() || !session) co_return;
    QWidget* content = sheet(*session, chat, *devices);
    co_await showMenuSheet(screen, content, QStringLiteral("security-code-sheet"), 520);
}
