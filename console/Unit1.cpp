#include "Unit1.h"

#include "Serial.h"
#include "TextPieces.h"
#include "WarmUp.h"

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScreen>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTime>
#include <QToolTip>

#include <algorithm>
#include <filesystem>
#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <chrono>
#include <span>
#include <string_view>

namespace {

constexpr int ClientWidth = 978;
constexpr int ClientHeight = 609;
constexpr int ButtonWidth = 125;
constexpr int ButtonHeight = 25;
constexpr int ListLineHeight = 14;

constexpr const char* Settings9600 = "9600,N,8,1";
constexpr const char* Settings115200 = "115200,N,8,1";
constexpr std::uint16_t Rate115200 = 1152; // in units of 100 baud

constexpr std::uint8_t OpenForReading = 1;
constexpr std::uint8_t OpenForWriting = 2;
constexpr std::uint8_t SeekFromStart = 0;
constexpr std::uint16_t BlockSize = 512;
// The upload's progress label is shown anew at most this often.
constexpr auto ProgressStep = std::chrono::milliseconds(100);
constexpr std::size_t ReplySize = 3;
constexpr std::size_t MaxDirAnswer = 65535;
constexpr std::size_t DirEntrySize = 32;
constexpr std::string_view FormatLabel = "KORVE   ";
constexpr std::string_view DisplayText1 = "Hallo Welt!     ";
constexpr std::string_view DisplayText2 = "Hello World!    ";
constexpr std::uint8_t DisplayLine2 = 0x40;

const QString StatusWait = QStringLiteral("Status: Wait");
const QString StatusOk = QStringLiteral("Status: Command OK");
const QString StatusError = QStringLiteral("Status: Command ERROR");
const QString PortOpenText = QStringLiteral("Serial Port Open");
const QString PortClosedText = QStringLiteral("Serial Port Closed");

// Lets the window repaint while a command waits; input stays queued.
void KeepPainted() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The placeholder cell of a control character, drawn dimmer than the text.
constexpr char16_t ControlPlaceholder = u'\u00B7'; // middle dot

QColor Blend(const QColor& a, const QColor& b) {
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

bool IsControlCell(QChar c) {
    return c.unicode() < 0x100 && IsControlCharacter(static_cast<std::uint8_t>(c.unicode()));
}

// The list's lines: every line the same height, whatever the font's own
// spacing, and the text drawn one cell per character, a control character as
// a dim placeholder. The item keeps the true characters; only the drawing
// differs, so the columns stay aligned and nothing in a line hides the rest.
class ListLineDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(ListLineHeight);
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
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

        const QPalette::ColorGroup group =
            !(item.state & QStyle::State_Enabled)  ? QPalette::Disabled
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
            painter->drawText(place, flags,
                              QString(control ? QChar(ControlPlaceholder) : text[at]));
        }
        painter->restore();
    }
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
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect frame = rect().adjusted(0, FrameTop, 0, 0);
        QRect caption;
        if (!title().isEmpty()) {
            const QFontMetrics metrics = fontMetrics();
            // The caption's place: its text and one blank, with 2 pixels of
            // room either side; the text stands in the middle of it.
            const int width =
                metrics.size(Qt::TextShowMnemonic, title() + QLatin1Char(' ')).width();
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
    void paintBorder(QPainter& painter, const QRect& frame) const {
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
        painter.fillRect(frame.left() + Corner, frame.bottom(), frame.width() - 2 * Corner, 1,
                         color);
        painter.fillRect(frame.left(), frame.top() + Corner, 1, frame.height() - 2 * Corner, color);
        painter.fillRect(frame.right(), frame.top() + Corner, 1, frame.height() - 2 * Corner,
                         color);
        const int right = frame.right() + 1 - Corner;
        const int bottom = frame.bottom() + 1 - Corner;
        painter.drawImage(QPoint(frame.left(), frame.top()), corners, QRect(0, 0, Corner, Corner));
        painter.drawImage(QPoint(right, frame.top()), corners, QRect(far, 0, Corner, Corner));
        painter.drawImage(QPoint(frame.left(), bottom), corners, QRect(0, far, Corner, Corner));
        painter.drawImage(QPoint(right, bottom), corners, QRect(far, far, Corner, Corner));
    }

    // Edge by edge (bottom, right, left, top): a 1-pixel bar between the
    // corners, then at each end of it a 45-degree arc of a 1-pixel pen,
    // antialiased, that bends it towards the next edge; the two arcs of a
    // corner meet on its diagonal. The order and the arcs' directions are
    // part of the picture: the antialiased corner pixels depend on them.
    static void drawBorder(QPainter& painter, const QRect& frame, const QColor& color) {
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
            {{left, top + Radius, 1, f.height() - side},
             {left, top, 135, 45},
             {left, bottom, 180, 45}},
            {{left + Radius, top, f.width() - side, 1},
             {left, top, 135, -45},
             {right, top, 45, 45}},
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
};

// A radio button that answers a click anywhere in its control, not only over
// its indicator and caption: the file handles are small targets otherwise.
class WholeAreaRadioButton : public QRadioButton {
  public:
    using QRadioButton::QRadioButton;

  protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A device path or a platform text, for showing.
QString LocalText(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString Latin1Line(const std::string& line) {
    return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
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

// The window's font: sans-serif, as large as lets the widest caption fit its button.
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

// Opens a PC file for the upload when it is a regular file, after following
// symlinks. A FIFO, a device or a directory is refused without waiting: open()
// on a FIFO blocks until a writer comes, and /dev/zero never ends.
bool OpenRegularFile(const QString& path, QFile& file) {
#if defined(Q_OS_UNIX)
    // Looked at before it is opened, so that no device is opened at all
    // (opening a serial port raises its modem lines), and again once open,
    // in case the name was pointed elsewhere in between.
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
#else
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(path.toStdWString()), error)) {
        return false;
    }
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly);
#endif
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    OpenDialog1 = [this] { return QFileDialog::getOpenFileName(this); };
    DetectPorts = &SerialListPorts;
    SaveDialog1 = [this] {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Save lines as"));
    };
    buildWindow();
    connectHandlers();
    SetWaitHook(&KeepPainted);
}

TForm1::~TForm1() {
    SetWaitHook(nullptr);
}

void TForm1::buildWindow() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("KORVE Tolvane Testsuite V1.1.5"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(ClientWidth, ClientHeight);
    // The window's image memory is made ready while its controls are built.
    BackingStoreWarmUp memory(this);
    setFont(WindowFont());

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken); // lowered outer, raised inner edge
    Panel1->setGeometry(0, 0, ClientWidth, ClientHeight);

    // Positions are the client area's; a control inside a group box is placed
    // relative to the box. Every control is made inside its parent (made apart
    // and moved in, each would be styled twice) and takes the window's font
    // from it.
    auto place = [](QWidget* widget, const char* name, int left, int top, int width, int height) {
        QWidget* parent = widget->parentWidget();
        widget->setObjectName(QString::fromLatin1(name));
        const QPoint origin = parent->inherits("QGroupBox") ? parent->pos() : QPoint(0, 0);
        widget->setGeometry(left - origin.x(), top - origin.y(), width, height);
    };
    auto group = [&](const char* name, const char* caption, int left, int top, int width,
                     int height) {
        auto* box = new CaptionedBox(QString::fromLatin1(caption), Panel1);
        place(box, name, left, top, width, height);
        return box;
    };
    auto button = [&](QWidget* parent, const char* name, const char* caption, int left, int top) {
        auto* b = new QPushButton(QString::fromLatin1(caption), parent);
        b->setAutoDefault(false);
        place(b, name, left, top, ButtonWidth, ButtonHeight);
        return b;
    };
    auto edit = [&](QWidget* parent, const char* name, const char* text, int left, int top,
                    int width) {
        auto* e = new QLineEdit(QString::fromLatin1(text), parent);
        place(e, name, left, top, width, 21);
        return e;
    };
    auto label = [&](QWidget* parent, const char* name, const char* caption, int left, int top) {
        auto* l = new QLabel(parent);
        l->setTextFormat(Qt::PlainText);
        place(l, name, left, top, 0, 0);
        setLabel(l, QString::fromLatin1(caption));
        return l;
    };

    GroupBox2 = group("GroupBox2", "Filesystem", 8, 8, 153, 593);
    MOUNTButton = button(GroupBox2, "MOUNTButton", "MOUNT", 24, 24);
    UNMOUNTButton = button(GroupBox2, "UNMOUNTButton", "UNMOUNT", 24, 56);
    DIRButton = button(GroupBox2, "DIRButton", "DIR", 24, 88);
    OPENButton = button(GroupBox2, "OPENButton", "OPEN", 24, 120);
    CLOSEButton = button(GroupBox2, "CLOSEButton", "CLOSE", 24, 152);
    READButton = button(GroupBox2, "READButton", "READ", 24, 184);
    WRITEButton = button(GroupBox2, "WRITEButton", "WRITE", 24, 216);
    FORMATButton = button(GroupBox2, "FORMATButton", "FORMAT", 24, 248);
    CREATEDIRButton = button(GroupBox2, "CREATEDIRButton", "CREATE DIR", 24, 280);
    CHANGEDIRButton = button(GroupBox2, "CHANGEDIRButton", "CHANGE DIR", 24, 312);
    SEEKButton = button(GroupBox2, "SEEKButton", "SEEK", 24, 344);
    RENAMEButton = button(GroupBox2, "RENAMEButton", "RENAME", 24, 376);
    REMOVEButton = button(GroupBox2, "REMOVEButton", "REMOVE", 24, 408);
    CARDSTATUSButton = button(GroupBox2, "CARDSTATUSButton", "CARD STATUS", 24, 440);
    TELLButton = button(GroupBox2, "TELLButton", "TELL", 24, 472);
    Label2 = label(GroupBox2, "Label2", "Parameter 1", 24, 512);
    ParameterEdit1 = edit(GroupBox2, "ParameterEdit1", "", 24, 528, 129);
    Label3 = label(GroupBox2, "Label3", "Parameter 2", 24, 552);
    ParameterEdit2 = edit(GroupBox2, "ParameterEdit2", "", 24, 568, 129);

    GroupBox1 = group("GroupBox1", "USB", 168, 8, 153, 217);
    CONNECTButton = button(GroupBox1, "CONNECTButton", "CONNECT", 184, 24);
    DISCONNECTButton = button(GroupBox1, "DISCONNECTButton", "DISCONNECT", 184, 56);
    CARDAVAILABLEButton = button(GroupBox1, "CARDAVAILABLEButton", "CARD AVAILABLE", 184, 88);
    CARDNOTAVAILABLEButton =
        button(GroupBox1, "CARDNOTAVAILABLEButton", "CARD NOT AVAILABLE", 184, 120);
    WRITEENABLEButton = button(GroupBox1, "WRITEENABLEButton", "WRITE ENABLE", 184, 152);
    WRITEDISABLEButton = button(GroupBox1, "WRITEDISABLEButton", "WRITE DISABLE", 184, 184);

    GroupBox5 = group("GroupBox5", "IO Port", 168, 232, 153, 273);
    DirectionEdit = edit(GroupBox5, "DirectionEdit", "0", 184, 248, 125);
    DIRECTIONButton = button(GroupBox5, "DIRECTIONButton", "DIRECTION", 184, 272);
    WriteOutputEdit = edit(GroupBox5, "WriteOutputEdit", "0", 184, 312, 125);
    WRITEOUTPUTButton = button(GroupBox5, "WRITEOUTPUTButton", "WRITE OUTPUT", 184, 336);
    PullUpEdit = edit(GroupBox5, "PullUpEdit", "0", 184, 376, 125);
    PULLUPButton = button(GroupBox5, "PULLUPButton", "PULLUP", 184, 400);
    ReadInputEdit = edit(GroupBox5, "ReadInputEdit", "0", 184, 440, 125);
    READINPUTButton = button(GroupBox5, "READINPUTButton", "READ INPUT", 184, 464);

    Filesystem = group("Filesystem", "Filesystem", 168, 512, 153, 89);
    auto radio = [&](const char* name, const char* caption, int top) {
        auto* r = new WholeAreaRadioButton(QString::fromLatin1(caption), Filesystem);
        place(r, name, 176, top, 113, 17);
        return r;
    };
    FileHandleRadioButton1 = radio("FileHandleRadioButton1", "Filehandle 1", 528);
    FileHandleRadioButton2 = radio("FileHandleRadioButton2", "Filehandle 2", 544);
    FileHandleRadioButton3 = radio("FileHandleRadioButton3", "Filehandle 3", 560);
    FileHandleRadioButton4 = radio("FileHandleRadioButton4", "Filehandle 4", 576);
    FileHandleRadioButton1->setChecked(true);

    GroupBox4 = group("GroupBox4", "Display", 328, 8, 153, 217);
    INITDISPLAYButton = button(GroupBox4, "INITDISPLAYButton", "INIT", 344, 24);
    CLEARDISPLAYButton = button(GroupBox4, "CLEARDISPLAYButton", "CLEAR", 344, 56);
    DISPLAYONButton = button(GroupBox4, "DISPLAYONButton", "ON", 344, 88);
    DISPLAYOFFButton = button(GroupBox4, "DISPLAYOFFButton", "OFF", 344, 120);
    DISPLAYWRITEButton = button(GroupBox4, "DISPLAYWRITEButton", "WRITE", 344, 152);

    GroupBox6 = group("GroupBox6", "", 328, 232, 153, 137);
    FIRMWAREButton = button(GroupBox6, "FIRMWAREButton", "FIRMWARE", 344, 248);
    FirmwareEdit = edit(GroupBox6, "FirmwareEdit", "", 344, 280, 125);

    GroupBox3 = group("GroupBox3", "Serial", 328, 376, 153, 225);
    StatusLabel = label(GroupBox3, "StatusLabel", "Status", 344, 400);
    SectorLabel = label(GroupBox3, "SectorLabel", "Sector", 344, 424);
    // Opaque, so that repainting it during an upload paints the label alone,
    // not the group box beneath it as well.
    SectorLabel->setAutoFillBackground(true);
    PortLabel = label(GroupBox3, "PortLabel", "Serial Port Closed", 344, 448);
    CSpinEdit1 = new QSpinBox(GroupBox3);
    place(CSpinEdit1, "CSpinEdit1", 344, 464, 125, 22);
    CSpinEdit1->setRange(1, 9);
    CSpinEdit1->setValue(1);
    OPENSERIALButton = button(GroupBox3, "OPENSERIALButton", "OPEN SERIAL", 344, 496);
    BAUDRATEButton = button(GroupBox3, "BAUDRATEButton", "BAUD 115200", 344, 528);
    PingButton = button(GroupBox3, "PingButton", "PING", 344, 560);

    ListBox1 = new QListWidget(Panel1);
    place(ListBox1, "ListBox1", 488, 16, 481, 585);
    ListBox1->setFont(ListFont());
    ListBox1->setUniformItemSizes(true);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListBox1->setItemDelegate(new ListLineDelegate(ListBox1));
    ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
    ListBox1Menu = new QMenu(this);
    ListBox1Menu->setObjectName(QStringLiteral("ListBox1Menu"));
    ListBox1Menu->addAction(QStringLiteral("Copy all lines"), this,
                            [this] { run(&TForm1::CopyAllLinesClick); });
    ListBox1Menu->addAction(QStringLiteral("Save lines as..."), this,
                            [this] { run(&TForm1::SaveLinesClick); });

    DisableButtons();
    OPENSERIALButton->setEnabled(true);
    // The spin edit's tooltip is made when it is about to show (see
    // eventFilter): whether the port's device is there is looked up then, and
    // not at start, where on a machine without it the ports would be listed.
    // Its accessible description, which a screen reader may read at any
    // time, holds what is known without looking: the port and its device.
    updatePortDescription();
}

void TForm1::onClick(QPushButton* button, Handler handler) {
    connect(button, &QPushButton::clicked, this, [this, handler] { run(handler); });
}

void TForm1::connectHandlers() {
    onClick(OPENSERIALButton, &TForm1::OPENSERIALButtonClick);
    onClick(BAUDRATEButton, &TForm1::BAUDRATEButtonClick);
    onClick(PingButton, &TForm1::PingButtonClick);
    connect(CSpinEdit1, &QSpinBox::valueChanged, this, [this] { run(&TForm1::CSpinEdit1Change); });
    CSpinEdit1->installEventFilter(this);
    CSpinEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(CSpinEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { showPortMenu(CSpinEdit1->mapToGlobal(at)); });

    onClick(MOUNTButton, &TForm1::MOUNTButtonClick);
    onClick(UNMOUNTButton, &TForm1::UNMOUNTButtonClick);
    onClick(FORMATButton, &TForm1::FORMATButtonClick);
    onClick(CARDSTATUSButton, &TForm1::CARDSTATUSButtonClick);
    onClick(OPENButton, &TForm1::OPENButtonClick);
    onClick(CLOSEButton, &TForm1::CLOSEButtonClick);
    onClick(SEEKButton, &TForm1::SEEKButtonClick);
    onClick(TELLButton, &TForm1::TELLButtonClick);
    onClick(CHANGEDIRButton, &TForm1::CHANGEDIRButtonClick);
    onClick(CREATEDIRButton, &TForm1::CREATEDIRButtonClick);
    onClick(RENAMEButton, &TForm1::RENAMEButtonClick);
    onClick(REMOVEButton, &TForm1::REMOVEButtonClick);
    for (QRadioButton* radio : {FileHandleRadioButton1, FileHandleRadioButton2,
                                FileHandleRadioButton3, FileHandleRadioButton4}) {
        connect(radio, &QRadioButton::clicked, this,
                [this] { run(&TForm1::FileHandleRadioButton1Click); });
    }

    onClick(READButton, &TForm1::READButtonClick);
    onClick(WRITEButton, &TForm1::WRITEButtonClick);
    onClick(DIRButton, &TForm1::DIRButtonClick);
    ListBox1->viewport()->installEventFilter(this);
    connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const bool any = ListBox1->count() > 0;
        for (QAction* action : ListBox1Menu->actions()) {
            action->setEnabled(any);
        }
        ListBox1Menu->exec(ListBox1->viewport()->mapToGlobal(at));
    });

    onClick(CONNECTButton, &TForm1::CONNECTButtonClick);
    onClick(DISCONNECTButton, &TForm1::DISCONNECTButtonClick);
    onClick(CARDAVAILABLEButton, &TForm1::CARDAVAILABLEButtonClick);
    onClick(CARDNOTAVAILABLEButton, &TForm1::CARDNOTAVAILABLEButtonClick);
    onClick(WRITEENABLEButton, &TForm1::WRITEENABLEButtonClick);
    onClick(WRITEDISABLEButton, &TForm1::WRITEDISABLEButtonClick);
    onClick(INITDISPLAYButton, &TForm1::INITDISPLAYButtonClick);
    onClick(CLEARDISPLAYButton, &TForm1::CLEARDISPLAYButtonClick);
    onClick(DISPLAYONButton, &TForm1::DISPLAYONButtonClick);
    onClick(DISPLAYOFFButton, &TForm1::DISPLAYOFFButtonClick);
    onClick(DISPLAYWRITEButton, &TForm1::DISPLAYWRITEButtonClick);
    onClick(DIRECTIONButton, &TForm1::DIRECTIONButtonClick);
    onClick(WRITEOUTPUTButton, &TForm1::WRITEOUTPUTButtonClick);
    onClick(PULLUPButton, &TForm1::PULLUPButtonClick);
    onClick(READINPUTButton, &TForm1::READINPUTButtonClick);
    onClick(FIRMWAREButton, &TForm1::FIRMWAREButtonClick);
}

void TForm1::run(Handler handler) {
    if (running_) {
        return;
    }
    running_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    (this->*handler)();
    closeIfLineDead();
    QApplication::restoreOverrideCursor();
    running_ = false;
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        if (QScreen* shown = screen()) {
            const QRect area = shown->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == CSpinEdit1 && event->type() == QEvent::ToolTip) {
        updatePortToolTip();
    } else if (watched == ListBox1->viewport() && event->type() == QEvent::MouseButtonDblClick &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        run(&TForm1::ListBox1DblClick);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Shared pieces

// The 37 command controls, in the order they are switched.
std::array<QWidget*, 37> TForm1::CommandControls() const {
    return {MOUNTButton,
            UNMOUNTButton,
            OPENButton,
            CLOSEButton,
            READButton,
            WRITEButton,
            FORMATButton,
            CREATEDIRButton,
            CHANGEDIRButton,
            SEEKButton,
            RENAMEButton,
            REMOVEButton,
            WRITEENABLEButton,
            WRITEDISABLEButton,
            CONNECTButton,
            DISCONNECTButton,
            INITDISPLAYButton,
            CLEARDISPLAYButton,
            DIRButton,
            DISPLAYWRITEButton,
            DISPLAYONButton,
            DISPLAYOFFButton,
            BAUDRATEButton,
            CARDSTATUSButton,
            DIRECTIONButton,
            WRITEOUTPUTButton,
            PULLUPButton,
            READINPUTButton,
            CARDAVAILABLEButton,
            CARDNOTAVAILABLEButton,
            TELLButton,
            FIRMWAREButton,
            FileHandleRadioButton1,
            FileHandleRadioButton2,
            FileHandleRadioButton3,
            FileHandleRadioButton4,
            PingButton};
}

void TForm1::EnableButtons() {
    for (QWidget* control : CommandControls()) {
        control->setEnabled(true);
    }
}

void TForm1::DisableButtons() {
    for (QWidget* control : CommandControls()) {
        control->setEnabled(false);
    }
}

void TForm1::StampNow() {
    const QDate date = QDate::currentDate();
    const QTime time = QTime::currentTime();
    FileStamp.seconds = static_cast<std::uint8_t>(time.second());
    FileStamp.hour = static_cast<std::uint8_t>(time.hour());
    FileStamp.minute = static_cast<std::uint8_t>(time.minute());
    FileStamp.day = static_cast<std::uint8_t>(date.day());
    FileStamp.month = static_cast<std::uint8_t>(date.month());
    FileStamp.year = static_cast<std::uint16_t>(date.year());
}

void TForm1::setLabel(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
}

void TForm1::statusWait() {
    // Only the status line changes: its box is repainted at once where the
    // old and the new text stand, not the whole window, so that a short
    // command ends close to its time on the wire.
    const QRect before = StatusLabel->geometry();
    setLabel(StatusLabel, StatusWait);
    GroupBox3->repaint(before.united(StatusLabel->geometry()));
}

void TForm1::statusOutcome(unsigned result) {
    setLabel(StatusLabel, (result & 0xFFu) != 0 ? StatusOk : StatusError);
}

void TForm1::enterPortClosed() {
    DisableButtons();
    OPENSERIALButton->setEnabled(true);
    setLabel(PortLabel, PortClosedText);
}

void TForm1::updatePortDescription() {
    const std::string port = "COM" + std::to_string(CSpinEdit1->value());
    CSpinEdit1->setAccessibleDescription(QStringLiteral("%1 = %2").arg(
        QString::fromLatin1(port.data()), LocalText(SerialResolvePort(port))));
}

void TForm1::updatePortToolTip() {
    updatePortDescription();
    const std::string port = "COM" + std::to_string(CSpinEdit1->value());
    const std::string device = SerialResolvePort(port);
    // A device node (or a link to one) is there; a Windows COM port is no
    // file and is found in the list of the machine's ports.
    std::error_code error;
    bool present = std::filesystem::exists(std::filesystem::path(device), error);
    if (!present && DetectPorts) {
        for (const SerialPortInfo& info : DetectPorts()) {
            present = present || info.name == device || info.device == device;
        }
    }
    CSpinEdit1->setToolTip(
        QStringLiteral("%1 = %2 (%3)")
            .arg(QString::fromLatin1(port.data()), LocalText(device),
                 present ? QStringLiteral("present") : QStringLiteral("not present")));
}

void TForm1::showPortMenu(const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("CSpinEdit1Menu"));
    menu.setToolTipsVisible(true);
    const int number = CSpinEdit1->value();
    const std::vector<SerialPortInfo> ports =
        DetectPorts ? DetectPorts() : std::vector<SerialPortInfo>{};
    if (ports.empty()) {
        menu.addAction(QStringLiteral("No serial ports found"))->setEnabled(false);
    }
    for (const SerialPortInfo& info : ports) {
        QAction* use = menu.addAction(
            QStringLiteral("Use %1 for COM%2").arg(LocalText(info.name), QString::number(number)));
        QString about = LocalText(info.device);
        if (!info.description.empty()) {
            about += QStringLiteral(", ") + LocalText(info.description);
        }
        use->setToolTip(about);
        connect(use, &QAction::triggered, this,
                [this, number, name = info.name] { usePortDevice(number, name); });
    }
    menu.exec(globalPos);
}

void TForm1::usePortDevice(int number, const std::string& device) {
    // As a change of the port number does: the open port is closed first.
    if (SerialIsOpen()) {
        SerialClose();
        enterPortClosed();
    }
    SerialSetPortDevice(number, device);
    updatePortToolTip();
    QToolTip::showText(CSpinEdit1->mapToGlobal(QPoint(0, CSpinEdit1->height())),
                       CSpinEdit1->toolTip(), CSpinEdit1);
}

void TForm1::closeIfLineDead() {
    if (!SerialIsOpen() || !SerialLineDead()) {
        return;
    }
    const std::string port = "COM" + std::to_string(openPortNumber_);
    const std::string device = SerialResolvePort(port);
    SerialClose();
    enterPortClosed();
    ListBox1->addItem(QStringLiteral("%1: %2 went away")
                          .arg(QString::fromLatin1(port.data()), LocalText(device)));
}

QString TForm1::OpenFailureLine(const QString& port, int number, const SerialOpenError& error) {
    const QString device = LocalText(error.device);
    switch (error.failure) {
    case SerialOpenFailure::NoSuchDevice:
        return QStringLiteral("%1: no such device %2; use --com %3=DEVICE")
            .arg(port, device, QString::number(number));
    case SerialOpenFailure::PermissionDenied:
        if (error.group.empty()) {
            return QStringLiteral("%1: permission denied on %2; join the dialout group")
                .arg(port, device);
        }
        // A new group takes effect only in a new login session.
        return QStringLiteral("%1: permission denied on %2; join the %3 group, then log in again")
            .arg(port, device, LocalText(error.group));
    case SerialOpenFailure::Busy:
        return QStringLiteral("%1: %2 is busy; another program has the port open")
            .arg(port, device);
    case SerialOpenFailure::NotASerialPort:
        return QStringLiteral("%1: %2 is not a serial port").arg(port, device);
    case SerialOpenFailure::None:
    case SerialOpenFailure::Other:
        break;
    }
    return QStringLiteral("%1: cannot open %2: %3").arg(port, device, LocalText(error.detail));
}

std::string TForm1::NameArgument(const QLineEdit* edit) {
    return edit->text().toLatin1().toStdString() + std::string(11, ' ');
}

// ---------------------------------------------------------------------------
// Connection controls

void TForm1::OPENSERIALButtonClick() {
    std::string port = "COM2";
    port[3] = static_cast<char>('0' + CSpinEdit1->value());
    if (SerialOpen(port, LineSettings) == 0) {
        ListBox1->addItem(OpenFailureLine(QString::fromLatin1(port.data()), CSpinEdit1->value(),
                                          SerialLastOpenError()));
        // A port that was open has been closed by the attempt.
        if (!OPENSERIALButton->isEnabled()) {
            enterPortClosed();
        }
        return;
    }
    openPortNumber_ = CSpinEdit1->value();
    EnableButtons();
    OPENSERIALButton->setEnabled(false);
    setLabel(PortLabel, PortOpenText);
}

void TForm1::CSpinEdit1Change() {
    SerialClose();
    enterPortClosed();
    updatePortToolTip();
}

void TForm1::BAUDRATEButtonClick() {
    statusWait();
    // A reopen that fails leaves no port; OPENSERIALButtonClick has then put
    // the window into the closed state.
    auto reopen = [this](const char* settings) {
        LineSettings = settings;
        OPENSERIALButtonClick();
        if (!SerialIsOpen()) {
            setLabel(StatusLabel, StatusError);
            return false;
        }
        SerialPurgeInput();
        return true;
    };
    if (!reopen(Settings9600)) {
        return;
    }
    if (CmdPing() != 0) {
        if (CmdSetBaudRate(Rate115200) != 0) {
            if (reopen(Settings115200)) {
                setLabel(StatusLabel, StatusOk);
            }
        } else {
            setLabel(StatusLabel, StatusError);
        }
        return;
    }
    if (reopen(Settings115200)) {
        statusOutcome(CmdPing());
    }
}

void TForm1::PingButtonClick() {
    statusWait();
    if (CmdPing() != 0) {
        setLabel(StatusLabel, StatusOk);
        ListBox1->addItem(QStringLiteral("Ping ok"));
    } else {
        setLabel(StatusLabel, StatusError);
        ListBox1->addItem(QStringLiteral("Ping failed"));
    }
}

// ---------------------------------------------------------------------------
// Card and file operations

void TForm1::MOUNTButtonClick() {
    statusWait();
    statusOutcome(CmdMount());
}

void TForm1::UNMOUNTButtonClick() {
    statusWait();
    statusOutcome(CmdUnmount());
}

void TForm1::FORMATButtonClick() {
    statusWait();
    statusOutcome(CmdFormat(FormatLabel));
}

void TForm1::CARDSTATUSButtonClick() {
    statusWait();
    std::uint8_t status = 0;
    if (CmdCardStatus(status) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    for (const std::string& line : CardStatusLines(status)) {
        ListBox1->addItem(Latin1Line(line));
    }
    setLabel(StatusLabel, StatusOk);
}

void TForm1::OPENButtonClick() {
    statusWait();
    const std::string name = NameArgument(ParameterEdit1);
    statusOutcome(CmdOpenFile(SelectedHandle, name, OpenForReading, EpochStamp));
}

void TForm1::CLOSEButtonClick() {
    StampNow();
    statusWait();
    statusOutcome(CmdCloseFile(SelectedHandle, FileStamp));
}

void TForm1::SEEKButtonClick() {
    statusWait();
    const std::int32_t position =
        StrToInt(ParameterEdit1->text().toLatin1().toStdString()).value_or(0);
    SerialPurgeInput();
    statusOutcome(CmdSeek(SelectedHandle, position, SeekFromStart));
}

void TForm1::TELLButtonClick() {
    statusWait();
    SerialPurgeInput();
    const std::int32_t position = CmdTell(SelectedHandle);
    if (position == -1) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    setLabel(StatusLabel, StatusOk);
    ParameterEdit1->setText(QString::number(position));
}

void TForm1::CHANGEDIRButtonClick() {
    statusWait();
    const std::string text = NameArgument(ParameterEdit1);
    std::array<std::uint8_t, 11> name{};
    std::copy_n(text.begin(), name.size(), name.begin());
    SerialPurgeInput();
    statusOutcome(CmdChangeDir(name));
}

void TForm1::CREATEDIRButtonClick() {
    StampNow();
    statusWait();
    const std::string name = NameArgument(ParameterEdit1);
    SerialPurgeInput();
    statusOutcome(CmdCreateDir(name, FileStamp));
}

void TForm1::RENAMEButtonClick() {
    StampNow();
    statusWait();
    const std::string first = NameArgument(ParameterEdit1);
    const std::string second = NameArgument(ParameterEdit2);
    SerialPurgeInput();
    statusOutcome(CmdRename(first, second, FileStamp));
}

void TForm1::REMOVEButtonClick() {
    statusWait();
    const std::string name = NameArgument(ParameterEdit1);
    SerialPurgeInput();
    statusOutcome(CmdRemove(name));
}

void TForm1::FileHandleRadioButton1Click() {
    const QRadioButton* radios[] = {FileHandleRadioButton1, FileHandleRadioButton2,
                                    FileHandleRadioButton3, FileHandleRadioButton4};
    for (std::uint8_t handle = 0; handle < 4; ++handle) {
        if (radios[handle]->isChecked()) {
            SelectedHandle = handle;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// File read-out and upload

void TForm1::READButtonClick() {
    statusWait();
    const std::uint16_t received = CmdReadFile(SelectedHandle, DataBuffer, BlockSize, 1);
    ListBox1->clear();
    if (received < ReplySize) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    const std::span<const std::uint8_t> answer(DataBuffer.data(), received);
    for (const std::string& line : DumpLines(answer.first(received - ReplySize))) {
        ListBox1->addItem(Latin1Line(line));
    }
    const bool good = ReplyIsGood(answer.last<ReplySize>());
    setLabel(StatusLabel, good ? StatusOk : StatusError);
}

void TForm1::WRITEButtonClick() {
    StampNow();
    const QString path = OpenDialog1 ? OpenDialog1() : QString();
    if (path.isEmpty()) {
        return; // cancelled: nothing sent, the status line as it was
    }
    statusWait();
    QFile file;
    if (!OpenRegularFile(path, file)) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const std::string name = path.mid(cut + 1).toLatin1().toStdString();

    SerialPurgeInput();
    if (CmdOpenFile(SelectedHandle, name, OpenForWriting, FileStamp) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    setLabel(StatusLabel, StatusOk);
    setLabel(SectorLabel, QString(22, QLatin1Char(' ')));
    SectorLabel->repaint();

    // The progress is shown at once for the first chunk and then at most every
    // ProgressStep: a label laid out and painted after each of 21 chunks a
    // second at 115200 baud costs more CPU than all the upload's waiting.
    std::uint32_t sent = 0;
    std::uint32_t shown = 0;
    auto nextShow = std::chrono::steady_clock::now();
    const auto showProgress = [&] {
        setLabel(SectorLabel, Latin1Line(SectorText(sent)));
        SectorLabel->repaint();
        shown = sent;
        nextShow = std::chrono::steady_clock::now() + ProgressStep;
    };
    bool failed = false;
    for (;;) {
        const qint64 got = file.read(reinterpret_cast<char*>(DataBuffer.data()), BlockSize);
        if (got < 0) {
            failed = true; // a read error on the PC file
            break;
        }
        if (got == 0) {
            break;
        }
        const auto size = static_cast<std::uint16_t>(got);
        SerialPurgeInput();
        const std::uint8_t accepted =
            CmdWriteFile(SelectedHandle, std::span(DataBuffer).first(size), size, 1);
        sent += size;
        if (std::chrono::steady_clock::now() >= nextShow) {
            showProgress();
        }
        if (accepted == 0) {
            failed = true;
            break;
        }
    }
    if (shown != sent) {
        showProgress(); // the final count
    }
    file.close();

    SerialPurgeInput();
    const std::uint8_t closed = CmdCloseFile(SelectedHandle, FileStamp);
    setLabel(StatusLabel, !failed && closed != 0 ? StatusOk : StatusError);
}

// ---------------------------------------------------------------------------
// Directory listing and navigation

void TForm1::DIRButtonClick() {
    statusWait();
    const std::uint16_t received = CmdReadDir(std::span(DataBuffer).first(MaxDirAnswer));
    ListBox1->clear();
    const std::span<const std::uint8_t> answer(DataBuffer.data(), received);
    for (const std::string& line : DirectoryLines(answer)) {
        // The line's bytes ride along, so that a double-click sends a name
        // back exactly as the device gave it.
        auto* item = new QListWidgetItem(Latin1Line(line));
        item->setData(Qt::UserRole, QByteArray(line.data(), static_cast<qsizetype>(line.size())));
        ListBox1->addItem(item);
    }
    SerialPurgeInput();
    // A listing is whole 32-byte entries followed by a valid reply; an answer
    // cut off or run on (the buffer holds 65,535 bytes) is none, whatever its
    // last three bytes say. Fewer than three bytes hold no reply to judge.
    const bool good = received >= ReplySize && (received - ReplySize) % DirEntrySize == 0 &&
                      ReplyIsGood(answer.last<ReplySize>());
    setLabel(StatusLabel, good ? StatusOk : StatusError);
}

void TForm1::ListBox1DblClick() {
    StampNow();
    const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QVariant raw = selected.front()->data(Qt::UserRole);
    const QByteArray line = raw.isValid() ? raw.toByteArray() : selected.front()->text().toLatin1();
    const LineEntry entry = ReadListingLine(std::string_view(line.data(), line.size()));
    switch (entry.kind) {
    case LineKind::None:
        return;
    case LineKind::Directory:
        CmdChangeDir(entry.name);
        DIRButtonClick();
        return;
    case LineKind::File:
        break;
    }
    const std::string_view name(reinterpret_cast<const char*>(entry.name.data()),
                                entry.name.size());
    if (CmdOpenFile(SelectedHandle, name, OpenForReading, FileStamp) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    setLabel(StatusLabel, StatusOk);
    if (CmdSeek(SelectedHandle, 0, SeekFromStart) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    setLabel(StatusLabel, StatusOk);
    READButtonClick();
}

QString TForm1::ListLinesText() const {
    QStringList all;
    for (int row = 0; row < ListBox1->count(); ++row) {
        all << ListBox1->item(row)->text();
    }
    return all.join(QLatin1Char('\n'));
}

void TForm1::CopyAllLinesClick() {
    QGuiApplication::clipboard()->setText(ListLinesText());
}

bool TForm1::SaveListLines(const QString& path, QString& error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        error = file.errorString();
        return false;
    }
    QString text = ListLinesText();
    if (!text.isEmpty()) {
        text += QLatin1Char('\n');
    }
    file.write(text.toUtf8());
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

void TForm1::SaveLinesClick() {
    const QString path = SaveDialog1 ? SaveDialog1() : QString();
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!SaveListLines(path, error)) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("Cannot save the lines to %1: %2").arg(path, error));
    }
}

// ---------------------------------------------------------------------------
// Device panels

void TForm1::CONNECTButtonClick() {
    statusWait();
    statusOutcome(CmdUsbConnect());
}

void TForm1::DISCONNECTButtonClick() {
    statusWait();
    statusOutcome(CmdUsbDisconnect());
}

void TForm1::CARDAVAILABLEButtonClick() {
    statusWait();
    statusOutcome(CmdCardAvailable());
}

void TForm1::CARDNOTAVAILABLEButtonClick() {
    statusWait();
    statusOutcome(CmdCardNotAvailable());
}

void TForm1::WRITEENABLEButtonClick() {
    statusWait();
    statusOutcome(CmdWriteEnable());
}

void TForm1::WRITEDISABLEButtonClick() {
    statusWait();
    statusOutcome(CmdWriteDisable());
}

void TForm1::INITDISPLAYButtonClick() {
    statusWait();
    statusOutcome(CmdDisplayInit());
}

void TForm1::CLEARDISPLAYButtonClick() {
    statusWait();
    statusOutcome(CmdDisplayClear());
}

void TForm1::DISPLAYONButtonClick() {
    statusWait();
    statusOutcome(CmdDisplayPower(1));
}

void TForm1::DISPLAYOFFButtonClick() {
    statusWait();
    statusOutcome(CmdDisplayPower(0));
}

void TForm1::DISPLAYWRITEButtonClick() {
    statusWait();
    statusOutcome(
        CmdDisplayWrite(0, static_cast<std::uint8_t>(DisplayText1.size()), AsBytes(DisplayText1)));
    SerialPurgeInput();
    statusOutcome(CmdDisplayWrite(DisplayLine2, static_cast<std::uint8_t>(DisplayText2.size()),
                                  AsBytes(DisplayText2)));
}

namespace {

// The number of an I/O port edit, cut to 16 bits and shown as it is sent.
std::uint16_t TakePortValue(QLineEdit* edit) {
    const std::uint16_t value = PortValue(edit->text().toLatin1().toStdString());
    edit->setText(QString::number(value));
    return value;
}

} // namespace

void TForm1::DIRECTIONButtonClick() {
    statusWait();
    statusOutcome(CmdPortDirection(TakePortValue(DirectionEdit)));
}

void TForm1::WRITEOUTPUTButtonClick() {
    statusWait();
    statusOutcome(CmdPortWrite(TakePortValue(WriteOutputEdit)));
}

void TForm1::PULLUPButtonClick() {
    statusWait();
    statusOutcome(CmdPortPullup(TakePortValue(PullUpEdit)));
}

void TForm1::READINPUTButtonClick() {
    statusWait();
    std::uint16_t value = 0;
    if (CmdPortRead(value) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    ReadInputEdit->setText(QString::number(value));
    setLabel(StatusLabel, StatusOk);
}

void TForm1::FIRMWAREButtonClick() {
    statusWait();
    SerialPurgeInput();
    std::array<std::uint8_t, 3> version{};
    if (CmdFirmwareVersion(version) == 0) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    FirmwareEdit->setText(Latin1Line(FirmwareText(version)));
    setLabel(StatusLabel, StatusOk);
}
