// The first-run walk-through after sign-up, one page at a time: name and photo, how private new chats
// start, finding people by phone number (only where the server offers it), the app lock, the panic alarm
// and notifications. Every page is optional; each choice is written when it is made or when its page is
// left. Opened again from the settings without a done hook.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"

class AppState;
class FilledButton;
class QPushButton;
class QVariantAnimation;
class Session;
class SwitchTile;
class TextButton;
class TextField;
class TextLabel;
class Tile;

// The walk-through a new account sees after sign-up; its end clears the set-up mark (`AppState::finishSetup`).
QWidget* makeFirstRunSetup(AppState& state);

class SetupScreen : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Profile, Privacy, People, Lock, Safety, Notifications };
    static constexpr int kNameMax = 60;
    static constexpr qint64 kMaxPhotoBytes = 2'097'152;

    // Opens another area's screen over the set-up and returns once it is closed. Each is given by its
    // area; until then the entry that leads there is left out (the lock page, the trusted people tile, the
    // invite tile).
    using Opener = std::function<QCoro::Task<void>(QWidget* context, AppState& state)>;
    static Opener& openLocks();
    static Opener& openPanic();
    static Opener& openInvites();

    // done is run by the last page and by "Skip set-up"; without it the screen closes itself.
    explicit SetupScreen(AppState& state, std::function<QCoro::Task<void>()> done = {}, QWidget* parent = nullptr);

    int page() const { return m_page; }
    int pageCount() const { return int(kinds().size()); }
    QList<Kind> kinds() const;
    bool showPeople() const { return m_showPeople; }
    const QString& preset() const { return m_preset; }
    bool saving() const { return m_saving; }
    bool sliding() const;
    // "Set up (2 of 5)"
    QString title() const;

    // The main button and "Not now": save what the page asks, then the next page (or finish on the last).
    QCoro::Task<void> next();
    // One page back; nothing on page 0.
    void back();
    // The system's back action: true when the screen may be left (page 0 without a done hook); otherwise
    // it runs Back.
    bool systemBack();
    QCoro::Task<void> finish();
    void choosePreset(const QString& preset);
    // The answer of GET "/me/phone/options" arrived.
    void takePhoneOptions(Json options);
    QCoro::Task<void> pickPhoto();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Session* session() const;
    QCoro::Task<void> saveName();
    QCoro::Task<void> readPreset();
    QCoro::Task<void> readPhoneOptions();
    QCoro::Task<void> openPhone();
    QCoro::Task<void> openOther(Opener opener);
    void buildPages();
    QWidget* makePage(Kind kind);
    void refresh();
    void placePages();
    void slideTo(int page);
    void redrawAvatar();

    QPointer<AppState> m_state;
    std::function<QCoro::Task<void>()> m_done;
    bool m_showPeople = false;
    std::optional<Json> m_phoneOptions;
    int m_page = 0;
    QString m_preset = QStringLiteral("standard");
    bool m_saving = false;

    QWidget* m_viewport = nullptr;
    QList<std::pair<Kind, QWidget*>> m_pages;
    double m_offset = 0;
    QVariantAnimation* m_slide = nullptr;
    QWidget* m_backButton = nullptr;
    TextLabel* m_title = nullptr;
    QWidget* m_progress = nullptr;
    TextButton* m_later = nullptr;
    FilledButton* m_next = nullptr;
    // Page parts that change.
    TextField* m_name = nullptr;
    QWidget* m_avatarHolder = nullptr;
    QPushButton* m_photoButton = nullptr;
    QList<QWidget*> m_presetCards;
    SwitchTile* m_ring = nullptr;
    Tile* m_phoneTile = nullptr;
    Tile* m_lockTile = nullptr;
    SwitchTile* m_sos = nullptr;
    SwitchTile* m_preview = nullptr;
};
