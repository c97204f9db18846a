#include "ui/calls/call_recording_ui.h"

#include <QFile>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/chat/file_drops.h"
#include "core/media/voice_player.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/lock/lock_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Rows go after the event that may come from one of their own buttons.
void clear(QVBoxLayout* column) {
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

const QString kCantPlay = QStringLiteral("This recording can't be played.");
const QString kDelete = QStringLiteral("Delete");
const QString kDeleteTitle = QStringLiteral("Delete this recording?");
const QString kDeleteText = QStringLiteral("It goes from this computer. There is no other copy.");
const QString kDeleted = QStringLiteral("Recording deleted");

std::unique_ptr<AudioOut> newPlayer() {
    return CallRecordingsPage::makePlayer ? CallRecordingsPage::makePlayer() : AudioOut::makeDefault();
}

// One kept recording: its kind, the chat's name, when and how long, and its play and delete buttons.
class RecordingRow : public Tile {
public:
    RecordingRow(const KeptRecording& kept, bool playing, QWidget* parent = nullptr)
        : Tile(kept.video ? Icon::Videocam : Icon::Phone, kept.name.isEmpty() ? QStringLiteral("Call") : kept.name,
               call_recording_ui::whenText(kept.startedAt()) + QStringLiteral(" \u00B7 ") +
                   call_recording_ui::lengthText(kept.ms),
               parent) {
        setObjectName(QStringLiteral("callrec-row"));
        setCursor(Qt::ArrowCursor);
        play = new GlyphButton(playing ? Icon::Stop : Icon::PlayArrow,
                               playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
        play->setObjectName(QStringLiteral("callrec-play"));
        play->setToolTip(playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
        remove = new GlyphButton(Icon::Delete, QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("callrec-delete"));
        remove->setToolTip(QStringLiteral("Delete"));
        remove->setColour(&AppColors::danger);
        auto* row = static_cast<QHBoxLayout*>(layout());
        row->addWidget(play, 0, Qt::AlignVCenter);
        row->addWidget(remove, 0, Qt::AlignVCenter);
    }

    GlyphButton* play = nullptr;
    GlyphButton* remove = nullptr;
};

}  // namespace

namespace call_recording_ui {

QString lengthText(qint64 ms) {
    return file_drops::clockText(std::llround(static_cast<double>(ms) / 1000.0) * 1000);
}

QString whenText(const QDateTime& at) {
    const QDateTime local = at.toLocalTime();
    return QStringLiteral("%1/%2/%3 %4")
        .arg(local.date().day())
        .arg(local.date().month())
        .arg(local.date().year())
        .arg(local.toString(QStringLiteral("HH:mm")));
}

}  // namespace call_recording_ui

// ---- CallRecordingsTile ----

CallRecordingsTile::CallRecordingsTile(AppState& state, CallRecordings* store, QWidget* parent)
    : QWidget(parent), m_state(state), m_store(store) {
    setObjectName(QStringLiteral("callrec-tile"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    if (store) {
        connect(store, &CallRecordings::changed, this, &CallRecordingsTile::rebuild);
        runDetached(store->load(), "call recordings");
    }
    rebuild();
}

void CallRecordingsTile::rebuild() {
    clear(m_column);
    const qsizetype count = m_store ? m_store->recordings().size() : 0;
    setVisible(count > 0);
    if (count == 0) return;
    // A white dot in a red circle, the same in both themes.
    CallsEntryRow::Colours colours{&AppColors::fixedRed, [] { return QColor(Qt::white); }};
    auto* row = new CallsEntryRow(Icon::FiberManualRecord, QStringLiteral("Call recordings"),
                                  QStringLiteral("%1 on this computer only").arg(count), colours);
    row->setObjectName(QStringLiteral("callrec-entry"));
    connect(row, &QAbstractButton::clicked, this, [this] {
        Navigator* root = Navigator::root(this);
        if (root && m_store) root->push(new CallRecordingsPage(m_state, *m_store), QStringLiteral("call-recordings"));
    });
    m_column->addWidget(row);
    m_column->addWidget(new Divider);
}

// ---- CallRecordingsPage ----

CallRecordingsPage::CallRecordingsPage(AppState& state, CallRecordings& store, QWidget* parent)
    : QWidget(parent), m_state(state), m_store(&store) {
    setObjectName(QStringLiteral("callrec-page"));
    const BarredPage page = barredPage(this, QStringLiteral("Call recordings"));
    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    m_list = new QVBoxLayout(column);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    page.column->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(0, 8, 0, 24)), 1);
    connect(&store, &CallRecordings::changed, this, &CallRecordingsPage::rebuild);
    runDetached(store.load(), "call recordings");
    rebuild();
}

CallRecordingsPage::~CallRecordingsPage() { stopPlaying(); }

void CallRecordingsPage::rebuild() {
    clear(m_list);
    auto* note = new TextLabel(
        QStringLiteral("Kept on this computer only, encrypted. Never sent to our server, never among your pictures or in backups."),
        AppFonts::font(13), &AppColors::muted);
    note->setObjectName(QStringLiteral("callrec-note"));
    note->setWordWrap(true);
    note->setContentsMargins(20, 8, 20, 12);
    m_list->addWidget(note);
    if (!m_store) return;
    QPointer<CallRecordingsPage> self(this);
    for (const KeptRecording& kept : m_store->recordings()) {
        auto* row = new RecordingRow(kept, m_playing == kept.id);
        connect(row->play, &QAbstractButton::clicked, this, [self, kept] {
            if (self) runDetached(self->play(kept), "call recordings");
        });
        connect(row->remove, &QAbstractButton::clicked, this, [self, kept] {
            if (self) runDetached(self->remove(kept), "call recordings");
        });
        m_list->addWidget(row);
    }
    m_list->addStretch(1);
}

void CallRecordingsPage::stopPlaying() {
    std::vector<std::unique_ptr<AudioOut>> players = std::move(m_players);
    m_players.clear();
    m_finished.clear();
    const QStringList copies = std::exchange(m_copies, {});
    m_playing.reset();
    for (auto& player : players) {
        try {
            player->stop();
        } catch (const std::exception& error) {
            consoleLine("call recordings", errorText(error));
        }
    }
    players.clear();
    for (const QString& copy : copies) QFile::remove(copy);
}

void CallRecordingsPage::partEnded(AudioOut* player) {
    if (std::find(m_finished.begin(), m_finished.end(), player) != m_finished.end()) return;
    m_finished.push_back(player);
    // Every part plays at once; playback ends when the last one does.
    if (m_playing && m_finished.size() >= m_players.size()) {
        stopPlaying();
        rebuild();
    }
}

QCoro::Task<void> CallRecordingsPage::play(KeptRecording recording) {
    QPointer<CallRecordingsPage> self(this);
    const std::optional<QString> was = m_playing;
    stopPlaying();
    if (was == recording.id) {
        rebuild();
        co_return;
    }
    m_playing = recording.id;
    rebuild();
    try {
        QPointer<CallRecordings> store = m_store;
        if (!store) throw std::runtime_error("no store");
        QCoro::Task<QStringList> opening = store->open(recording);
        const QStringList copies = co_await std::move(opening);
        if (!self) {
            for (const QString& copy : copies) QFile::remove(copy);
            co_return;
        }
        m_copies << copies;
        if (m_playing != recording.id) {
            stopPlaying();
            co_return;
        }
        for (const QString& copy : copies) {
            std::unique_ptr<AudioOut> player = newPlayer();
            AudioOut* raw = player.get();
            connect(raw, &AudioOut::completed, this, [this, raw] { partEnded(raw); });
            m_players.push_back(std::move(player));
            raw->playFile(copy);
        }
        if (copies.isEmpty()) {
            m_playing.reset();
            rebuild();
            toast(this, kCantPlay);
        }
    } catch (const std::exception& error) {
        consoleLine("call recordings", errorText(error));
        if (!self) co_return;
        stopPlaying();
        if (isVisible()) {
            rebuild();
            toast(this, kCantPlay);
        }
    }
}

QCoro::Task<void> CallRecordingsPage::remove(KeptRecording recording) {
    QPointer<CallRecordingsPage> self(this);
    bool confirmed = false;
    if (m_state.lockConfig().enabled) {
        QCoro::Task<bool> asking = confirmLockCode(this, m_state);
        confirmed = co_await std::move(asking);
    } else {
        ConfirmOptions options;
        options.yes = kDelete;
        options.danger = true;
        QCoro::Task<bool> asking = confirm(this, kDeleteTitle, kDeleteText, options);
        confirmed = co_await std::move(asking);
    }
    if (!self || !confirmed || !m_store) co_return;
    if (m_playing == recording.id) {
        stopPlaying();
        rebuild();
    }
    QPointer<CallRecordings> store = m_store;
    QCoro::Task<void> removing = store->remove(recording);
    co_await std::move(removing);
    if (self) toast(this, kDeleted);
}
