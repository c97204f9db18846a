// The "Edit photo" page on one photo: free-hand strokes, short texts placed and dragged on it, a quarter
// turn clockwise, a free crop, and undo step by step. Strokes and texts stay editable layers until a turn,
// a crop or Done needs pixels; then they are burnt into the picture (at most 2,400 px wide, as PNG).
// Turning, cropping and measuring run on worker threads. The page answers the new picture, or nothing
// when the picture is still the one it was given.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/media/photo_page.h"

class QPainter;
class QPushButton;
class RoundIconButton;
class Spinner;

// A text placed on the photo: its top-left in canvas coordinates, the text (trimmed, not empty) and its
// colour.
struct PhotoLabel {
    QPointF position;
    QString text;
    QColor colour;
};

class PhotoEditScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFlatWidth = 2400;

    // The palette, in its order: white, black, red, yellow, green, blue, purple.
    static const QList<QColor>& palette();

    explicit PhotoEditScreen(QByteArray bytes, QWidget* parent = nullptr);
    ~PhotoEditScreen() override;

    QByteArray bytes() const { return m_bytes; }
    // Whether the current picture is the very one the page was given (not a copy of its content).
    bool original() const;
    std::optional<QSize> measured() const { return m_measured; }
    const QList<PhotoStroke>& strokes() const { return m_strokes; }
    const QList<PhotoLabel>& labels() const { return m_labels; }
    qsizetype historySize() const { return m_history.size(); }
    bool drawing() const { return m_drawing; }
    bool busy() const { return m_busy; }
    QColor colour() const { return m_colour; }
    QWidget* canvas() const { return m_canvas; }
    QWidget* colourRow() const { return m_colours; }

    // The page's steps, as its buttons run them.
    void setDrawing(bool on);
    void setColour(const QColor& colour);
    QCoro::Task<void> addText();
    QCoro::Task<void> rotate();
    QCoro::Task<void> crop();
    void undoLast();
    // Burns the layers in; answers when done (at once when there is nothing to burn).
    QCoro::Task<void> flatten();
    // The picture to answer: none when unchanged.
    QCoro::Task<std::optional<QByteArray>> finish();

    // Drawing steps on the canvas, in its coordinates (the pointer's press, moves and release go here).
    void strokeStart(const QPointF& p);
    void strokeTo(const QPointF& p);
    void moveLabel(int index, const QPointF& movement);

signals:
    void doneClicked();
    void backClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> measure();
    QCoro::Task<void> run(std::function<QByteArray(QByteArray)> job);
    void refresh();
    void placeCanvas();
    void rebuildLabels();

    QByteArray m_given;
    QByteArray m_bytes;
    std::optional<QSize> m_measured;
    QImage m_shown;  // the current picture as drawn on the canvas
    QList<PhotoStroke> m_strokes;
    QList<PhotoLabel> m_labels;
    QList<QByteArray> m_history;
    bool m_drawing = false;
    QColor m_colour = Qt::white;
    bool m_busy = false;
    int m_measuring = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    PhotoBar* m_bar;
    RoundIconButton* m_undo;
    QPushButton* m_done;
    QWidget* m_work;
    Spinner* m_spinner;
    QWidget* m_canvas;
    QWidget* m_colours;
    QList<class ColourDot*> m_dots;
    RoundIconButton* m_cropButton;
    RoundIconButton* m_turn;
    RoundIconButton* m_draw;
    RoundIconButton* m_text;
    QList<QWidget*> m_labelViews;
};

// Paints a placed text: 28 px, weight 800, in its colour over a soft black shadow (54 %, blur 4).
void paintPhotoLabel(QPainter& painter, const PhotoLabel& label);
// The area a placed text covers, in canvas coordinates.
QRectF photoLabelRect(const PhotoLabel& label);

// Opens the editor as a page; the edited picture, or none when it was left unchanged or by the back arrow.
QCoro::Task<std::optional<QByteArray>> showPhotoEditor(QWidget* context, QByteArray bytes);
