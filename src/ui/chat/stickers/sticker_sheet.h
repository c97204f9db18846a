// The composer's sheet of emoji, stickers and GIFs: a draft line that shows the message being written
// (with a backspace and a send button, so emoji can be typed without the keyboard), then the tabs
// "Emoji", "Stickers" and, when the server offers GIF search and the user has not switched it off, "GIFs".
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class ElidedLabel;
class GifTab;
class QPlainTextEdit;
class QStackedWidget;
class RoundIconButton;
class Session;
class StickerTab;
class TabStrip;
class TextLabel;

namespace sticker_sheet {

// The height of the sheet's body for a screen of that height with `below` taken at the bottom: the
// screen less `below` and 48, at most half the screen, and never under 120 (which wins when half the
// screen is less).
int bodyHeight(int screenHeight, int below);
// The draft without its last character: a surrogate pair goes whole, anything else one code unit at a
// time (so a joined emoji loses one code point per press).
QString withoutLast(const QString& text);

}  // namespace sticker_sheet

// The row above the tabs: the draft (at most 2 lines, else "Your message shows here"), a backspace and
// a send button.
class DraftLine : public QWidget {
    Q_OBJECT
public:
    DraftLine(QPlainTextEdit* draft, std::function<void()> onSend, QWidget* parent = nullptr);
    QString shown() const;
    bool placeholderShown() const;
    RoundIconButton* backspace() const { return m_backspace; }
    RoundIconButton* sendButton() const { return m_send; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void deleteLast();

    QPointer<QPlainTextEdit> m_draft;
    std::function<void()> m_onSend;
    TextLabel* m_text;
    RoundIconButton* m_backspace;
    RoundIconButton* m_send;
};

class StickerSheet : public QWidget {
    Q_OBJECT
public:
    // `close` closes the sheet (with nothing more); `send` closes it and then sends the draft. Without
    // GIFs, a `gifsNote` gives the GIFs tab a page that says why there are none.
    StickerSheet(Session* session, qint64 chatId, QPlainTextEdit* draft, bool gifsWanted,
                 std::function<void(const QString&)> onEmoji, std::function<void()> send,
                 std::function<void()> close, std::optional<QString> gifsNote = std::nullopt,
                 QWidget* parent = nullptr);

    DraftLine* draftLine() const { return m_draftLine; }
    TabStrip* tabs() const { return m_tabs; }
    StickerTab* stickerTab() const { return m_stickers; }
    GifTab* gifTab() const { return m_gifs; }
    // The height the sheet asks for, from the window it shows over.
    void setScreenHeight(int height);
    QSize sizeHint() const override;
    // The sheet is as tall as its body, whatever its draft line wraps to.
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DraftLine* m_draftLine;
    TabStrip* m_tabs;
    QStackedWidget* m_pages;
    StickerTab* m_stickers;
    GifTab* m_gifs = nullptr;
    int m_body = 400;
};

// Opens the sheet over the window and completes when it closes. `onEmoji` receives every emoji picked;
// `onSend` sends the draft after the sheet has closed.
QCoro::Task<void> showStickerSheet(QWidget* context, Session* session, qint64 chatId, QPlainTextEdit* draft,
                                   std::function<void(const QString&)> onEmoji, std::function<void()> onSend);
