/*
 * Keeps real VoiceNote widgets over the painted rows that hold voice messages. Each time the list
 * reports its rows placed, place tells BubbleOverlays which rows want a note, which piece it
 * covers and how to make or update it; m_notes keeps the widgets by message id.
 */
#include "ui/chat/bubbles/voice_notes.h"

#include <QScopedValueRollback>

#include "core/session/session.h"
#include "ui/chat/bubble_overlays.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/media/voice_note.h"

namespace {

int mediaPiece(const BubbleRow& row) {
    for (int i = 0; i < row.pieces.size(); ++i)
        if (row.pieces[i].kind == BubblePieceKind::Media) return i;
    return -1;
}

}  // namespace

VoiceNotes::VoiceNotes(MessageListView* list, Session* session, RowOf rowOf, QObject* parent)
    : QObject(parent), m_list(list), m_session(session), m_rowOf(std::move(rowOf)) {
    if (m_list) connect(m_list, &MessageListView::rowsPlaced, this, &VoiceNotes::place);
}

// The notes are built on the list's viewport, not on this object, so they have to be deleted here.
// A QPointer is null when its note is already gone.
VoiceNotes::~VoiceNotes() {
    for (const QPointer<QWidget>& note : std::as_const(m_notes))
        if (note) note->deleteLater();
}

void VoiceNotes::place() {
    if (!m_list || !m_list->model() || m_placing) return;
    // Stops a nested call if placing notes makes the list report its rows again.
    const QScopedValueRollback guard(m_placing, true);
    BubbleOverlays overlays;
    overlays.wants = [](const MessageRowState& state) { return state.msg && isVoiceNote(*state.msg); };
    overlays.pieceOf = &mediaPiece;
    overlays.ensure = [this](QPointer<QWidget>& note, const MessageRowState& state, QWidget* viewport) {
        if (!note) note = new VoiceNote(m_session.data(), *state.msg, viewport);
        else static_cast<VoiceNote*>(note.data())->setMessage(*state.msg);
    };
    overlays.place(m_list, m_rowOf, m_notes);
}

VoiceNote* VoiceNotes::noteFor(const QString& messageId) const {
    return static_cast<VoiceNote*>(m_notes.value(messageId).data());
}
