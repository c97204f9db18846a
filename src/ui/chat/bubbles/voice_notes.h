// The live voice notes of a chat's message list. The list paints its rows and holds no widgets, so a voice
// message's bubble keeps a place of the note's size and a real VoiceNote is laid over the list's viewport
// there while the row is on screen, made when the row comes into view and dropped when it leaves.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "ui/chat/bubbles/bubble_row.h"

class MessageListView;
class Session;
class VoiceNote;

class VoiceNotes : public QObject {
public:
    using RowOf = std::function<BubbleRow(int row)>;

    VoiceNotes(MessageListView* list, Session* session, RowOf rowOf, QObject* parent = nullptr);
    ~VoiceNotes() override;

    // Lays the notes of the rows on screen over their places.
    void place();
    VoiceNote* noteFor(const QString& messageId) const;

private:
    QPointer<MessageListView> m_list;
    QPointer<Session> m_session;
    RowOf m_rowOf;
    QHash<QString, QPointer<QWidget>> m_notes;
    bool m_placing = false;
};
