// The covers the root window lays over its pages: the one shown while an account's local store is
// converted to its sealed form, and the privacy cover while the window is away.
#pragma once

#include <QWidget>

// Holds the first page and, while the store conversion runs, a full cover over it (keyed
// "store-update-cover") with a spinner, "Updating your chats…" and "Just this once. It only takes a
// moment.". The page underneath stays built.
class StoreUpdateOverlay : public QWidget {
    Q_OBJECT
public:
    explicit StoreUpdateOverlay(QWidget* parent = nullptr);

    // Puts a new page in place of the old one, which is deleted.
    void setPage(QWidget* page);
    QWidget* page() const { return m_page; }
    bool covering() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow(bool converting);

    QWidget* m_page = nullptr;
    QWidget* m_cover;
};

// The ground colour with the logo mark (72 px) in the middle (keyed "privacy-cover").
QWidget* makePrivacyCover(QWidget* parent = nullptr);
