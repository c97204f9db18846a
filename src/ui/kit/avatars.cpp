/*
 * Draws avatars as initials on a coloured shape until a picture arrives. PersonAvatar and
 * GroupAvatar ask the session for the picture when id and version are known, and a detached
 * coroutine hands the bytes to setPicture(), which decodes, scales and crops them once.
 * paintEvent() then draws the stored image through paintShape(), which other elements can call
 * without a widget.
 */
#include "ui/kit/avatars.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "core/base/shared_result.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/media/photo_tools.h"
#include "core/session/session.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// For example, a size of 50 gives a radius of 15.
constexpr qreal kCornerShare = 0.3;  // the rounded square's corner radius, of the size

// Shows the picture once the download has ended; pictures already fetched show at once.
QCoro::Task<void> showWhenFetched(QPointer<Avatar> avatar, SharedResult<QByteArray> picture) {
    const QByteArray bytes = co_await picture;
    // The avatar may have been deleted while the download ran; the QPointer is null then.
    if (avatar) avatar->setPicture(bytes);
}

}  // namespace

Avatar::Avatar(const QString& name, int size, bool roundedSquare, QWidget* parent)
    : QWidget(parent),
      m_initials(initialsOf(name)),
      m_colour(QColor::fromRgba(colourFor(name))),
      m_size(size),
      m_roundedSquare(roundedSquare) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Avatar::setPicture(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    // The side in device pixels: size 50 at a ratio of 1.5 gives 75. It is at least 1, so the
    // scaling below never gets an empty target.
    const int side = qMax(1, qRound(m_size * ratio));
    // Read at most at twice the size it covers, whatever size the picture claims.
    QImage image = photo_tools::decodeCapped(bytes, 2 * side, photo_tools::kOutsideBytes, photo_tools::kSmallWholePixels);
    if (image.isNull()) return;
    // Scaled until the shorter side fits, then cut from the middle: with side 75, an image of 60
    // by 120 becomes 75 by 150 and is copied from y = 37, half the 75 surplus rows rounded down.
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    m_picture = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    m_picture.setDevicePixelRatio(ratio);
    update();
}

// A picture already set still covers the new letters and colour.
void Avatar::setLook(const QString& initials, QColor colour) {
    m_initials = initials;
    m_colour = colour;
    update();
}

void Avatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintShape(painter, QRectF(0, 0, m_size, m_size), m_initials, m_colour, m_roundedSquare, m_picture);
}

void Avatar::paintShape(QPainter& painter, const QRectF& box, const QString& initials, QColor colour,
                        bool roundedSquare, const QImage& picture) {
    // The painter may be the caller's, so the clip, pen, font and hints set here are undone at the
    // end.
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const qreal size = box.width();
    QPainterPath shape;
    if (roundedSquare)
        shape.addRoundedRect(box, size * kCornerShare, size * kCornerShare);
    else
        shape.addEllipse(box);
    if (!picture.isNull()) {
        painter.setClipPath(shape);
        painter.drawImage(box, picture);
    } else {
        painter.fillPath(shape, colour);
        painter.setPen(AppColors::onAvatar());
        painter.setFont(AppFonts::avatarInitials(qRound(size)));
        painter.drawText(box, Qt::AlignCenter, initials);
    }
    painter.restore();
}

PersonAvatar::PersonAvatar(Session& session, const QString& name, std::optional<qint64> userId,
                           std::optional<qint64> version, int size, QWidget* parent)
    : Avatar(name, size, false, parent) {
    if (userId && version) showWhenFetched(QPointer<Avatar>(this), session.avatar(*userId, *version));
}

PersonAvatar* PersonAvatar::of(Session& session, const QString& name, const std::optional<Json>& user,
                               int size, QWidget* parent) {
    // Without a user, or with no id or version in it, the avatar asks for no picture and keeps its
    // letters.
    std::optional<qint64> userId;
    std::optional<qint64> version;
    if (user) {
        userId = json::optInt(*user, "user_id");
        if (!userId) userId = json::optInt(*user, "id");
        version = json::optInt(*user, "avatar");
    }
    return new PersonAvatar(session, name, userId, version, size, parent);
}

GroupAvatar::GroupAvatar(Session& session, const ChatInfo& chat, int size, QWidget* parent)
    : Avatar(chat.name(), size, true, parent) {
    const std::optional<qint64> chatId = chat.id();
    if (const std::optional<qint64> version = chat.avatarVersion(); chatId && version)
        showWhenFetched(QPointer<Avatar>(this), session.chatAvatar(*chatId, *version));
}
