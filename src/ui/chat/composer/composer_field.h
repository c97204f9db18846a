// The composer's text field: a borderless text box of 1 to 6 lines that scrolls beyond that. Enter of
// the main keyboard without Shift, Ctrl, Alt or Meta asks to send and never breaks the line; Shift+Enter
// and the keypad's Enter break it. Every change the user makes is tidied (ComposerReturns); text set
// through setProgramText is not, and does not count as the user's.
#pragma once

#include <QPlainTextEdit>
#include <functional>

class QMimeData;

class ComposerField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMinLines = 1;
    static constexpr int kMaxLines = 6;
    static constexpr int kPadding = 12;  // above and below the text

    // Given the field's own paste of the clipboard's text, decides what a paste does (it may run the
    // standard paste later or not at all). Without a handler the standard paste runs at once.
    using PasteHandler = std::function<void(std::function<void()> standardPaste)>;

    explicit ComposerField(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // Replaces the text as the program (a draft, a restored text, an emoji); the caret goes to the end
    // unless `caret` names another place.
    void setProgramText(const QString& text, int caret = -1);
    void setPasteHandler(PasteHandler handler) { m_paste = std::move(handler); }
    // Lines of text laid out now (at least 1).
    int lineCount() const;
    // The lines the box shows: the laid-out lines held between 1 and the most (6 unless set).
    int visibleLines() const;
    void setMaxLines(int lines) {
        m_maxLines = lines;
        fitHeight();
    }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // Enter of the main keyboard without modifiers (key repeats included).
    void sendRequested();
    // The user changed the text (after tidying).
    void userEdited(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void contentsChanged();
    void fitHeight();
    void applyLook();

    PasteHandler m_paste;
    int m_maxLines = kMaxLines;
    QString m_last;
    int m_lastCaret = 0;
    bool m_program = false;
    // A drop is being inserted: what was dropped goes in as it is, past the paste handler (which reads
    // the clipboard).
    bool m_dropping = false;
};
