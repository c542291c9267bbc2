#include "Widgets.h"

#include "TextPieces.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>

#include <cstdint>
#include <utility>

namespace {

// The placeholder cell of a control character, drawn dimmer than the text.
constexpr char16_t ControlPlaceholder = u'\u00B7'; // middle dot

QColor Blend(const QColor& a, const QColor& b) {
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

bool IsControlCell(QChar c) {
    return c.unicode() < 0x100 && IsControlCharacter(static_cast<std::uint8_t>(c.unicode()));
}

// The width a push button asks for with `caption` in `font`, found as the
// button finds it (the caption's size, grown by the style's margins) without
// making one: a button made only to be asked costs as much as a visible one.
int ButtonWidthFor(const QString& caption, const QFont& font) {
    QStyleOptionButton option;
    option.fontMetrics = QFontMetrics(font);
    option.text = caption;
    option.state = QStyle::State_Enabled | QStyle::State_Raised;
    const QSize text = option.fontMetrics.size(Qt::TextShowMnemonic, caption);
    option.rect = QRect(QPoint(0, 0), text);
    return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &option, text).width();
}

} // namespace

QSize ListLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(ListLineHeight);
    return size;
}

void ListLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    const QWidget* widget = item.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    // Where the style would put the text, with its margin.
    QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    area.adjust(margin, 0, -margin, 0);
    // The item's own text: the style's copy has its line breaks turned
    // into line separators.
    const QString text = index.data(Qt::DisplayRole).toString();
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter,
                       widget); // background, selection

    const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled)  ? QPalette::Disabled
                                       : !(item.state & QStyle::State_Active) ? QPalette::Inactive
                                                                              : QPalette::Normal;
    const bool selected = item.state & QStyle::State_Selected;
    const QColor ink =
        item.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor dim =
        Blend(ink, item.palette.color(group, selected ? QPalette::Highlight : QPalette::Base));

    painter->save();
    painter->setClipRect(area);
    painter->setFont(item.font);
    // One cell per character, each at its own place, so that a
    // placeholder takes exactly the room of the character it stands for.
    const qreal cell = QFontMetricsF(item.font).horizontalAdvance(QLatin1Char('0'));
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    for (qsizetype at = 0; at < text.size(); ++at) {
        const bool control = IsControlCell(text[at]);
        const QRectF place(area.left() + at * cell, area.top(), 2 * cell, area.height());
        painter->setPen(control ? dim : ink);
        painter->drawText(place, flags, QString(control ? QChar(ControlPlaceholder) : text[at]));
    }
    painter->restore();
}

void CaptionedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect frame = rect().adjusted(0, FrameTop, 0, 0);
    QRect caption;
    if (!title().isEmpty()) {
        const QFontMetrics metrics = fontMetrics();
        // The caption's place: its text and one blank, with 2 pixels of
        // room either side; the text stands in the middle of it.
        const int width = metrics.size(Qt::TextShowMnemonic, title() + QLatin1Char(' ')).width();
        caption = QRect(CaptionLeft, 0, width + 2 * CaptionRoom, metrics.height());
        painter.setClipRegion(QRegion(rect()) - caption);
    }
    paintBorder(painter, frame);
    if (!caption.isNull()) {
        painter.setClipping(false);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(caption.adjusted(CaptionRoom, 0, -CaptionRoom, 0),
                         Qt::AlignCenter | Qt::TextShowMnemonic, title());
    }
}

void CaptionedBox::paintBorder(QPainter& painter, const QRect& frame) const {
    const QColor color = palette().color(QPalette::Mid);
    const QBrush& background = palette().window();
    if (background.style() != Qt::SolidPattern || !color.isValid() ||
        painter.device()->devicePixelRatioF() != 1.0) {
        drawBorder(painter, frame, color);
        return;
    }
    // A frame just large enough to hold the four corners and a pixel of
    // each edge between them, drawn once per pair of colours.
    constexpr int Corner = Radius + 1; // the pixels an arc touches
    constexpr int Small = 2 * Corner + 1;
    static QImage corners;
    static QRgb cornersFor[2] = {0, 0};
    const QRgb key[2] = {color.rgba(), background.color().rgba()};
    if (corners.isNull() || cornersFor[0] != key[0] || cornersFor[1] != key[1]) {
        corners = QImage(Small, Small, QImage::Format_RGB32);
        corners.fill(background.color());
        QPainter small(&corners);
        drawBorder(small, corners.rect(), color);
        cornersFor[0] = key[0];
        cornersFor[1] = key[1];
    }
    const int far = Small - Corner;
    painter.fillRect(frame.left() + Corner, frame.top(), frame.width() - 2 * Corner, 1, color);
    painter.fillRect(frame.left() + Corner, frame.bottom(), frame.width() - 2 * Corner, 1, color);
    painter.fillRect(frame.left(), frame.top() + Corner, 1, frame.height() - 2 * Corner, color);
    painter.fillRect(frame.right(), frame.top() + Corner, 1, frame.height() - 2 * Corner, color);
    const int right = frame.right() + 1 - Corner;
    const int bottom = frame.bottom() + 1 - Corner;
    painter.drawImage(QPoint(frame.left(), frame.top()), corners, QRect(0, 0, Corner, Corner));
    painter.drawImage(QPoint(right, frame.top()), corners, QRect(far, 0, Corner, Corner));
    painter.drawImage(QPoint(frame.left(), bottom), corners, QRect(0, far, Corner, Corner));
    painter.drawImage(QPoint(right, bottom), corners, QRect(far, far, Corner, Corner));
}

void CaptionedBox::drawBorder(QPainter& painter, const QRect& frame, const QColor& color) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF f(frame);
    const qreal side = 2 * Radius;
    const qreal left = f.left();
    const qreal top = f.top();
    // The left of the right-hand corners' squares, the top of the lower ones.
    const qreal right = f.right() - side;
    const qreal bottom = f.bottom() - side;
    struct Arc {
        qreal x, y;      // the corner square's top left
        int start, span; // in degrees
    };
    const struct {
        QRectF bar;
        Arc first, second;
    } edges[] = {
        {{left + Radius, f.bottom() - 1, f.width() - side, 1},
         {left, bottom, 270, -45},
         {right, bottom, 270, 45}},
        {{f.right() - 1, top + Radius, 1, f.height() - side},
         {right, top, 45, -45},
         {right, bottom, 315, 45}},
        {{left, top + Radius, 1, f.height() - side}, {left, top, 135, 45}, {left, bottom, 180, 45}},
        {{left + Radius, top, f.width() - side, 1}, {left, top, 135, -45}, {right, top, 45, 45}},
    };
    const QPen pen(color, 1, Qt::SolidLine, Qt::SquareCap);
    for (const auto& edge : edges) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRect(edge.bar);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        for (const Arc& arc : {edge.first, edge.second}) {
            // The pen's middle runs half a pixel inside the square.
            const QRectF circle(arc.x + 0.5, arc.y + 0.5, side - 1, side - 1);
            painter.drawArc(circle, arc.start * 16, arc.span * 16);
        }
    }
}

LeftDoubleClick::LeftDoubleClick(QObject* parent, std::function<void()> then)
    : QObject(parent), then_(std::move(then)) {}

bool LeftDoubleClick::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        then_();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

FocusRing::FocusRing(QWidget* watched) : QWidget(watched) {
    setObjectName(watched->objectName() + QStringLiteral("FocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    watched->installEventFilter(this);
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::FocusIn:
        setGeometry(widget->rect());
        raise();
        show();
        break;
    case QEvent::FocusOut:
        hide();
        break;
    case QEvent::Resize:
        setGeometry(widget->rect());
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect();
    option.backgroundColor = palette().color(QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

QFont WindowFont() {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    for (int pixels = 11; pixels > 6; --pixels) {
        font.setPixelSize(pixels);
        if (ButtonWidthFor(QStringLiteral("CARD NOT AVAILABLE"), font) <= ButtonWidth) {
            break;
        }
    }
    return font;
}

QFont ListFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(11);
    return font;
}
