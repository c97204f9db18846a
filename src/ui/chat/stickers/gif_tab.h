// One page of the composer's sheet that searches KLIPY: GIFs in the sheet's "GIFs" tab, stickers in the
// sticker tab's "KLIPY" page. It asks the server's configuration, shows the one-time note about KLIPY,
// then a search field over a grid of results (the trending list while the field is empty or holds one
// character); a tapped result is downloaded behind the busy dialog and sent into the chat.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "core/media/klipy.h"

class ClockTimer;
class QGridLayout;
class QScrollArea;
class QStackedWidget;
class RoundIconButton;
class Session;
class TextField;
class TextLabel;

// One result: its preview, clipped to rounded corners (covering the tile for GIFs, wholly inside it for
// stickers), or a broken-picture mark when the preview cannot be had.
class GifTile : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { Loading, Shown, Broken };

    GifTile(const KlipyGif& gif, int position, bool sticker, QWidget* parent = nullptr);
    const KlipyGif& gif() const { return m_gif; }
    Look look() const { return m_look; }
    const QImage& picture() const { return m_picture; }
    // The preview's bytes came (none: it could not be had).
    void setPreview(const std::optional<QByteArray>& bytes);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }
    QSize sizeHint() const override { return {120, 120}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    KlipyGif m_gif;
    bool m_sticker;
    Look m_look = Look::Loading;
    QImage m_picture;
    bool m_hover = false;
};

class GifTab : public QWidget {
    Q_OBJECT
public:
    enum class Step { Starting, Off, Note, Loading, Shown, Problem };

    static constexpr std::chrono::milliseconds kTypingWait{500};
    static constexpr int kMaxTile = 140;
    static constexpr int kGap = 6;

    // `done` runs once a result went out (the sheet closes); `stickers` searches stickers, not GIFs.
    GifTab(Session* session, qint64 chatId, std::function<void()> done, bool stickers, QWidget* parent = nullptr);
    ~GifTab() override;

    Step step() const { return m_step; }
    const QList<KlipyGif>& results() const { return m_results; }
    QString problem() const { return m_problem; }
    int loads() const { return m_loads; }
    TextField* searchField() const { return m_field; }
    QList<GifTile*> tiles() const { return m_tiles; }
    // "Not now" on the note: the enclosing tab bar goes to its first tab.
    std::function<void()> onNotNow;

    // Loads the list for the field's text now; only the latest load's answer is shown.
    QCoro::Task<void> load();
    // Downloads a result behind the busy dialog and sends it; then `done` runs.
    QCoro::Task<void> pick(KlipyGif gif);

    // The name a sticker result is sent under: "klipy-<id>.<ext>", ext from its address ("webp" unless
    // the address ends in ".webp", ".gif" or ".png", or has one of them before its "?").
    static QString stickerFileName(const KlipyGif& gif);
    // Columns of tiles at most kMaxTile wide with kGap between them.
    static int columnsFor(int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> start();
    QCoro::Task<void> acceptNote();
    QCoro::Task<void> loadPreview(QPointer<GifTile> tile, QString address);
    void setStep(Step step);
    void typed(const QString& text);
    void submitted();
    void clear();
    void showResults();
    void layTiles();
    KlipyGifs* gifs() const;

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::function<void()> m_done;
    bool m_stickers;
    Step m_step = Step::Starting;
    QList<KlipyGif> m_results;
    QString m_problem;
    int m_loads = 0;

    QStackedWidget* m_pages;
    QWidget* m_starting;
    QWidget* m_off;
    QWidget* m_note;
    QWidget* m_picker;
    TextField* m_field;
    RoundIconButton* m_clear;
    QStackedWidget* m_area;
    QWidget* m_loading;
    TextLabel* m_problemText;
    TextLabel* m_nothing;
    QScrollArea* m_scroll;
    QWidget* m_grid;
    QGridLayout* m_gridLayout;
    QList<GifTile*> m_tiles;
    int m_columns = 0;
    ClockTimer* m_wait;
};
