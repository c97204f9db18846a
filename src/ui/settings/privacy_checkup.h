// "Privacy check-up": four guided steps through who can reach the user, how new chats start, who sees the
// photo and status views, and this device's notification text and app lock. Every control takes effect
// at once; the steps only guide.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class AppState;
class ChoiceCard;
class QPushButton;
class Session;
class Stepper;
class SwitchTile;
class QVBoxLayout;
class Tile;

class PrivacyCheckupScreen : public QWidget {
    Q_OBJECT
public:
    explicit PrivacyCheckupScreen(AppState& state, QWidget* parent = nullptr);

    int step() const;
    // The default preset as the screen shows it ("standard" until the stored one is read).
    const QString& preset() const { return m_preset; }
    void goTo(int step);
    // Marks the card at once, then stores the preset.
    QCoro::Task<void> setPreset(QString preset);
    // Sends who sees the photo; a failure is toasted and the screen shows what the session still holds.
    QCoro::Task<void> setPhoto(QString visibility);

    struct CardText;

private:
    struct Card {
        ChoiceCard* card;
        QString value;
    };
    struct Controls {
        QPushButton* next = nullptr;
        QPushButton* back = nullptr;
    };
    template <size_t N>
    QList<Card> cards(QWidget* content, QVBoxLayout* layout, const CardText (&texts)[N], const QString& prefix,
                      std::function<void(QString)> chosen);
    static QCoro::Task<void> readPreset(QPointer<PrivacyCheckupScreen> self, QPointer<Session> session);
    QWidget* stepContent(QWidget* body, int step);
    void redraw();
    void done();

    QPointer<AppState> m_state;
    Stepper* m_stepper;
    QList<Card> m_presetCards;
    QList<Card> m_photoCards;
    SwitchTile* m_statusViews = nullptr;
    SwitchTile* m_previews = nullptr;
    Tile* m_lock = nullptr;
    QList<Controls> m_controls;
    QString m_preset = QStringLiteral("standard");
};
