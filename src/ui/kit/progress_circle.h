// The round progress of a file on its way: a ring on a dark disc with an arrow or a pause sign, and the
// circle bound to one upload of the session.
#pragma once

#include <QColor>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

class Session;

enum class CircleState { Waiting, Going, Paused, Done };

class ProgressCircle : public QWidget {
    Q_OBJECT
public:
    ProgressCircle(CircleState state, std::optional<double> fraction, int size, bool upload, QColor colour,
                   QWidget* parent = nullptr);

    void set(CircleState state, std::optional<double> fraction);
    CircleState state() const { return m_state; }

    static const char* stateName(CircleState state);
    // What screen readers hear: "Waiting to send" / "Waiting", "<whole percent> percent", "Paused".
    static QString spokenLabel(CircleState state, std::optional<double> fraction, bool upload);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void apply();

    CircleState m_state;
    std::optional<double> m_fraction;
    int m_size;
    bool m_upload;
    QColor m_colour;
    QTimer m_turn;
    int m_angle = 0;
};

// A circle for one upload: paused while the session is offline, going while the upload's fraction lies
// between 0 and 1, waiting otherwise.
class UploadCircle : public QWidget {
    Q_OBJECT
public:
    UploadCircle(Session* session, QString key, int size, QColor colour, QWidget* parent = nullptr);

    static CircleState stateFor(bool offline, std::optional<double> fraction);
    ProgressCircle* circle() const { return m_circle; }

private:
    void refresh();

    QPointer<Session> m_session;
    QString m_key;
    ProgressCircle* m_circle;
};
