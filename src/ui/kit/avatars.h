// Avatars: a person or a chat as a coloured shape with their initials, replaced by their picture once it
// has been downloaded. The colour and the letters come from the name, so a name looks the same everywhere.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/base/json.h"

class ChatInfo;
class QPainter;
class QRectF;
class Session;

// The letter avatar: a square of the given size, round or with rounded corners (0.3 of the size), filled
// with the name's colour and showing its initials, or showing a picture that covers the whole shape.
class Avatar : public QWidget {
    Q_OBJECT
public:
    Avatar(const QString& name, int size, bool roundedSquare, QWidget* parent = nullptr);

    // Shows the picture in place of the letters; bytes that are empty or no picture leave the letters.
    void setPicture(const QByteArray& bytes);
    // Letters and a colour of the caller's in place of those worked out from the name.
    void setLook(const QString& initials, QColor colour);
    bool showsPicture() const { return !m_picture.isNull(); }
    const QString& initials() const { return m_initials; }
    QColor colour() const { return m_colour; }
    int avatarSize() const { return m_size; }
    bool roundedSquare() const { return m_roundedSquare; }

    QSize sizeHint() const override { return {m_size, m_size}; }

    // Draws an avatar into a box, for elements that paint instead of holding widgets.
    static void paintShape(QPainter& painter, const QRectF& box, const QString& initials, QColor colour,
                           bool roundedSquare, const QImage& picture = {});

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_initials;
    QColor m_colour;
    int m_size;
    bool m_roundedSquare;
    QImage m_picture;  // cropped and scaled to cover the avatar
};

// A person as a round avatar; their profile picture is asked of the session when both the user id and
// the picture's version are known.
class PersonAvatar : public Avatar {
    Q_OBJECT
public:
    static constexpr int kDefaultSize = 50;

    PersonAvatar(Session& session, const QString& name, std::optional<qint64> userId,
                 std::optional<qint64> version, int size = kDefaultSize, QWidget* parent = nullptr);
    // From a user or member map (which may be absent): the user id is its "user_id", else its "id"; the
    // picture's version its "avatar".
    static PersonAvatar* of(Session& session, const QString& name, const std::optional<Json>& user,
                            int size = kDefaultSize, QWidget* parent = nullptr);
};

// A chat as a rounded-square avatar with the chat's picture when it has one.
class GroupAvatar : public Avatar {
    Q_OBJECT
public:
    GroupAvatar(Session& session, const ChatInfo& chat, int size, QWidget* parent = nullptr);
};
