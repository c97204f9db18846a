// The account's own panic recordings inside the hidden-chats vault: what the server lists joined with what
// this device keeps in its index, so that a recording that never reached the server is listed too. Each row
// plays or pauses the sound (or opens the watch screen when the recording has camera parts), downloads it,
// and deletes it after a day's grace or takes the deletion back.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"

class AppState;
class GlyphButton;
class QVBoxLayout;
class Session;
struct PanicAudio;

// "Recording now", or how many devices hold a copy and, while the server still keeps its own, how many
// are needed before it lets it go.
QString panicCopiesLine(const Json& recording);

// The controls at the end of one recording's row.
class PanicRowActions : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    // The play key of the panic recording the shared voice player was last given.
    static inline std::optional<QString> playingKey;
    // Where to save a file of the proposed name: the platform's save dialog unless tests put in their own;
    // empty when the user cancelled.
    static inline std::function<QString(QWidget* context, QString proposedName)> pickSavePath;

    PanicRowActions(Session& session, Json recording, Action save, std::optional<Action> remove, bool pending,
                    QWidget* parent = nullptr);

    // "panic-" + the recording's id, or its folder when it has no id.
    static QString playKeyOf(const Json& recording);
    QString playKey() const { return playKeyOf(m_recording); }
    // Only a recording on the server whose kinds hold "front" or "back".
    static bool camerasIn(const Json& recording);
    // Offers the sound to the save dialog as "<name>.aac" or "<name>.wav" after its format and writes it
    // where the user chose; a cancelled dialog saves nothing, a failed write says so.
    static void offerToSave(QWidget* context, const QString& name, const PanicAudio& audio);
    // Stops the shared player when it plays a panic recording; forgets which one in any case.
    static void stopPlaying();

    bool isPlaying() const;

private:
    QCoro::Task<void> play();
    QCoro::Task<void> watch();
    void refresh();

    QPointer<Session> m_session;
    Json m_recording;
    GlyphButton* m_play;
};

// The vault screen's section of panic recordings.
class PanicVaultSection : public QWidget {
    Q_OBJECT
public:
    PanicVaultSection(Session& session, AppState& state, QWidget* parent = nullptr);
    ~PanicVaultSection() override;

    // The rows as built last: the server's recordings joined with the local index, newest first.
    const QList<Json>& recordings() const { return m_shown; }
    // Fetches the server's list again and rebuilds.
    QCoro::Task<void> load();

signals:
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QCoro::Task<void> save(Json recording);
    QCoro::Task<void> remove(Json recording);

    QPointer<Session> m_session;
    QPointer<AppState> m_state;
    QList<Json> m_server;
    QList<Json> m_shown;
    bool m_started = false;
    QVBoxLayout* m_rows;
};
