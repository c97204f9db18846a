// Quick replies on screen: the page that lists, adds, changes and deletes them, the editor dialog, and the
// bar above the composer that offers the replies matching the word typed after "/".
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/chat/quick_replies.h"

class FilledButton;
class LocalStore;
class QScrollArea;
class QVBoxLayout;
class Spinner;
class TextField;
class TextLabel;

// The editor: the new or changed entry, or none. `taken` holds the lower-cased shortcuts already used by
// the other entries.
QCoro::Task<std::optional<QuickReply>> showQuickReplyEditor(QWidget* context, std::optional<QuickReply> entry,
                                                            QSet<QString> taken);

// The editor's content, for the dialog and its tests.
class QuickReplyEditor : public QWidget {
    Q_OBJECT
public:
    QuickReplyEditor(const std::optional<QuickReply>& entry, QSet<QString> taken, QWidget* parent = nullptr);
    TextField* shortcutField() const { return m_shortcut; }
    TextField* messageField() const { return m_message; }
    QString problem() const;
    // "Save": closes with the entry, or shows the problem and stays.
    void save();

private:
    QSet<QString> m_taken;
    TextField* m_shortcut;
    TextField* m_message;
    TextLabel* m_problem;
};

// "Quick replies": the account's list with "Add" while it holds fewer than 50.
class QuickRepliesScreen : public QWidget {
    Q_OBJECT
public:
    explicit QuickRepliesScreen(LocalStore& store, QWidget* parent = nullptr);
    const QList<QuickReply>& replies() const { return m_replies; }
    bool loaded() const { return m_loaded; }
    QAbstractButton* addButton() const;
    // Adds (no index) or changes the entry through the editor, sorts and saves.
    QCoro::Task<void> edit(std::optional<qsizetype> index);
    QCoro::Task<void> removeAt(qsizetype index);

signals:
    void listChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> load();
    QCoro::Task<void> store(QList<QuickReply> replies);
    void rebuild();
    void placeAdd();

    LocalStore& m_store;
    QList<QuickReply> m_replies;
    bool m_loaded = false;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    Spinner* m_spinner = nullptr;
    FilledButton* m_add;
};

// The rounded panel above the composer: the matching replies (at most 5) and a last row that manages them.
// It shows nothing when nothing matches, except the row "Add a quick reply" while there are no replies and
// the word is empty.
class QuickReplyBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 240;

    QuickReplyBar(QList<QuickReply> replies, QString query, QWidget* parent = nullptr);
    void setReplies(QList<QuickReply> replies);
    void setQuery(QString query);
    // The rows shown, the manage row last; none when the bar shows nothing.
    QList<QAbstractButton*> rows() const;
    bool showsSomething() const { return m_shows; }

signals:
    void picked(const QuickReply& reply);
    void manage();

private:
    void rebuild();

    QList<QuickReply> m_replies;
    QString m_query;
    bool m_shows = false;
    QScrollArea* m_scroll;
    QWidget* m_list;
    QVBoxLayout* m_rows;
};
