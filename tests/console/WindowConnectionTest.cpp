// The window as built, and its connection controls: OPEN SERIAL, the port
// number, PING and BAUD 115200, against a scripted device and the simulator.
#include "ChildProcess.h"
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QGroupBox>
#include <QMenu>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Checks a window against a table of places and captions, then works its connection controls and
// compares the labels, the list lines and the bytes sent with what is expected. A test maps a COM
// number to a device, opens it with OPEN SERIAL and clicks a button while a scripted peer or the
// simulator answers. The mapping is kept by the serial functions and not by the window, so it has
// to be set before the port is opened. One list of command controls serves both states: all
// disabled while the port is closed, all enabled while it is open.
struct Placement {
    // The object name by which the test looks the widget up; it also labels the row in a failure.
    const char* name;
    // Compared with inherits(), so a class derived from the named Qt class passes as well.
    const char* kind;
    const char* caption;          // nullptr: not checked
    int left, top, width, height; // width 0: sized by its text
};

// Places are measured from the window's corner, not from the group box around the control.
// FileHandleRadioButton1 at 176, 528 therefore sits 8 to the right of and 16 below the corner of
// its box Filesystem at 168, 512. Moving a box means changing the rows of the controls inside it
// too.
const Placement Layout[] = {
    {"Panel1", "QFrame", nullptr, 0, 0, 978, 609},
    {"GroupBox2", "QGroupBox", "Filesystem", 8, 8, 153, 593},
    {"MOUNTButton", "QPushButton", "MOUNT", 24, 24, 125, 25},
    {"UNMOUNTButton", "QPushButton", "UNMOUNT", 24, 56, 125, 25},
    {"DIRButton", "QPushButton", "DIR", 24, 88, 125, 25},
    {"OPENButton", "QPushButton", "OPEN", 24, 120, 125, 25},
    {"CLOSEButton", "QPushButton", "CLOSE", 24, 152, 125, 25},
    {"READButton", "QPushButton", "READ", 24, 184, 125, 25},
    {"WRITEButton", "QPushButton", "WRITE", 24, 216, 125, 25},
    {"FORMATButton", "QPushButton", "FORMAT", 24, 248, 125, 25},
    {"CREATEDIRButton", "QPushButton", "CREATE DIR", 24, 280, 125, 25},
    {"CHANGEDIRButton", "QPushButton", "CHANGE DIR", 24, 312, 125, 25},
    {"SEEKButton", "QPushButton", "SEEK", 24, 344, 125, 25},
    {"RENAMEButton", "QPushButton", "RENAME", 24, 376, 125, 25},
    {"REMOVEButton", "QPushButton", "REMOVE", 24, 408, 125, 25},
    {"CARDSTATUSButton", "QPushButton", "CARD STATUS", 24, 440, 125, 25},
    {"TELLButton", "QPushButton", "TELL", 24, 472, 125, 25},
    {"Label2", "QLabel", "Parameter 1", 24, 512, 0, 0},
    {"ParameterEdit1", "QLineEdit", "", 24, 528, 129, 21},
    {"Label3", "QLabel", "Parameter 2", 24, 552, 0, 0},
    {"ParameterEdit2", "QLineEdit", "", 24, 568, 129, 21},
    {"GroupBox1", "QGroupBox", "USB", 168, 8, 153, 217},
    {"CONNECTButton", "QPushButton", "CONNECT", 184, 24, 125, 25},
    {"DISCONNECTButton", "QPushButton", "DISCONNECT", 184, 56, 125, 25},
    {"CARDAVAILABLEButton", "QPushButton", "CARD AVAILABLE", 184, 88, 125, 25},
    {"CARDNOTAVAILABLEButton", "QPushButton", "CARD NOT AVAILABLE", 184, 120, 125, 25},
    {"WRITEENABLEButton", "QPushButton", "WRITE ENABLE", 184, 152, 125, 25},
    {"WRITEDISABLEButton", "QPushButton", "WRITE DISABLE", 184, 184, 125, 25},
    {"GroupBox5", "QGroupBox", "IO Port", 168, 232, 153, 273},
    {"DirectionEdit", "QLineEdit", "0", 184, 248, 125, 21},
    {"DIRECTIONButton", "QPushButton", "DIRECTION", 184, 272, 125, 25},
    {"WriteOutputEdit", "QLineEdit", "0", 184, 312, 125, 21},
    {"WRITEOUTPUTButton", "QPushButton", "WRITE OUTPUT", 184, 336, 125, 25},
    {"PullUpEdit", "QLineEdit", "0", 184, 376, 125, 21},
    {"PULLUPButton", "QPushButton", "PULLUP", 184, 400, 125, 25},
    {"ReadInputEdit", "QLineEdit", "0", 184, 440, 125, 21},
    {"READINPUTButton", "QPushButton", "READ INPUT", 184, 464, 125, 25},
    {"Filesystem", "QGroupBox", "Filesystem", 168, 512, 153, 89},
    {"FileHandleRadioButton1", "QRadioButton", "Filehandle 1", 176, 528, 113, 17},
    {"FileHandleRadioButton2", "QRadioButton", "Filehandle 2", 176, 544, 113, 17},
    {"FileHandleRadioButton3", "QRadioButton", "Filehandle 3", 176, 560, 113, 17},
    {"FileHandleRadioButton4", "QRadioButton", "Filehandle 4", 176, 576, 113, 17},
    {"GroupBox4", "QGroupBox", "Display", 328, 8, 153, 217},
    {"INITDISPLAYButton", "QPushButton", "INIT", 344, 24, 125, 25},
    {"CLEARDISPLAYButton", "QPushButton", "CLEAR", 344, 56, 125, 25},
    {"DISPLAYONButton", "QPushButton", "ON", 344, 88, 125, 25},
    {"DISPLAYOFFButton", "QPushButton", "OFF", 344, 120, 125, 25},
    {"DISPLAYWRITEButton", "QPushButton", "WRITE", 344, 152, 125, 25},
    {"GroupBox6", "QGroupBox", "", 328, 232, 153, 137},
    {"FIRMWAREButton", "QPushButton", "FIRMWARE", 344, 248, 125, 25},
    {"FirmwareEdit", "QLineEdit", "", 344, 280, 125, 21},
    {"GroupBox3", "QGroupBox", "Serial", 328, 376, 153, 225},
    {"StatusLabel", "QLabel", "Status", 344, 400, 0, 0},
    {"SectorLabel", "QLabel", "Sector", 344, 424, 0, 0},
    {"PortLabel", "QLabel", "Serial Port Closed", 344, 448, 0, 0},
    {"CSpinEdit1", "QSpinBox", nullptr, 344, 464, 125, 22},
    {"OPENSERIALButton", "QPushButton", "OPEN SERIAL", 344, 496, 125, 25},
    {"BAUDRATEButton", "QPushButton", "BAUD 115200", 344, 528, 125, 25},
    {"PingButton", "QPushButton", "PING", 344, 560, 125, 25},
    {"ListBox1", "QListWidget", nullptr, 488, 16, 481, 585},
};

// The 37 controls that EnableButtons and DisableButtons switch.
const char* const CommandControls[] = {
    "MOUNTButton",
    "UNMOUNTButton",
    "OPENButton",
    "CLOSEButton",
    "READButton",
    "WRITEButton",
    "FORMATButton",
    "CREATEDIRButton",
    "CHANGEDIRButton",
    "SEEKButton",
    "RENAMEButton",
    "REMOVEButton",
    "WRITEENABLEButton",
    "WRITEDISABLEButton",
    "CONNECTButton",
    "DISCONNECTButton",
    "INITDISPLAYButton",
    "CLEARDISPLAYButton",
    "DIRButton",
    "DISPLAYWRITEButton",
    "DISPLAYONButton",
    "DISPLAYOFFButton",
    "BAUDRATEButton",
    "CARDSTATUSButton",
    "DIRECTIONButton",
    "WRITEOUTPUTButton",
    "PULLUPButton",
    "READINPUTButton",
    "CARDAVAILABLEButton",
    "CARDNOTAVAILABLEButton",
    "TELLButton",
    "FIRMWAREButton",
    "FileHandleRadioButton1",
    "FileHandleRadioButton2",
    "FileHandleRadioButton3",
    "FileHandleRadioButton4",
    "PingButton",
};

// Qt has no common accessor for a widget's text, so the kinds are tried one after another. The
// four classes are not derived from one another, so at most one cast succeeds and their order does
// not matter.
QString Caption(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->text();
    }
    if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        return box->title();
    }
    // A null QString compares equal to an empty one. A widget of another kind would thus match a
    // caption of "", which is why the panel, the spin edit and the list carry nullptr in the
    // table.
    return {};
}

// Requests are compared as whole frames, so a missing or an additional byte fails a test. The ping
// is shared: PING sends it alone, and BAUD 115200 sends it ahead of its own frame.
const Bytes PingFrame = FromHex("A2 04 00 A6");
const Bytes BaudFrame = FromHex("A1 08 00 02 00 80 04 2F");

} // namespace

class LayoutTest : public PeerWindowTest {};

TEST_F(LayoutTest, EveryControlSitsAtItsPlaceWithItsCaption) {
    EXPECT_EQ(form->windowTitle(), "KORVE Tolvane Testsuite V1.1.5");
    EXPECT_EQ(form->size(), QSize(978, 609));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the window must not be resizable";
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    for (const Placement& place : Layout) {
        // Names the row in each failure below; without it a wrong place would be reported with
        // bare numbers.
        SCOPED_TRACE(place.name);
        auto* widget = control<QWidget>(place.name);
        // The checks that follow dereference the widget, so a missing control ends the test here
        // and leaves the later rows unchecked.
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->inherits(place.kind)) << widget->metaObject()->className();
        // mapTo adds up the offsets of all the parents in between, which lets one table cover
        // controls at different depths.
        EXPECT_EQ(widget->mapTo(form.get(), QPoint(0, 0)), QPoint(place.left, place.top));
        // The labels with width 0 take their size from their text and so from the machine's font;
        // just their corner is fixed.
        if (place.width != 0) {
            EXPECT_EQ(widget->size(), QSize(place.width, place.height));
        }
        if (place.caption != nullptr) {
            EXPECT_EQ(Caption(widget), QString::fromLatin1(place.caption));
        }
        // isVisible() is true when the widget and all its parents are shown, so a control inside a
        // hidden group box fails here too.
        EXPECT_TRUE(widget->isVisible());
    }
}

TEST_F(LayoutTest, CaptionsFitTheirButtonsAndTheListIsFixedPitchWith14PixelLines) {
    for (QPushButton* button : form->findChildren<QPushButton*>()) {
        // The size hint is the width the style wants for the caption in the font in use. Most
        // command buttons are 125 pixels wide, so a longer caption or a wider font shows up here
        // before it is cut off on the screen.
        EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
    }
    QListWidget* list = control<QListWidget>("ListBox1");
    EXPECT_TRUE(QFontInfo(list->font()).fixedPitch());
    list->addItem("first");
    list->addItem("second");
    EXPECT_EQ(list->visualItemRect(list->item(0)).height(), 14);
    // The height alone would not reveal spacing between the lines. With the first line's top at 0
    // the second has to begin at exactly 14.
    EXPECT_EQ(list->visualItemRect(list->item(1)).top(),
              list->visualItemRect(list->item(0)).top() + 14);
    for (QLabel* label : form->findChildren<QLabel*>()) {
        // QLabel guesses the format by default and would render text that looks like markup as
        // rich text. Plain text shows whatever is set, character for character.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST_F(LayoutTest, CaptionsAreInAProportionalFontAndOnlyTheListIsFixedPitch) {
    // A machine without a sans-serif font resolves every caption to the
    // list's monospace font; the set-up must give it one.
    EXPECT_FALSE(QFontInfo(form->font()).fixedPitch())
        << QFontInfo(form->font()).family().toStdString();
    // One control of each captioned kind. Qt can give a widget class a font of its own, so the
    // window's font checked above does not prove theirs.
    for (const char* name : {"MOUNTButton", "StatusLabel", "FileHandleRadioButton1", "GroupBox3"}) {
        EXPECT_FALSE(QFontInfo(control<QWidget>(name)->font()).fixedPitch()) << name;
    }
    EXPECT_TRUE(QFontInfo(form->ListBox1->font()).fixedPitch())
        << QFontInfo(form->ListBox1->font()).family().toStdString();
}

TEST_F(LayoutTest, AtStartOnlyOpenSerialIsEnabled) {
    for (const char* name : CommandControls) {
        EXPECT_FALSE(control<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(control("OPENSERIALButton")->isEnabled());
    // These stay usable while the port is closed: the operator can pick a port number and fill in
    // values before opening it.
    for (const char* name :
         {"CSpinEdit1", "ListBox1", "ParameterEdit1", "ParameterEdit2", "DirectionEdit",
          "WriteOutputEdit", "PullUpEdit", "ReadInputEdit", "FirmwareEdit"}) {
        EXPECT_TRUE(control<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(control<QRadioButton>("FileHandleRadioButton1")->isChecked());
    auto* spin = control<QSpinBox>("CSpinEdit1");
    EXPECT_EQ(spin->value(), 1);
    // The range matches the COM numbers that the command line accepts: 0 and 10 are refused there
    // as well.
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 9);
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_EQ(status(), "Status");
    EXPECT_EQ(sector(), "Sector");
    EXPECT_EQ(form->LineSettings, "9600,N,8,1");
    // The handle counts from 0 while the captions count from 1, so the checked "Filehandle 1" goes
    // with 0.
    EXPECT_EQ(form->SelectedHandle, 0);
    EXPECT_FALSE(SerialIsOpen());
}

class OpenSerialTest : public PeerWindowTest {};

TEST_F(OpenSerialTest, OpensThePortOfTheSpinEditAt9600AndEnablesTheCommands) {
    // COM1, the number the spin edit starts with, leads to a device that does not exist. The port
    // can therefore open only if the window uses the 3 set below and not its first value.
    SerialSetPortDevice(1, "/dev/tolvane-test-none");
    SerialSetPortDevice(3, peer.path());
    control<QSpinBox>("CSpinEdit1")->setValue(3);
    openPort();
    EXPECT_EQ(peer.consoleSpeed(), B9600);
    // Read back from the terminal itself, so this shows what the driver was given and not what the
    // window believes. The three checks are the "N,8,1" of the line settings: eight data bits, no
    // parity, one stop bit.
    const termios line = peer.consoleTermios();
    // CS8 is a plain int and the flags are unsigned; the cast keeps the comparison between equal
    // types.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(line.c_cflag & PARENB);
    EXPECT_FALSE(line.c_cflag & CSTOPB);
    for (const char* name : CommandControls) {
        EXPECT_TRUE(control<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(control("OPENSERIALButton")->isEnabled());
    // An opening that works is told by the label alone; the list gets a line just for a failure.
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(OpenSerialTest, APortThatCannotBeOpenedChangesNothingButSaysWhy) {
    struct Case {
        const char* what;
        std::string device;
        const char* hint;
    };
    // A flock belongs to the open file description, not to the process. A second open of the same
    // terminal within this test therefore conflicts with it, and no real second program is needed.
    // O_NOCTTY keeps the terminal from becoming the test's controlling one.
    const int held = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock that is already taken fail at once instead of hanging the test.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Case cases[] = {
        {"missing", "/dev/tolvane-test-none", "--com 1=DEVICE"},
        {"held by another program", peer.path(), "busy"},
        {"not a terminal", "/dev/null", "/dev/null is not a serial port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialSetPortDevice(1, c.device);
        // The list is not cleared between the cases, so each one is measured against its own
        // start: the count goes from 0 to 1, then to 2, then to 3 if nothing else writes a line.
        const int before = form->ListBox1->count();
        click("OPENSERIALButton");
        EXPECT_FALSE(SerialIsOpen());
        EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
        EXPECT_EQ(status(), "Status");
        EXPECT_TRUE(control("OPENSERIALButton")->isEnabled());
        EXPECT_FALSE(control("PingButton")->isEnabled());
        // Exactly one line per failed attempt; this also makes sure that there is a last line to
        // read below.
        ASSERT_EQ(form->ListBox1->count(), before + 1);
        const QString reason = lines().back();
        EXPECT_TRUE(reason.contains(QString::fromStdString(c.device))) << reason.toStdString();
        EXPECT_TRUE(reason.contains(QLatin1String(c.hint))) << reason.toStdString();
    }
    // The lock had to last through the loop, because the second case depends on it; the other two
    // use different devices.
    close(held);
}

TEST(OpenFailureLine, EachReasonSaysWhatTheOperatorCanDo) {
    // The detail is filled in for all cases although just the last expected line shows it. That
    // proves the other reasons do not let the system's error text through.
    auto error = [](SerialOpenFailure failure, std::string group = {}, std::string what = {}) {
        SerialOpenError e;
        e.failure = failure;
        e.device = "/dev/ttyUSB0";
        e.detail = "Input/output error";
        e.group = std::move(group);
        e.what = std::move(what);
        return e;
    };
    // The port name supplies the number in the advice: "COM3" gives "--com 3=DEVICE". With an
    // empty group the line falls back to dialout and leaves out the advice to log in again; with
    // an empty description it says simply "not a serial port".
    const std::pair<SerialOpenError, const char*> cases[] = {
        {error(SerialOpenFailure::NoSuchDevice),
         "COM3: no such device /dev/ttyUSB0; use --com 3=DEVICE"},
        {error(SerialOpenFailure::PermissionDenied, "uucp"),
         "COM3: permission denied on /dev/ttyUSB0; join the uucp group, then log in again"},
        {error(SerialOpenFailure::PermissionDenied),
         "COM3: permission denied on /dev/ttyUSB0; join the dialout group"},
        {error(SerialOpenFailure::Busy),
         "COM3: /dev/ttyUSB0 is busy; another program has the port open"},
        {error(SerialOpenFailure::NotASerialPort), "COM3: /dev/ttyUSB0 is not a serial port"},
        {error(SerialOpenFailure::NotASerialPort, {}, "a socket"),
         "COM3: /dev/ttyUSB0 is a socket, not a serial port"},
        {error(SerialOpenFailure::Other), "COM3: cannot open /dev/ttyUSB0: Input/output error"},
    };
    for (const auto& [e, line] : cases) {
        EXPECT_EQ(TForm1::OpenFailureLine("COM3", e), QString::fromLatin1(line));
    }
}

TEST_F(OpenSerialTest, APortTheUserMayNotOpenNamesTheGroupOfItsDevice) {
    // The port's node is given to a group the user is not in: as root the
    // opener below becomes nobody, any other user takes away its own access.
    const bool root = geteuid() == 0;
    const passwd* nobody = getpwnam("nobody");
    const group* dialout = getgrnam("dialout");
    if (root && (nobody == nullptr || dialout == nullptr)) {
        GTEST_SKIP() << "no user nobody or group dialout here";
    }
    // Keeps the owner, the group and the mode so that they can be put back once the child has
    // tried.
    struct stat before {};
    ASSERT_EQ(stat(peer.path().c_str(), &before), 0);
    if (root) {
        // With root as owner and mode 0660, a user who is neither root nor in dialout gets no
        // access at all, which is the position of nobody in the child.
        ASSERT_EQ(chown(peer.path().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(peer.path().c_str(), 0660), 0);
    } else {
        ASSERT_EQ(chmod(peer.path().c_str(), 0), 0);
    }
    struct stat node {};
    // Looked up again after the change: as root the group is now dialout, otherwise it is whatever
    // group the terminal already had. The expected line is built from this and not from a fixed
    // name.
    ASSERT_EQ(stat(peer.path().c_str(), &node), 0);
    // getgrgid may reuse the storage that getgrnam returned, so dialout must not be read after
    // this call. The entry of nobody comes from the user database and is still good below.
    const group* owner = getgrgid(node.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string expected = "COM1: permission denied on " + peer.path() + "; join the " +
                                 owner->gr_name + " group, then log in again";

    // A child opens the port, so that the test keeps its own rights.
    const ForkedResult opener = RunForked(
        [&] {
            // The mapping is made in the child, whose memory is its own, so it does not alter the
            // parent's ports. The outcome has to come back as text for the same reason.
            SerialSetPortDevice(1, peer.path());
            const bool opened = SerialOpen("COM1", "9600,N,8,1") == 1;
            return opened ? std::string("opened")
                          : TForm1::OpenFailureLine("COM1", SerialLastOpenError()).toStdString();
        },
        root ? nobody->pw_uid : static_cast<uid_t>(-1),
        root ? nobody->pw_gid : static_cast<gid_t>(-1));
    // Restored before the child's result is judged, so the node is back as it was whatever the
    // checks below find.
    EXPECT_EQ(chown(peer.path().c_str(), before.st_uid, before.st_gid), 0);
    // st_mode also holds the file type, which chmod does not take. The mask keeps the permission
    // bits: a character device with 020620 is set back to 0620.
    EXPECT_EQ(chmod(peer.path().c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(opener.status, 0);
    EXPECT_EQ(opener.output, expected);
}

TEST_F(OpenSerialTest, ChangingThePortNumberClosesThePort) {
    // The second device need not exist: changing the number closes the port and does not open the
    // new one.
    SerialSetPortDevice(2, "/dev/tolvane-test-two");
    openPort();
    auto* spin = control<QSpinBox>("CSpinEdit1");
    spin->setFocus();
    // A key press goes the operator's way through the spin edit, from 1 to 2, where setValue would
    // skip the key handling.
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(spin->value(), 2);
    EXPECT_FALSE(SerialIsOpen());
    for (const char* name : CommandControls) {
        EXPECT_FALSE(control<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(control("OPENSERIALButton")->isEnabled());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_TRUE(spin->toolTip().contains("COM2"));
    EXPECT_TRUE(spin->toolTip().contains("/dev/tolvane-test-two")) << spin->toolTip().toStdString();
}

TEST_F(OpenSerialTest, TheSpinEditsMenuOffersTheDetectedPortsForTheShownNumber) {
    const std::string byId = "/dev/serial/by-id/usb-TOLVANE_Test_0001-if00-port0";
    form->DetectPorts = [&] {
        // Stands in for the real search, so the menu does not depend on the machine's adapters.
        // The first member of an entry is the name that is offered and stored; the second is the
        // device it leads to.
        return std::vector<SerialPortInfo>{{byId, "/dev/ttyUSB7", "USB serial (by-id)"},
                                           {peer.path(), peer.path(), ""}};
    };
    auto* spin = control<QSpinBox>("CSpinEdit1");
    SerialSetPortDevice(3, "/dev/tolvane-test-none");
    spin->setValue(3);
    EXPECT_EQ(spin->toolTip().toStdString(), "COM3 = /dev/tolvane-test-none (not present)");
    SerialSetPortDevice(3, peer.path());
    openPort();

    // A right-click into the spin edit's text opens the menu; the operator
    // picks the second port, which is the one already in use.
    QStringList offered;
    auto pick = [&](int entry) {
        // Queued before the event is sent, because the menu does not return until it is closed.
        // The timer fires while the menu waits, finds it as the active popup, reads it and picks
        // an entry. Queued afterwards, it would never be reached.
        QTimer::singleShot(0, form.get(), [&offered, entry] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            offered.clear();
            for (QAction* action : menu->actions()) {
                offered << action->text();
            }
            menu->actions().at(entry)->trigger();
            // trigger() runs the action but does not take the menu down; closing it lets the
            // sendEvent below return.
            menu->close();
        });
        // A click into the number lands on the line edit inside the spin box, which has a context
        // menu of its own. Sending the event there shows that the list of ports comes up instead.
        QWidget* text = spin->findChild<QLineEdit*>();
        ASSERT_NE(text, nullptr);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                text->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(text, &event);
    };
    // Entry 1 is the peer's own path, which COM3 already had. Choosing the same device again still
    // closes the port.
    pick(1);
    EXPECT_EQ(offered, QStringList({QString::fromStdString("Use " + byId + " for COM3"),
                                    QString::fromStdString("Use " + peer.path() + " for COM3")}));
    // The open port was closed first, as a change of the number does.
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_TRUE(control("OPENSERIALButton")->isEnabled());
    EXPECT_FALSE(control("PingButton")->isEnabled());
    EXPECT_EQ(SerialResolvePort("COM3"), peer.path());
    EXPECT_EQ(spin->toolTip().toStdString(), "COM3 = " + peer.path() + " (present)");
    openPort();
    // The reopened port really reaches the peer; the label and the mapping alone would not show
    // that.
    EXPECT_EQ(clickAgainst("PingButton", {{ReplyOk}}), std::vector<Bytes>{PingFrame});

    // The by-id name, not the device it points at, becomes the port; it is
    // present as the detected list has it.
    pick(0);
    EXPECT_EQ(SerialResolvePort("COM3"), byId);
    EXPECT_EQ(spin->toolTip().toStdString(), "COM3 = " + byId + " (present)");
    EXPECT_EQ(SerialResolvePort("COM1"), peer.path()) << "only the shown number changes";
    EXPECT_EQ(spin->value(), 3);

    // No ports found: the menu says so and offers nothing.
    form->DetectPorts = [] { return std::vector<SerialPortInfo>{}; };
    QTimer::singleShot(0, form.get(), [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        // Exactly one entry, so the notice is not mixed with ports left from the earlier list.
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().front()->text(), "No serial ports found");
        EXPECT_FALSE(menu->actions().front()->isEnabled());
        menu->close();
    });
    // This time the event goes to the spin edit itself and not to the text inside it; both ways
    // lead to the menu.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            spin->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(spin, &event);
    EXPECT_EQ(SerialResolvePort("COM3"), byId);
}

TEST_F(OpenSerialTest, TheSpinEditsTooltipIsLookedUpEachTimeItIsAboutToShow) {
    auto* spin = control<QSpinBox>("CSpinEdit1");
    auto hover = [&] {
        // The event Qt sends when the mouse rests on a widget. Sending it directly avoids the
        // waiting time, and the text is read afterwards because handling the event is what renews
        // it.
        QHelpEvent event(QEvent::ToolTip, QPoint(5, 5), spin->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(spin, &event);
        const std::string shown = spin->toolTip().toStdString();
        // Takes the tip down so that the next hover does not start with the old one still on the
        // screen.
        QToolTip::hideText();
        return shown;
    };
    // The device behind COM1 changes after the window is made and again
    // while the number stays: each hover tells the state of that moment.
    SerialSetPortDevice(1, peer.path());
    EXPECT_EQ(hover(), "COM1 = " + peer.path() + " (present)");
    SerialSetPortDevice(1, "/dev/tolvane-test-none");
    EXPECT_EQ(hover(), "COM1 = /dev/tolvane-test-none (not present)");
}

// What a screen reader says about the spin edit: its port and the device
// that stands for it, from the start (before any hover has made the
// tooltip) and after each change of the number or of the port's device.
TEST_F(OpenSerialTest, TheSpinEditsAccessibleDescriptionNamesItsPortAtAllTimes) {
    auto* spin = control<QSpinBox>("CSpinEdit1");
    auto described = [&] {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(spin);
        // A missing interface becomes a text that no expectation matches, so the test fails with a
        // message instead of crashing.
        return accessible == nullptr ? std::string("(no accessible interface)")
                                     : accessible->text(QAccessible::Description).toStdString();
    };
    // Unlike the tooltip, the description leaves out "(present)" or "(not present)".
    EXPECT_EQ(described(), "COM1 = " + peer.path());
    // Both mappings are set before the number moves. The description is then followed from 1 to 4
    // by setValue and from 4 to 3 by the Down key, so both ways of changing the number are
    // covered.
    SerialSetPortDevice(3, "/dev/tolvane-test-three");
    SerialSetPortDevice(4, "/dev/tolvane-test-four");
    spin->setValue(4);
    EXPECT_EQ(described(), "COM4 = /dev/tolvane-test-four");
    spin->setFocus();
    QTest::keyClick(spin, Qt::Key_Down);
    EXPECT_EQ(described(), "COM3 = /dev/tolvane-test-three");

    // A device chosen from the spin edit's menu.
    form->DetectPorts = [&] { return std::vector<SerialPortInfo>{{peer.path(), peer.path(), ""}}; };
    QTimer::singleShot(0, form.get(), [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        menu->actions().at(0)->trigger();
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            spin->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(spin, &event);
    EXPECT_EQ(SerialResolvePort("COM3"), peer.path());
    // The number stayed at 3 and just its device changed, so a description renewed by changes of
    // the number alone would still name the old device.
    EXPECT_EQ(described(), "COM3 = " + peer.path());
}

TEST_F(OpenSerialTest, PingAppendsOkOrFailedBelowTheList) {
    openPort();
    // A line from before the ping: it must still be first at the end, which shows that PING adds
    // to the list and does not clear it.
    form->ListBox1->addItem("earlier line");
    EXPECT_EQ(clickAgainst("PingButton", {{ReplyOk}}), std::vector<Bytes>{PingFrame});
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(clickAgainst("PingButton", {{ReplyRefused}}), std::vector<Bytes>{PingFrame});
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(lines(), QStringList({"earlier line", "Ping ok", "Ping failed"}));
}

TEST_F(OpenSerialTest, NoHandlerRunsInTheMiddleOfAnother) {
    openPort();
    // Atomic because the scripted device's callback sets it while the window's thread is busy in
    // PING.
    std::atomic<bool> sentDuringPing{false};
    // While PING waits for its answer the window keeps handling its timers;
    // one of them presses MOUNT.
    bool fired = false;
    // The times are chosen to overlap: PING is clicked at 0 ms, MOUNT at about 50 ms, and the
    // answer is held back for 300 ms. The second click thus falls well inside the wait.
    QTimer::singleShot(50, form.get(), [&] {
        fired = true;
        form->MOUNTButton->click();
    });
    ScriptedDevice device(peer, {{ReplyOk, [&] {
                                      std::this_thread::sleep_for(300ms);
                                      // Collects what arrived after the ping frame without waiting
                                      // further. Anything found here was sent before PING had its
                                      // answer.
                                      sentDuringPing = !peer.receiveUntilQuiet(0ms).empty();
                                  }}});
    const auto began = Clock::now();
    click("PingButton");
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_EQ(device.frames(), std::vector<Bytes>{PingFrame});
    EXPECT_TRUE(fired) << "the window was not kept alive while PING waited";
    EXPECT_FALSE(sentDuringPing) << "MOUNT ran in the middle of PING";
    // MOUNT is not put off until PING is done either: its click is dropped, and nothing follows on
    // the line.
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    EXPECT_EQ(lines(), QStringList{"Ping ok"});
    EXPECT_EQ(status(), "Status: Command OK");
}

class BaudRateTest : public PeerWindowTest {};

TEST_F(BaudRateTest, DeviceAt9600IsSwitchedAndThePortReopenedAt115200) {
    openPort();
    ScriptedDevice device(peer, {{ReplyOk}, {ReplyOk}});
    click("BAUDRATEButton");
    EXPECT_EQ(device.frames(), (std::vector<Bytes>{PingFrame, BaudFrame}));
    // Both frames go out at the old rate. The port changes speed after the device has agreed; a
    // frame sent at the new rate before that would not be understood.
    EXPECT_EQ(device.speeds(), (std::vector<speed_t>{B9600, B9600}));
    EXPECT_EQ(peer.consoleSpeed(), B115200);
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty()) << "no ping follows at the new rate";
    EXPECT_EQ(status(), "Status: Command OK");
    // The settings are kept in the window and not just applied to the open port, which is what the
    // second opening below relies on.
    EXPECT_EQ(form->LineSettings, "115200,N,8,1");
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Open");
    EXPECT_FALSE(control("OPENSERIALButton")->isEnabled());

    // Later openings use the new settings.
    SerialSetPortDevice(2, peer.path());
    control<QSpinBox>("CSpinEdit1")->setValue(2);
    EXPECT_FALSE(SerialIsOpen());
    openPort();
    EXPECT_EQ(peer.consoleSpeed(), B115200);
}

TEST_F(BaudRateTest, DeviceRefusingTheRateLeavesThePortOpenAt9600) {
    openPort();
    // The device answers the ping but refuses the switch. The window must then leave port,
    // settings and buttons alone, since the device still listens at 9600.
    ScriptedDevice device(peer, {{ReplyOk}, {ReplyRefused}});
    click("BAUDRATEButton");
    EXPECT_EQ(device.frames(), (std::vector<Bytes>{PingFrame, BaudFrame}));
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(form->LineSettings, "9600,N,8,1");
    EXPECT_TRUE(SerialIsOpen());
    EXPECT_EQ(peer.consoleSpeed(), B9600);
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Open");
    EXPECT_TRUE(control("PingButton")->isEnabled());
}

TEST_F(BaudRateTest, AReopenThatFailsLeavesTheWindowInThePortClosedState) {
    // The process id keeps test runs that go on at the same time from sharing a link.
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("tolvane-test-link-" + std::to_string(getpid()));
    // create_symlink throws if the name exists, so a link left by an interrupted run is cleared
    // first; removing a name that is not there is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(peer.path(), link);
    SerialSetPortDevice(1, link.string());
    openPort();
    // The adapter goes away while the device answers the rate switch.
    ScriptedDevice device(peer, {{ReplyOk}, {ReplyOk, [&] { std::filesystem::remove(link); }}});
    click("BAUDRATEButton");
    EXPECT_EQ(device.frames(), (std::vector<Bytes>{PingFrame, BaudFrame}));
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_TRUE(control("OPENSERIALButton")->isEnabled());
    for (const char* name : CommandControls) {
        EXPECT_FALSE(control<QWidget>(name)->isEnabled()) << name;
    }
    ASSERT_FALSE(lines().isEmpty());
    // The line names the link as it was mapped, not the terminal it pointed to.
    EXPECT_TRUE(lines().back().contains(QString::fromStdString(link.string())));
}

// Against the simulated device, which hears nothing at a rate other than its own.
class SimulatedBaudRateTest : public WindowTest {
  protected:
    // Called by each test instead of a SetUp, because the device's first rate differs. The
    // simulator has to be running before the window is made, as its path becomes the window's
    // port.
    void start(unsigned initialBaud) {
        tolvane::sim::Options options;
        options.initialBaud = initialBaud;
        simulator = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(simulator->start());
        createWindow(simulator->path());
        openPort();
    }
    void TearDown() override {
        // The window goes first and the simulator after it, so the device's end is still there
        // while the window is taken down.
        WindowTest::TearDown();
        simulator.reset();
    }
    std::unique_ptr<tolvane::sim::Simulator> simulator;
};

TEST_F(SimulatedBaudRateTest, DeviceAt9600EndsAt115200AndAnswersThere) {
    start(9600);
    const auto began = Clock::now();
    click("BAUDRATEButton");
    // Well below the 4 s a lost ping costs, so the device was found at the first attempt.
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(form->LineSettings, "115200,N,8,1");
    EXPECT_EQ(simulator->baud(), 115200u);
    click("PingButton");
    EXPECT_EQ(lines(), QStringList{"Ping ok"});
}

TEST_F(SimulatedBaudRateTest, DeviceAlreadyAt115200IsFoundAfterTheFirstPingTimesOut) {
    start(115200);
    const auto began = Clock::now();
    click("BAUDRATEButton");
    const auto took = Clock::now() - began;
    // At 9600 the device does not hear the first ping, which costs the full 4 s. The upper bound
    // leaves 1.5 s for the rest, so a second ping that also timed out, making 8 s, would fail.
    EXPECT_GE(took, 4000ms) << "the first ping waits its whole limit";
    EXPECT_LT(took, 5500ms);
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(form->LineSettings, "115200,N,8,1");
    EXPECT_EQ(simulator->baud(), 115200u);
    click("PingButton");
    EXPECT_EQ(lines(), QStringList{"Ping ok"});
}

TEST(CommandLineTest, BadPortMappingsAreRefusedWithExitCode2) {
    // The numbers 0 and 10 lie just outside 1 to 9, "1" has no equals sign, "1=" names no device,
    // and "x" is not a number.
    for (const char* bad : {"0=/dev/ttyUSB0", "10=/dev/ttyUSB0", "1", "1=", "x=/dev/ttyS0"}) {
        const ProgramResult program = RunProgram({TOLVANE_CONSOLE_PATH, "--com", bad}, "", {}, 10s);
        // Checked before the exit code, so that a program that had to be stopped is reported as
        // that and not as a wrong code.
        ASSERT_FALSE(program.killed) << bad;
        EXPECT_EQ(program.status, 2) << bad;
        EXPECT_NE(program.err.find("--com"), std::string::npos) << bad;
    }
    const ProgramResult version = RunProgram({TOLVANE_CONSOLE_PATH, "--version"}, "", {}, 10s);
    ASSERT_FALSE(version.killed);
    EXPECT_EQ(version.status, 0);
    // The same version as in the window's title; searching for it leaves the rest of the printed
    // line free to change.
    EXPECT_NE(version.out.find("1.1.5"), std::string::npos);
}
