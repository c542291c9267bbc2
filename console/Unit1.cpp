#include "Unit1.h"

#include "Arguments.h"
#include "Constants.h"
#include "Display.h"
#include "Failure.h"
#include "Link.h"
#include "Listing.h"
#include "LocalFile.h"
#include "Serial.h"
#include "TextPieces.h"
#include "Transfer.h"
#include "WarmUp.h"
#include "Widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QIdentityProxyModel>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScreen>
#include <QSpinBox>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>

namespace {

constexpr int ClientWidth = 978;
constexpr int ClientHeight = 609;

// The upload's progress label is shown anew at most this often.
constexpr auto ProgressStep = std::chrono::milliseconds(100);

const QString StatusWait = QStringLiteral("Status: Wait");
const QString StatusOk = QStringLiteral("Status: Command OK");
const QString StatusError = QStringLiteral("Status: Command ERROR");
const QString PortOpenText = QStringLiteral("Serial Port Open");
const QString PortClosedText = QStringLiteral("Serial Port Closed");

// Lets the window repaint while a command waits; input stays queued.
void KeepPainted() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// A device path or a platform text, for showing.
QString LocalText(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString Latin1Line(const std::string& line) {
    return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

// An edit's text as the bytes the commands take.
std::string EditBytes(const QLineEdit* edit) {
    return edit->text().toLatin1().toStdString();
}

// A file dialog's path as the system names the file.
std::filesystem::path LocalPath(const QString& path) {
#if defined(Q_OS_WIN)
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// The file dialog's model as the toolkit gives it, but for the picture in
// the header of its name column: the file system model makes a new one for
// every call (a blank 16 x 1 pixels, to indent the title as far as the file
// icons below it), so that each paint of the header leaves another pixmap in
// the toolkit's pixmap cache. This gives the same blank each time, as one
// icon, drawn and cached once.
class KeptHeaderPicture : public QIdentityProxyModel {
  public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        QVariant data = QIdentityProxyModel::headerData(section, orientation, role);
        if (role != Qt::DecorationRole || data.typeId() != QMetaType::QImage) {
            return data;
        }
        if (picture_.isNull() || pictureOf_ != data.value<QImage>()) {
            pictureOf_ = data.value<QImage>();
            picture_ = QIcon(QPixmap::fromImage(pictureOf_));
        }
        return picture_;
    }

  private:
    mutable QImage pictureOf_;
    mutable QIcon picture_;
};

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    OpenDialog1 = [this] {
        return chooseFile(openFileDialog_, QFileDialog::AcceptOpen, QString());
    };
    DetectPorts = &SerialListPorts;
    SaveDialog1 = [this] {
        return chooseFile(saveFileDialog_, QFileDialog::AcceptSave,
                          QStringLiteral("Save lines as"));
    };
    buildWindow();
    connectHandlers();
    SetWaitHook(&KeepPainted);
}

TForm1::~TForm1() {
    SetWaitHook(nullptr);
}

// ---------------------------------------------------------------------------
// The table of controls

namespace {

using F = TForm1;
constexpr bool Command = true;    // switched by EnableButtons and DisableButtons
constexpr bool NoCommand = false; // switched on its own, or never

// A control's member and its object name, which is the member's name.
#define CONTROL(member) &F::member, #member

// The window's layout, group by group: each group box, then what it holds.
// Positions are the client area's. A row without a size is a button (every
// button is ButtonWidth x ButtonHeight) or a label (it sizes itself to its
// text). The radio buttons all run FileHandleRadioButton1Click. Each row's
// first line says what the control is and what a screen reader calls it
// (nullptr: its caption) and says of it; the second where it sits and what
// it runs. A button's description is what it sends, by the commands' names.
// clang-format off
constexpr TForm1::Control ControlTable[] = {
    // control                        caption or text       accessible name            accessible description
    //                                group box       left  top handler                          command    size
    {CONTROL(GroupBox2),              "Filesystem",         nullptr,                   "Card and file commands",
                                      nullptr,          8,   8, nullptr,                         NoCommand, 153, 593},
    {CONTROL(MOUNTButton),            "MOUNT",              nullptr,                   "Sends MOUNT to the device",
                                      &F::GroupBox2,   24,  24, &F::MOUNTButtonClick,            Command},
    {CONTROL(UNMOUNTButton),          "UNMOUNT",            nullptr,                   "Sends UNMOUNT to the device",
                                      &F::GroupBox2,   24,  56, &F::UNMOUNTButtonClick,          Command},
    {CONTROL(DIRButton),              "DIR",                nullptr,                   "Sends DIR and lists the current directory in the device output",
                                      &F::GroupBox2,   24,  88, &F::DIRButtonClick,              Command},
    {CONTROL(OPENButton),             "OPEN",               nullptr,                   "Sends OPEN FILE for reading, the name in Parameter 1, on the chosen file handle",
                                      &F::GroupBox2,   24, 120, &F::OPENButtonClick,             Command},
    {CONTROL(CLOSEButton),            "CLOSE",              nullptr,                   "Sends CLOSE FILE for the chosen file handle, with the PC's date and time",
                                      &F::GroupBox2,   24, 152, &F::CLOSEButtonClick,            Command},
    {CONTROL(READButton),             "READ",               nullptr,                   "Sends READ FILE for 512 bytes of the chosen file handle and shows them in the device output",
                                      &F::GroupBox2,   24, 184, &F::READButtonClick,             Command},
    {CONTROL(WRITEButton),            "WRITE",              nullptr,                   "Uploads a PC file: OPEN FILE for writing, WRITE FILE per 512 bytes, CLOSE FILE",
                                      &F::GroupBox2,   24, 216, &F::WRITEButtonClick,            Command},
    {CONTROL(FORMATButton),           "FORMAT",             nullptr,                   "Sends FORMAT with the volume label KORVE: formats the card",
                                      &F::GroupBox2,   24, 248, &F::FORMATButtonClick,           Command},
    {CONTROL(CREATEDIRButton),        "CREATE DIR",         nullptr,                   "Sends CREATE DIR, the name in Parameter 1, with the PC's date and time",
                                      &F::GroupBox2,   24, 280, &F::CREATEDIRButtonClick,        Command},
    {CONTROL(CHANGEDIRButton),        "CHANGE DIR",         nullptr,                   "Sends CHANGE DIR, the name in Parameter 1",
                                      &F::GroupBox2,   24, 312, &F::CHANGEDIRButtonClick,        Command},
    {CONTROL(SEEKButton),             "SEEK",               nullptr,                   "Sends SEEK to the position in Parameter 1 from the start, on the chosen file handle",
                                      &F::GroupBox2,   24, 344, &F::SEEKButtonClick,             Command},
    {CONTROL(RENAMEButton),           "RENAME",             nullptr,                   "Sends RENAME from the name in Parameter 1 to the name in Parameter 2",
                                      &F::GroupBox2,   24, 376, &F::RENAMEButtonClick,           Command},
    {CONTROL(REMOVEButton),           "REMOVE",             nullptr,                   "Sends REMOVE, the name in Parameter 1",
                                      &F::GroupBox2,   24, 408, &F::REMOVEButtonClick,           Command},
    {CONTROL(CARDSTATUSButton),       "CARD STATUS",        nullptr,                   "Sends CARD STATUS and lists the card's state in the device output",
                                      &F::GroupBox2,   24, 440, &F::CARDSTATUSButtonClick,       Command},
    {CONTROL(TELLButton),             "TELL",               nullptr,                   "Sends TELL for the chosen file handle and puts the position into Parameter 1",
                                      &F::GroupBox2,   24, 472, &F::TELLButtonClick,             Command},
    {CONTROL(Label2),                 "Parameter 1",        nullptr,                   nullptr,
                                      &F::GroupBox2,   24, 512},
    {CONTROL(ParameterEdit1),         "",                   "Parameter 1",             "A card name or a position: for OPEN, CREATE DIR, CHANGE DIR, RENAME, REMOVE, SEEK and TELL",
                                      &F::GroupBox2,   24, 528, nullptr,                         NoCommand, 129,  21},
    {CONTROL(Label3),                 "Parameter 2",        nullptr,                   nullptr,
                                      &F::GroupBox2,   24, 552},
    {CONTROL(ParameterEdit2),         "",                   "Parameter 2",             "The new name for RENAME",
                                      &F::GroupBox2,   24, 568, nullptr,                         NoCommand, 129,  21},

    {CONTROL(GroupBox1),              "USB",                nullptr,                   "The card on the device's USB side",
                                      nullptr,        168,   8, nullptr,                         NoCommand, 153, 217},
    {CONTROL(CONNECTButton),          "CONNECT",            nullptr,                   "Sends USB CONNECT to the device",
                                      &F::GroupBox1,  184,  24, &F::CONNECTButtonClick,          Command},
    {CONTROL(DISCONNECTButton),       "DISCONNECT",         nullptr,                   "Sends USB DISCONNECT to the device",
                                      &F::GroupBox1,  184,  56, &F::DISCONNECTButtonClick,       Command},
    {CONTROL(CARDAVAILABLEButton),    "CARD AVAILABLE",     nullptr,                   "Sends CARD AVAILABLE to the device",
                                      &F::GroupBox1,  184,  88, &F::CARDAVAILABLEButtonClick,    Command},
    {CONTROL(CARDNOTAVAILABLEButton), "CARD NOT AVAILABLE", nullptr,                   "Sends CARD NOT AVAILABLE to the device",
                                      &F::GroupBox1,  184, 120, &F::CARDNOTAVAILABLEButtonClick, Command},
    {CONTROL(WRITEENABLEButton),      "WRITE ENABLE",       nullptr,                   "Sends USB WRITE ENABLE to the device",
                                      &F::GroupBox1,  184, 152, &F::WRITEENABLEButtonClick,      Command},
    {CONTROL(WRITEDISABLEButton),     "WRITE DISABLE",      nullptr,                   "Sends USB WRITE DISABLE to the device",
                                      &F::GroupBox1,  184, 184, &F::WRITEDISABLEButtonClick,     Command},

    {CONTROL(GroupBox5),              "IO Port",            nullptr,                   "The device's 16-bit digital I/O port",
                                      nullptr,        168, 232, nullptr,                         NoCommand, 153, 273},
    {CONTROL(DirectionEdit),          "0",                  "Direction value",         "The number DIRECTION sends, its low 16 bits",
                                      &F::GroupBox5,  184, 248, nullptr,                         NoCommand, 125,  21},
    {CONTROL(DIRECTIONButton),        "DIRECTION",          nullptr,                   "Sends PORT DIRECTION with the direction value",
                                      &F::GroupBox5,  184, 272, &F::DIRECTIONButtonClick,        Command},
    {CONTROL(WriteOutputEdit),        "0",                  "Write output value",      "The number WRITE OUTPUT sends, its low 16 bits",
                                      &F::GroupBox5,  184, 312, nullptr,                         NoCommand, 125,  21},
    {CONTROL(WRITEOUTPUTButton),      "WRITE OUTPUT",       nullptr,                   "Sends PORT WRITE OUTPUT with the write output value",
                                      &F::GroupBox5,  184, 336, &F::WRITEOUTPUTButtonClick,      Command},
    {CONTROL(PullUpEdit),             "0",                  "Pull-up value",           "The number PULLUP sends, its low 16 bits",
                                      &F::GroupBox5,  184, 376, nullptr,                         NoCommand, 125,  21},
    {CONTROL(PULLUPButton),           "PULLUP",             nullptr,                   "Sends PORT PULLUP with the pull-up value",
                                      &F::GroupBox5,  184, 400, &F::PULLUPButtonClick,           Command},
    {CONTROL(ReadInputEdit),          "0",                  "Input value",             "The input value READ INPUT brought back",
                                      &F::GroupBox5,  184, 440, nullptr,                         NoCommand, 125,  21},
    {CONTROL(READINPUTButton),        "READ INPUT",         nullptr,                   "Sends PORT READ INPUT and shows the input value",
                                      &F::GroupBox5,  184, 464, &F::READINPUTButtonClick,        Command},

    {CONTROL(Filesystem),             "Filesystem",         "Filesystem file handle",  "The file handle the file commands use",
                                      nullptr,        168, 512, nullptr,                         NoCommand, 153,  89},
    {CONTROL(FileHandleRadioButton1), "Filehandle 1",       nullptr,                   "OPEN, CLOSE, READ, WRITE, SEEK and TELL use file handle 1",
                                      &F::Filesystem, 176, 528, &F::FileHandleRadioButton1Click, Command,   113,  17},
    {CONTROL(FileHandleRadioButton2), "Filehandle 2",       nullptr,                   "OPEN, CLOSE, READ, WRITE, SEEK and TELL use file handle 2",
                                      &F::Filesystem, 176, 544, &F::FileHandleRadioButton1Click, Command,   113,  17},
    {CONTROL(FileHandleRadioButton3), "Filehandle 3",       nullptr,                   "OPEN, CLOSE, READ, WRITE, SEEK and TELL use file handle 3",
                                      &F::Filesystem, 176, 560, &F::FileHandleRadioButton1Click, Command,   113,  17},
    {CONTROL(FileHandleRadioButton4), "Filehandle 4",       nullptr,                   "OPEN, CLOSE, READ, WRITE, SEEK and TELL use file handle 4",
                                      &F::Filesystem, 176, 576, &F::FileHandleRadioButton1Click, Command,   113,  17},

    {CONTROL(GroupBox4),              "Display",            nullptr,                   "The device's text display",
                                      nullptr,        328,   8, nullptr,                         NoCommand, 153, 217},
    {CONTROL(INITDISPLAYButton),      "INIT",               nullptr,                   "Sends DISPLAY INIT to the device",
                                      &F::GroupBox4,  344,  24, &F::INITDISPLAYButtonClick,      Command},
    {CONTROL(CLEARDISPLAYButton),     "CLEAR",              nullptr,                   "Sends DISPLAY CLEAR to the device",
                                      &F::GroupBox4,  344,  56, &F::CLEARDISPLAYButtonClick,     Command},
    {CONTROL(DISPLAYONButton),        "ON",                 nullptr,                   "Sends DISPLAY ON/OFF with 1: switches the display on",
                                      &F::GroupBox4,  344,  88, &F::DISPLAYONButtonClick,        Command},
    {CONTROL(DISPLAYOFFButton),       "OFF",                nullptr,                   "Sends DISPLAY ON/OFF with 0: switches the display off",
                                      &F::GroupBox4,  344, 120, &F::DISPLAYOFFButtonClick,       Command},
    {CONTROL(DISPLAYWRITEButton),     "WRITE",              "WRITE to display",        "Sends DISPLAY WRITE twice: \"Hallo Welt!\" on the first line, \"Hello World!\" on the second",
                                      &F::GroupBox4,  344, 152, &F::DISPLAYWRITEButtonClick,     Command},

    {CONTROL(GroupBox6),              "",                   "Firmware",                "The device's firmware version",
                                      nullptr,        328, 232, nullptr,                         NoCommand, 153, 137},
    {CONTROL(FIRMWAREButton),         "FIRMWARE",           nullptr,                   "Sends FIRMWARE VERSION and shows the version",
                                      &F::GroupBox6,  344, 248, &F::FIRMWAREButtonClick,         Command},
    {CONTROL(FirmwareEdit),           "",                   "Firmware version",        "The version FIRMWARE brought back",
                                      &F::GroupBox6,  344, 280, nullptr,                         NoCommand, 125,  21},

    {CONTROL(GroupBox3),              "Serial",             nullptr,                   "The serial port and the status of the last command",
                                      nullptr,        328, 376, nullptr,                         NoCommand, 153, 225},
    {CONTROL(StatusLabel),            "Status",             "Status",                  "The outcome of the last command",
                                      &F::GroupBox3,  344, 400},
    {CONTROL(SectorLabel),            "Sector",             "Upload progress",         "The sectors of 512 bytes WRITE has sent",
                                      &F::GroupBox3,  344, 424},
    {CONTROL(PortLabel),              "Serial Port Closed", "Serial port",             "Whether the serial port is open",
                                      &F::GroupBox3,  344, 448},
    // Its description, the port and its device, is updatePortDescription's.
    {CONTROL(CSpinEdit1),             nullptr,              "COM port number",         nullptr,
                                      &F::GroupBox3,  344, 464, &F::CSpinEdit1Change,            NoCommand, 125,  22},
    {CONTROL(OPENSERIALButton),       "OPEN SERIAL",        nullptr,                   "Opens the COM port chosen",
                                      &F::GroupBox3,  344, 496, &F::OPENSERIALButtonClick,       NoCommand},
    {CONTROL(BAUDRATEButton),         "BAUD 115200",        nullptr,                   "Switches the link to 115200 baud: PING, SET BAUD RATE 115200, reopens the port; PING at 115200 if 9600 is not answered",
                                      &F::GroupBox3,  344, 528, &F::BAUDRATEButtonClick,         Command},
    {CONTROL(PingButton),             "PING",               nullptr,                   "Sends PING and adds \"Ping ok\" or \"Ping failed\" to the device output",
                                      &F::GroupBox3,  344, 560, &F::PingButtonClick,             Command},

    {CONTROL(ListBox1),               nullptr,              "Device output",           "What the commands brought back, a line each; double-click a directory to enter it, a file to read it",
                                      nullptr,        488,  16, &F::ListBox1DblClick,            NoCommand, 481, 585},
};
// clang-format on

#undef CONTROL

// Only a button, a radio button, the spin edit and the list have an event to
// run a handler on.
constexpr bool HasEvent(const TForm1::Control::Member& member) {
    return std::holds_alternative<QPushButton * TForm1::*>(member) ||
           std::holds_alternative<QRadioButton * TForm1::*>(member) ||
           std::holds_alternative<QSpinBox * TForm1::*>(member) ||
           std::holds_alternative<QListWidget * TForm1::*>(member);
}
static_assert(std::ranges::all_of(ControlTable, [](const TForm1::Control& row) {
    return row.handler == nullptr || HasEvent(row.member);
}));

// The accessible name of a label that shows a state: its text where that
// begins with what the label holds, else what it holds and then the text
// (what it holds alone while the text is blank).
QString StateLabelName(const char* holds, const QString& text) {
    const QString name = QString::fromLatin1(holds);
    const QString shown = text.trimmed();
    if (shown.isEmpty()) {
        return name;
    }
    if (shown.startsWith(name, Qt::CaseInsensitive)) {
        return shown;
    }
    return name + QStringLiteral(": ") + shown;
}

// A new control of the row's kind in `parent`, with its caption or text.
template <class Kind> Kind* Make(const TForm1::Control& row, QWidget* parent) {
    const QString caption = QString::fromLatin1(row.caption);
    if constexpr (std::is_same_v<Kind, QGroupBox>) {
        return new CaptionedBox(caption, parent);
    } else if constexpr (std::is_same_v<Kind, QPushButton>) {
        auto* button = new QPushButton(caption, parent);
        button->setAutoDefault(false);
        return button;
    } else if constexpr (std::is_same_v<Kind, QRadioButton>) {
        return new WholeAreaRadioButton(caption, parent);
    } else if constexpr (std::is_same_v<Kind, QLineEdit>) {
        return new QLineEdit(caption, parent);
    } else if constexpr (std::is_same_v<Kind, QLabel>) {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        return label;
    } else {
        return new Kind(parent);
    }
}

} // namespace

std::span<const TForm1::Control> TForm1::Controls() {
    return ControlTable;
}

QWidget* TForm1::Control::in(const TForm1& form) const {
    return std::visit([&](auto control) -> QWidget* { return form.*control; }, member);
}

QSize TForm1::Control::size() const {
    if (std::holds_alternative<QPushButton * TForm1::*>(member)) {
        return {ButtonWidth, ButtonHeight};
    }
    return {width, height};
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
    for (const Control& row : Controls()) {
        QWidget* parent = row.box != nullptr ? static_cast<QWidget*>(this->*row.box) : Panel1;
        QWidget* widget = std::visit(
            [&](auto member) -> QWidget* {
                using Kind =
                    std::remove_pointer_t<std::remove_reference_t<decltype(this->*member)>>;
                return this->*member = Make<Kind>(row, parent);
            },
            row.member);
        widget->setObjectName(QString::fromLatin1(row.name));
        const QPoint origin = row.box != nullptr ? parent->pos() : QPoint(0, 0);
        widget->setGeometry(QRect(QPoint(row.left, row.top) - origin, row.size()));
        if (row.accessibleDescription != nullptr) {
            widget->setAccessibleDescription(QString::fromLatin1(row.accessibleDescription));
        }
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            setLabel(label, QString::fromLatin1(row.caption)); // names it too
        } else if (row.accessibleName != nullptr) {
            widget->setAccessibleName(QString::fromLatin1(row.accessibleName));
        }
    }
    // The captions over the parameter edits are theirs: a screen reader
    // gives them as the edits' labels.
    Label2->setBuddy(ParameterEdit1);
    Label3->setBuddy(ParameterEdit2);

    FileHandleRadioButton1->setChecked(true);
    // Opaque, so that repainting it during an upload paints the label alone,
    // not the group box beneath it as well.
    SectorLabel->setAutoFillBackground(true);
    CSpinEdit1->setRange(1, 9);
    CSpinEdit1->setValue(1);

    ListBox1->setFont(ListFont());
    ListBox1->setUniformItemSizes(true);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListBox1->setItemDelegate(new ListLineDelegate(ListBox1));
    new FocusRing(ListBox1);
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

void TForm1::wire(QAbstractButton* button, Handler handler) {
    connect(button, &QAbstractButton::clicked, this, [this, handler] { run(handler); });
}

void TForm1::wire(QSpinBox* spin, Handler handler) {
    connect(spin, &QSpinBox::valueChanged, this, [this, handler] { run(handler); });
}

void TForm1::wire(QListWidget* list, Handler handler) {
    list->viewport()->installEventFilter(
        new LeftDoubleClick(list, [this, handler] { run(handler); }));
}

void TForm1::connectHandlers() {
    for (const Control& row : Controls()) {
        std::visit(
            [&](auto member) {
                if constexpr (requires { wire(this->*member, row.handler); }) {
                    if (row.handler != nullptr) {
                        wire(this->*member, row.handler);
                    }
                }
            },
            row.member);
    }

    // The spin edit's tooltip and its menu of the detected ports.
    CSpinEdit1->installEventFilter(this);
    CSpinEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(CSpinEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { showPortMenu(CSpinEdit1->mapToGlobal(at)); });
    // The list's menu, offered only with lines to act on.
    connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const bool any = ListBox1->count() > 0;
        for (QAction* action : ListBox1Menu->actions()) {
            action->setEnabled(any);
        }
        ListBox1Menu->exec(ListBox1->viewport()->mapToGlobal(at));
    });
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
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Shared pieces

// The command controls, in the order of the window's layout.
std::vector<QWidget*> TForm1::CommandControls() const {
    std::vector<QWidget*> controls;
    for (const Control& row : Controls()) {
        if (row.command) {
            controls.push_back(row.in(*this));
        }
    }
    return controls;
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
    FileStamp = ::StampNow();
}

void TForm1::setLabel(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
    // A label that shows a state is called by what it holds and its text,
    // so that its text is read with it. Qt announces the text of a label
    // without a name of its own; a new name is announced as its change.
    for (const Control& row : Controls()) {
        if (row.accessibleName != nullptr && row.in(*this) == label) {
            label->setAccessibleName(StateLabelName(row.accessibleName, text));
            return;
        }
    }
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
    const std::string port = SerialComName(CSpinEdit1->value());
    CSpinEdit1->setAccessibleDescription(QStringLiteral("%1 = %2").arg(
        QString::fromLatin1(port.data()), LocalText(SerialResolvePort(port))));
}

void TForm1::updatePortToolTip() {
    updatePortDescription();
    const std::string port = SerialComName(CSpinEdit1->value());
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
    const std::string port = SerialComName(openPortNumber_);
    const std::string device = SerialResolvePort(port);
    SerialClose();
    enterPortClosed();
    ListBox1->addItem(QStringLiteral("%1: %2 went away")
                          .arg(QString::fromLatin1(port.data()), LocalText(device)));
}

QString TForm1::OpenFailureLine(const QString& port, const SerialOpenError& error) {
    return LocalText(::OpenFailureLine(port.toStdString(), error));
}

// ---------------------------------------------------------------------------
// Connection controls

void TForm1::OPENSERIALButtonClick() {
    const std::string port = SerialComName(CSpinEdit1->value());
    if (SerialOpen(port, LineSettings) == 0) {
        ListBox1->addItem(OpenFailureLine(QString::fromLatin1(port.data()), SerialLastOpenError()));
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
    // Every reopen is OPEN SERIAL's, with the settings it keeps from then on.
    // One that fails leaves no port: OPENSERIALButtonClick has then put the
    // window into the closed state and said why in the list.
    auto reopen = [this](const char* settings) -> Failure {
        LineSettings = settings;
        OPENSERIALButtonClick();
        if (!SerialIsOpen()) {
            return {FailureKind::Port, "the port did not open again"};
        }
        SerialPurgeInput();
        return {};
    };
    Failure failure = reopen(Settings9600);
    if (!failure) {
        failure = SwitchTo115200(reopen);
    }
    setLabel(StatusLabel, failure ? StatusError : StatusOk);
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
    const std::string name = NameArgument(EditBytes(ParameterEdit1));
    statusOutcome(CmdOpenFile(SelectedHandle, name, OpenForReading, EpochStamp));
}

void TForm1::CLOSEButtonClick() {
    StampNow();
    statusWait();
    statusOutcome(CmdCloseFile(SelectedHandle, FileStamp));
}

void TForm1::SEEKButtonClick() {
    statusWait();
    const std::int32_t position = StrToInt(EditBytes(ParameterEdit1)).value_or(0);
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
    const std::string text = NameArgument(EditBytes(ParameterEdit1));
    std::array<std::uint8_t, 11> name{};
    std::copy_n(text.begin(), name.size(), name.begin());
    SerialPurgeInput();
    statusOutcome(CmdChangeDir(name));
}

void TForm1::CREATEDIRButtonClick() {
    StampNow();
    statusWait();
    const std::string name = NameArgument(EditBytes(ParameterEdit1));
    SerialPurgeInput();
    statusOutcome(CmdCreateDir(name, FileStamp));
}

void TForm1::RENAMEButtonClick() {
    StampNow();
    statusWait();
    const std::string first = NameArgument(EditBytes(ParameterEdit1));
    const std::string second = NameArgument(EditBytes(ParameterEdit2));
    SerialPurgeInput();
    statusOutcome(CmdRename(first, second, FileStamp));
}

void TForm1::REMOVEButtonClick() {
    statusWait();
    const std::string name = NameArgument(EditBytes(ParameterEdit1));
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
    LocalInput file;
    // Why it cannot be read is not shown: the status line says only that.
    if (file.open(LocalPath(path), path.toStdString())) {
        setLabel(StatusLabel, StatusError);
        return;
    }
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const std::string name = path.mid(cut + 1).toLatin1().toStdString();

    // The progress is shown at once for the first chunk and then at most every
    // ProgressStep: a label laid out and painted after each of 21 chunks a
    // second at 115200 baud costs more CPU than all the upload's waiting. It
    // counts the bytes sent, a refused chunk's too.
    std::uint32_t sent = 0;
    std::uint32_t shown = 0;
    auto nextShow = std::chrono::steady_clock::now();
    const auto showProgress = [&] {
        setLabel(SectorLabel, Latin1Line(SectorText(sent)));
        SectorLabel->repaint();
        shown = sent;
        nextShow = std::chrono::steady_clock::now() + ProgressStep;
    };
    const auto progress = [&](TransferStep step, std::uint64_t done, std::uint64_t) {
        switch (step) {
        case TransferStep::Opened:
            setLabel(StatusLabel, StatusOk);
            setLabel(SectorLabel, QString(22, QLatin1Char(' ')));
            SectorLabel->repaint();
            return;
        case TransferStep::Block:
        case TransferStep::Refused:
            sent = static_cast<std::uint32_t>(done);
            if (std::chrono::steady_clock::now() >= nextShow) {
                showProgress();
            }
            return;
        case TransferStep::Ended:
            if (shown != sent) {
                showProgress(); // the final count
            }
            return;
        }
    };
    const Failure failure = UploadFile(SelectedHandle, name, FileStamp, file, progress);
    setLabel(StatusLabel, failure ? StatusError : StatusOk);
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
    // Whole entries and a good reply; an answer cut off or run on (the buffer
    // holds 65,535 bytes) is no listing, whatever its last three bytes say.
    setLabel(StatusLabel, ListingIsGood(answer) ? StatusOk : StatusError);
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

// The window's file dialogs are made at their first use and kept, each run
// again for every choice. A dialog made anew for each choice brings icons of
// its own (its file icon provider's, its buttons'), and the toolkit's pixmap
// cache keeps every one of them drawn, to be used never again, until the
// cache is full: about 16 KB more resident memory for each choice, 10 MB for
// an operator who uploads a few hundred files.
QString TForm1::chooseFile(QFileDialog*& dialog, QFileDialog::AcceptMode mode,
                           const QString& caption) {
    if (dialog == nullptr) {
        dialog = new QFileDialog(this, caption);
        dialog->setAcceptMode(mode);
        dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                            : QFileDialog::AnyFile);
        dialog->setProxyModel(new KeptHeaderPicture(dialog));
    }
    // Each choice starts with no name typed, as in a new dialog (where the
    // toolkit draws its own dialog; a native one starts empty by itself), so
    // that Enter does not take the last choice again unseen.
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        name->clear();
    }
    if (dialog->exec() != QDialog::Accepted) {
        return QString();
    }
    return dialog->selectedFiles().value(0);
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
    // Each line's outcome is shown as it comes; the second one stays.
    WriteDisplay(DisplayTestLines(),
                 [this](std::size_t, std::uint8_t reply) { statusOutcome(reply); });
}

namespace {

// The number of an I/O port edit, cut to 16 bits and shown as it is sent.
std::uint16_t TakePortValue(QLineEdit* edit) {
    const std::uint16_t value = PortValue(EditBytes(edit));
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
