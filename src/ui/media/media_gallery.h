// A chat's media, links and docs: its photos in a grid, its files and voice notes, and the web links of its
// messages, each on a tab of its own. Everything comes from the messages on this device, read once when the
// page opens; a photo is fetched only when its cell shows, a file only when it is saved. The chat's rule
// against saving media holds here too.
#pragma once

#include <QAbstractButton>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class QScrollArea;
class QStackedLayout;
class Session;
class Spinner;
class TabStrip;
class TopBar;

// The lists the tabs show, each newest first.
struct GalleryLists {
    QList<Msg> media;  // photos, but never view-once ones
    QList<Msg> docs;   // files and voice notes
    struct Link {
        QString url;
        Msg message;
    };
    QList<Link> links;  // one per web link in a message's text, in the order they are written

    // From the chat's messages as stored (oldest first): deleted ones left out, newest first.
    static GalleryLists of(const QList<Msg>& oldestFirst);
    // The web links in a text: "http" or "https" and "://", up to white space, "<", ">" or a double quote.
    static QStringList linksIn(const QString& text);
    // A docs or links row's time: the clock alone for a message of today, else its list label and the clock.
    static QString timeOf(const Msg& message);
};

// One cell of the photo grid: its photo fetched when it is made, a spinner meanwhile, a broken picture
// when it cannot be had.
class GalleryThumb : public QAbstractButton {
    Q_OBJECT
public:
    enum class State { Loading, Failed, Ready };

    GalleryThumb(Session* session, qint64 chatId, const Msg& message, int index, int count, QWidget* parent = nullptr);
    State state() const { return m_state; }
    std::optional<QByteArray> bytes() const;
    // "Photo 1 of 3, Today, sent by you", then ", loading" or ", can't be shown" until the photo shows.
    QString spokenLabel() const;
    const Msg& message() const { return m_message; }
    // For tests: the photo as if fetched (empty bytes: failed).
    void setBytesForTest(const QByteArray& bytes);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QCoro::Task<void> fetch(QPointer<GalleryThumb> self, QPointer<Session> session, qint64 chatId, Json media);
    void take(std::optional<QByteArray> bytes);

    Msg m_message;
    QString m_label;
    State m_state = State::Loading;
    QByteArray m_bytes;
    QImage m_picture;
    Spinner* m_spinner;
};

class MediaGalleryScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCell = 140;
    static constexpr int kGap = 4;

    // Where to save: the proposed name's path as the person picks it, empty when cancelled.
    static inline std::function<QString(QWidget* context, const QString& proposed)> savePath;

    MediaGalleryScreen(Session& session, qint64 chatId, const QString& title, QWidget* parent = nullptr);

    bool loading() const { return !m_lists.has_value(); }
    const std::optional<GalleryLists>& lists() const { return m_lists; }
    TabStrip* tabs() const { return m_tabs; }
    // Shows a tab: 0 media, 1 docs, 2 links.
    void showTab(int index);
    QList<GalleryThumb*> thumbs() const;
    // The rows of the docs or the links tab.
    QList<QAbstractButton*> rows(int tab) const;

    // The photo dialog: the photo fitted whole, "Save" where saving is allowed, and "Close".
    QCoro::Task<void> openPhoto(GalleryThumb* thumb);
    // Saves a docs entry, unless saving is off in the chat.
    QCoro::Task<void> saveDoc(Msg message);
    void copyLink(const QString& url);

private:
    static QCoro::Task<void> load(QPointer<MediaGalleryScreen> self, QPointer<Session> session, qint64 chatId);
    void show(GalleryLists lists);
    QWidget* emptyText(const QString& text);
    QWidget* mediaPage();
    QWidget* docsPage();
    QWidget* linksPage();
    bool saveBlocked() const;

    QPointer<Session> m_session;
    qint64 m_chatId;
    std::optional<GalleryLists> m_lists;
    TabStrip* m_tabs;
    QStackedLayout* m_body;
    QWidget* m_spinnerPage;
    QList<QWidget*> m_pages;
};
