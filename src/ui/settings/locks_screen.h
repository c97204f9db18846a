// "App lock": turning the lock on and off, how it unlocks (a PIN or a swipe pattern, biometrics as an
// extra), how long the program may stay away before it asks again, and which areas ask again while it
// is unlocked. The page keeps no copy of the lock's configuration: it reads the app state's at every
// redraw and changes it only through the app state's lock operations.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/app/app_state.h"

class QVBoxLayout;
class RedrawOnChange;

class LocksScreen : public QWidget {
    Q_OBJECT
public:
    // The areas offered, key and label, in order.
    static const QList<std::pair<QString, QString>>& areas();

    explicit LocksScreen(AppState& state, QWidget* parent = nullptr);

    bool biometricsAvailable() const { return m_biometrics; }
    void redraw();

    // What the rows do; each returns when the change is saved, refused or abandoned.
    QCoro::Task<void> setCode(QString method);
    QCoro::Task<void> setEnabled(bool on);
    QCoro::Task<void> pickAfter();
    QCoro::Task<void> setBiometric(bool on);
    QCoro::Task<void> setArea(QString key, bool on);

private:
    QCoro::Task<void> checkBiometrics();

    QPointer<AppState> m_state;
    QVBoxLayout* m_rows;
    bool m_biometrics = false;
    RedrawOnChange* m_follow = nullptr;
};

// Runs the set-code page for the method over the context and answers the code entered twice, or none.
QCoro::Task<std::optional<QString>> askNewCode(QWidget* context, QString method, QString title);
