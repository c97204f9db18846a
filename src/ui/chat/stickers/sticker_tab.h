// The Stickers tab of the composer's sheet: the program's own pack, the user's own stickers ("My stickers",
// with making one from a photo and removing one by a long press) and, when GIF search is wanted, KLIPY's
// stickers. Picking a sticker closes the sheet and sends it.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class GifTab;
class QGridLayout;
class QScrollArea;
class Session;
class TabStrip;

// One sticker of the sheet: a built-in picture, a saved picture, or the "From a photo" tile.
class StickerTile : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { BuiltIn, Saved, FromPhoto };
    StickerTile(Kind kind, const QString& name, QWidget* parent = nullptr);
    Kind kind() const { return m_kind; }
    const QString& name() const { return m_name; }
    void setPicture(QImage picture);
    QSize sizeHint() const override { return {88, 88}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Kind m_kind;
    QString m_name;
    QImage m_picture;
    bool m_hover = false;
};

class StickerTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxTile = 88;
    static constexpr int kGap = 8;

    // `close` closes the sheet; a pick closes it before the sticker goes out.
    StickerTab(Session* session, qint64 chatId, bool gifsWanted, std::function<void()> close,
               QWidget* parent = nullptr);

    TabStrip* tabs() const { return m_tabs; }
    GifTab* klipy() const { return m_klipy; }
    QList<StickerTile*> builtInTiles() const { return m_builtIn; }
    QList<StickerTile*> savedTiles() const { return m_saved; }

    // The platform's picker of one picture file: its path, or empty when cancelled. Tests replace it.
    std::function<QString()> pickPicture;

    // Builds the My stickers page again from the book.
    void rebuildMine();
    QCoro::Task<void> sendSaved(QString id);
    QCoro::Task<void> removeSaved(QString id);
    QCoro::Task<void> fromPhoto();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* gridPage(const QString& key, QGridLayout** layout);
    QCoro::Task<void> loadSaved(QPointer<StickerTile> tile, QString id);
    void lay(QGridLayout* layout, const QList<StickerTile*>& tiles);
    void sendBuiltIn(const QString& name);

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::function<void()> m_close;
    TabStrip* m_tabs;
    QGridLayout* m_builtInGrid = nullptr;
    QGridLayout* m_mineGrid = nullptr;
    QList<StickerTile*> m_builtIn;
    QList<StickerTile*> m_saved;
    StickerTile* m_fromPhoto = nullptr;
    GifTab* m_klipy = nullptr;
};
