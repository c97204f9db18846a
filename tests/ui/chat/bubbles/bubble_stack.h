// A test-only stand-in for the message list: paints a fixture chat's rows one under the other with the
// bubble painter, on the chat background, so that pictures show every row kind as the list will.
#pragma once

#include <QPainter>
#include <QSet>
#include <QWidget>

#include "core/chat/models.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/message_list_view.h"
#include "ui/theme/app_colors.h"

class BubbleStack : public QWidget {
public:
    static constexpr int kSide = 10;  // the list's padding left and right
    static constexpr int kTop = 8;

    BubbleStack(const ChatInfo& chat, const QList<Msg>& messages, BubbleContext context) {
        context.chat = &chat;
        for (int i = 0; i < messages.size(); ++i) {
            const Msg* previous = i > 0 ? &messages[i - 1] : nullptr;
            const Msg* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;
            rows_ << buildBubbleRow(messages[i], context, previous, next);
        }
    }

    QSet<QString> highlighted;
    QSet<QString> selected;
    bool selecting = false;

    const QList<BubbleRow>& rows() const { return rows_; }

    // The rectangle of each row at the current width.
    QList<QRect> rects() const {
        QList<QRect> list;
        int y = kTop;
        // The list's reading column: centred, at most its reading width.
        const int width = std::min(this->width() - 2 * kSide, MessageListView::kReadingWidth);
        const int left = std::max(kSide, (this->width() - width) / 2);
        for (const BubbleRow& row : rows_) {
            const QSize size = BubblePainter::sizeFor(row, width);
            list << QRect(left, y, width, size.height());
            y += size.height();
        }
        return list;
    }

    int contentHeight() const {
        const QList<QRect> all = rects();
        return all.isEmpty() ? kTop : all.last().bottom() + 1 + 6;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::chatBackground());
        const QList<QRect> all = rects();
        for (int i = 0; i < rows_.size(); ++i) {
            const BubbleState state{.highlighted = highlighted.contains(rows_[i].id),
                                    .selecting = selecting,
                                    .selected = selected.contains(rows_[i].id)};
            if (state.selected) {
                QColor tint = AppColors::primary();
                tint.setAlphaF(0.14);
                painter.fillRect(QRect(0, all[i].top(), width(), all[i].height()), tint);
            }
            BubbleRow row = rows_[i];
            row.selecting = selecting;
            BubblePainter::paint(&painter, all[i], row, state);
        }
    }

private:
    QList<BubbleRow> rows_;
};
