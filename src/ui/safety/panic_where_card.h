// The newest location among one person's panic recordings, at the top of their recordings: how long ago
// it arrived, where, and a button that opens the place on the public web map in the browser.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>

class PanicWhereBook;
class TextLabel;

class PanicWhereCard : public QWidget {
    Q_OBJECT
public:
    PanicWhereCard(PanicWhereBook& book, QStringList recordingIds, QWidget* parent = nullptr);

    // Opens a link outside the program; tests put in their own.
    static std::function<void(const QUrl&)>& openLink();

private:
    // Shows the newest fix, or nothing (no room taken) when the recordings have none.
    void rebuild();

    QPointer<PanicWhereBook> m_book;
    QStringList m_ids;
    TextLabel* m_title;
    TextLabel* m_where;
    QUrl m_link;
};
