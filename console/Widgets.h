// The window's own widgets and fonts: the list's line drawing, the group
// boxes, the file handle radio buttons, and the fonts of captions and list.
#pragma once

#include <QFont>
#include <QGroupBox>
#include <QObject>
#include <QRadioButton>
#include <QStyledItemDelegate>

#include <functional>

// Every push button of the window has this size; the list's lines this height.
constexpr int ButtonWidth = 125;
constexpr int ButtonHeight = 25;
constexpr int ListLineHeight = 14;

// The list's lines: every line the same height, whatever the font's own
// spacing, and the text drawn one cell per character, a control character as
// a dim placeholder. The item keeps the true characters; only the drawing
// differs, so the columns stay aligned and nothing in a line hides the rest.
class ListLineDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// A group box as the window's groups look: a 1-pixel border in the palette's
// mid tone with corners of radius 2, its top edge 6 pixels below the box's
// top (so the caption sits on the edge, as the layout's positions assume),
// and the caption 7 pixels from the left, where the border is left out. The
// box paints itself: a style sheet gives the same picture, but restyles
// every control inside it and makes the window's first paint slower.
class CaptionedBox : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    static constexpr int FrameTop = 6;
    static constexpr int CaptionLeft = 7;
    static constexpr int CaptionRoom = 2;
    static constexpr int Radius = 2;

    // The border, from the four corners as drawBorder draws them, over the
    // window's background: antialiased arcs cost far more than copying the
    // few pixels they touch, and every box has the same corners. Over a
    // background that is not one colour, or on a screen that scales the
    // window's pixels, the border is drawn in full.
    void paintBorder(QPainter& painter, const QRect& frame) const;

    // Edge by edge (bottom, right, left, top): a 1-pixel bar between the
    // corners, then at each end of it a 45-degree arc of a 1-pixel pen,
    // antialiased, that bends it towards the next edge; the two arcs of a
    // corner meet on its diagonal. The order and the arcs' directions are
    // part of the picture: the antialiased corner pixels depend on them.
    static void drawBorder(QPainter& painter, const QRect& frame, const QColor& color);
};

// A radio button that answers a click anywhere in its control, not only over
// its indicator and caption: the file handles are small targets otherwise.
class WholeAreaRadioButton : public QRadioButton {
  public:
    using QRadioButton::QRadioButton;

  protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Hands a double-click of the left button on the widget it watches to a
// function, and keeps it from the widget.
class LeftDoubleClick : public QObject {
  public:
    LeftDoubleClick(QObject* parent, std::function<void()> then);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<void()> then_;
};

// The style's focus frame over the edge of the widget it watches while that
// has the focus: the list shows its focus on its current line, and without
// lines the style would show none.
class FocusRing : public QWidget {
  public:
    explicit FocusRing(QWidget* watched);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
};

// The window's font: sans-serif, as large as lets the widest caption fit its button.
QFont WindowFont();

// The list's font: fixed pitch, 11 pixels.
QFont ListFont();
