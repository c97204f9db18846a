// The link preview above the composer: 700 ms after the user's own change puts a new link in the text, the
// page is fetched (when the account allows previews) and its card shows; the cross removes it, and the same
// link is not fetched again on this screen. The composer keeps the preview it sends and its link.
#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/base/json.h"

class ClockTimer;
class Composer;
class OneLineText;
class RoundIconButton;
class Session;
class TextLabel;

class LinkPreviewBar : public QWidget {
    Q_OBJECT
public:
    LinkPreviewBar(Composer* composer, Session* session, QWidget* parent = nullptr);

    // The user changed the composer's text.
    void linkChanged(const QString& text);
    // Shows the card of a preview, or hides it.
    void showPreview(const std::optional<Json>& lp);

    const std::optional<QString>& dismissed() const { return m_dismissed; }
    bool waiting() const;
    QString title() const;
    QString line() const;
    bool hasThumbnail() const { return !m_thumb.isNull(); }
    RoundIconButton* removeButton() const { return m_remove; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<void> fetch(QString link);
    void remove();

    QPointer<Composer> m_composer;
    QPointer<Session> m_session;
    ClockTimer* m_timer;
    std::optional<QString> m_timed;  // the link the timer fetches
    std::optional<QString> m_dismissed;
    QImage m_thumb;
    QWidget* m_thumbBox;
    TextLabel* m_title;
    OneLineText* m_line;
    RoundIconButton* m_remove;
};
