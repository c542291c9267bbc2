// The exact request frames of the card, file and device panel buttons, and
// what the window shows for the answers, against a scripted device.
#include "WindowTestSupport.h"

#include <QDateTime>
#include <QGroupBox>
#include <QPaintEvent>
#include <QTest>

namespace {

// One row of the fixed-frame table: a button's object name and the whole request as hex text,
// length word and closing check byte included.
struct ButtonFrame {
    const char* button;
    const char* frame;
};

// The stamp holds the full year, so it goes into QDate as it is. The result is local time, like
// currentDateTime(), and the two can be compared directly.
QDateTime AsDateTime(const DateTimeStamp& stamp) {
    return QDateTime(QDate(stamp.year, stamp.month, stamp.day),
                     QTime(stamp.hour, stamp.minute, stamp.seconds));
}

// Cuts the milliseconds because a stamp holds whole seconds only. A click at 10:15:30.700 is
// stamped 10:15:30, which would seem to lie before an untrimmed start of 10:15:30.600. The later
// bound needs no trimming.
QDateTime NowToTheSecond() {
    QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

// Neither pads nor changes case: the caller spells out all eleven characters, blanks included, so
// that the expected packing can be read in the test.
Bytes Name11(std::string_view name) {
    return Text(name);
}

} // namespace

// Every test starts with the port already open, so the recorded frames come from the tested clicks
// alone. A fatal failure while setting up keeps the test body from running.
class FramesTest : public PeerWindowTest {
  protected:
    void SetUp() override {
        PeerWindowTest::SetUp();
        openPort();
    }
    // The click's frame when the device accepts and when it refuses, with
    // the status line after each.
    void expectFrameBothWays(const char* button, const Bytes& frame) {
        // The button is clicked twice, so this suits only commands that leave their input edits as
        // they were. Going from OK to ERROR also proves that the second click wrote the status
        // line anew.
        SCOPED_TRACE(button);
        EXPECT_EQ(clickAgainst(button, {{ReplyOk}}), std::vector<Bytes>{frame});
        EXPECT_EQ(status(), "Status: Command OK");
        EXPECT_EQ(clickAgainst(button, {{ReplyRefused}}), std::vector<Bytes>{frame});
        EXPECT_EQ(status(), "Status: Command ERROR");
    }
    // The stamp of the last click lies between two moments and is the one sent.
    void expectClockStamp(const QDateTime& before, const QDateTime& after) {
        // Checks the form's stamp only, not the frame. Callers build the expected frame from the
        // same FileStamp, and the two checks together show that the time of the click was sent.
        const QDateTime stamp = AsDateTime(form->FileStamp);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
};

TEST_F(FramesTest, ButtonsWithoutArgumentsSendTheirFixedFrames) {
    // Text in both edits would show up in a frame if one of these buttons read them by mistake.
    form->ParameterEdit1->setText("ignored.txt");
    form->ParameterEdit2->setText("other");
    // The second and third bytes are the length of the whole frame, low byte first, and the last
    // byte is the XOR of all bytes before it. For MOUNT the length is 4 and 41 ^ 04 ^ 00 = 45.
    const ButtonFrame table[] = {
        {"MOUNTButton", "41 04 00 45"},
        {"UNMOUNTButton", "42 04 00 46"},
        // The label field's length word reads 8 while eleven bytes follow.
        {"FORMATButton", "01 11 00 08 00 4B 4F 52 56 45 20 20 20 20 20 20 5D"},
        {"CONNECTButton", "23 04 00 27"},
        {"DISCONNECTButton", "24 04 00 20"},
        {"CARDAVAILABLEButton", "25 04 00 21"},
        {"CARDNOTAVAILABLEButton", "26 04 00 22"},
        {"WRITEENABLEButton", "21 04 00 25"},
        {"WRITEDISABLEButton", "22 04 00 26"},
        {"INITDISPLAYButton", "61 04 00 65"},
        {"CLEARDISPLAYButton", "62 04 00 66"},
        {"DISPLAYONButton", "65 07 00 01 00 01 62"},
        {"DISPLAYOFFButton", "65 07 00 01 00 00 63"},
    };
    for (const ButtonFrame& row : table) {
        expectFrameBothWays(row.button, FromHex(row.frame));
    }
}

TEST_F(FramesTest, HandleBasedCommandsAddressTheCheckedRadioButton) {
    // The name stays in the edit for both OPEN clicks, as OPEN does not write to it. TELL does,
    // which is why SEEK sets its own text further down.
    form->ParameterEdit1->setText("readme.txt");
    // Before any click handle 0 is used.
    EXPECT_EQ(clickAgainst("OPENButton", {{ReplyOk}}),
              std::vector<Bytes>{
                  Frame(0x02, {{0}, Name11("README  TXT"), {1}, FromHex("00 00 00 01 01 BC 07")})});
    click("FileHandleRadioButton2");
    EXPECT_EQ(form->SelectedHandle, 1);
    // Written out in full, so the field layout is checked without the Frame helper. Each field has
    // a two-byte length before its data: handle 1, eleven name bytes, one mode byte and seven
    // stamp bytes. With code, length word and check byte that makes 3 + 3 + 13 + 3 + 9 + 1 = 32,
    // or 0x20. The stamp ends in BC 07, the year 0x07BC = 1980.
    EXPECT_EQ(clickAgainst("OPENButton", {{ReplyOk}}),
              std::vector<Bytes>{FromHex("02 20 00 01 00 01 0B 00 52 45 41 44 4D 45 20 20 54 58 "
                                         "54 01 00 01 07 00 00 00 00 01 01 BC 07 D7")});
    EXPECT_EQ(status(), "Status: Command OK");
    // The answer carries the position as four bytes before the usual three-byte reply. The request
    // holds only the handle, here 1 from the second radio button.
    EXPECT_EQ(clickAgainst("TELLButton", {{Concat({Le32(7), ReplyOk})}}),
              std::vector<Bytes>{FromHex("0C 07 00 01 00 01 0B")});

    click("FileHandleRadioButton3");
    EXPECT_EQ(form->SelectedHandle, 2);
    form->ParameterEdit1->setText("1000");
    // 1000 is 0x3E8 and travels low byte first as E8 03 00 00, after handle 2 and before a
    // two-byte zero field.
    EXPECT_EQ(clickAgainst("SEEKButton", {{ReplyOk}}),
              std::vector<Bytes>{FromHex("08 11 00 01 00 02 04 00 E8 03 00 00 02 00 00 00 F7")});
    // The start must be taken before the click and the end after it, or the stamp could fall
    // outside the two.
    const QDateTime before = NowToTheSecond();
    const std::vector<Bytes> close = clickAgainst("CLOSEButton", {{ReplyOk}});
    expectClockStamp(before, QDateTime::currentDateTime());
    EXPECT_EQ(close, std::vector<Bytes>{Frame(0x03, {{2}, StampField(form->FileStamp)})});

    click("FileHandleRadioButton4");
    EXPECT_EQ(form->SelectedHandle, 3);
    click("FileHandleRadioButton1");
    EXPECT_EQ(form->SelectedHandle, 0);
}

TEST_F(FramesTest, AClickAnywhereInAFileHandleControlSelectsThatHandle) {
    // Right of the caption, where the control is empty, and at its corners.
    const char* const radios[] = {"FileHandleRadioButton1", "FileHandleRadioButton2",
                                  "FileHandleRadioButton3", "FileHandleRadioButton4"};
    // The points suit a control of 113 by 17 pixels, whose last pixel is (112, 16). The size is
    // asserted before each click, since with another size they would no longer be at the edge.
    for (const QPoint at : {QPoint(110, 8), QPoint(112, 0), QPoint(112, 16)}) {
        // Handle 0 comes last, so each round starts from 0 and every click has to change the
        // selection. With 0 first, that click would pass without doing anything.
        for (std::uint8_t handle : {3, 1, 2, 0}) {
            SCOPED_TRACE(radios[handle]);
            auto* radio = control<QRadioButton>(radios[handle]);
            ASSERT_EQ(radio->size(), QSize(113, 17));
            QTest::mouseClick(radio, Qt::LeftButton, {}, at);
            EXPECT_TRUE(radio->isChecked()) << at.x() << "," << at.y();
            EXPECT_EQ(form->SelectedHandle, handle) << at.x() << "," << at.y();
        }
    }
    // Choosing a handle is local to the window: nothing may have reached the device within the
    // quiet time.
    EXPECT_TRUE(peer.receiveUntilQuiet(std::chrono::milliseconds(50)).empty());
}

TEST_F(FramesTest, CloseCreateDirAndRenameSendTheClockWhileOpenSendsTheEpoch) {
    // A FileStamp from an earlier click does not leak into OPEN.
    form->StampNow();
    form->ParameterEdit1->setText("log.txt");
    // StampNow() has just put the clock into FileStamp, so a frame with EpochStamp proves that
    // OPEN does not take its stamp from there.
    EXPECT_EQ(clickAgainst("OPENButton", {{ReplyOk}}),
              std::vector<Bytes>{
                  Frame(0x02, {{0}, Name11("LOG     TXT"), {1}, StampField(TForm1::EpochStamp)})});

    // CREATE DIR does not split at the dot: it takes the first eight characters in capitals, dot
    // included, and fills up with three blanks. RENAME below does split, so "old.txt" becomes "OLD
    // TXT".
    form->ParameterEdit1->setText("ab.cdefgh");
    QDateTime before = NowToTheSecond();
    std::vector<Bytes> frames = clickAgainst("CREATEDIRButton", {{ReplyOk}});
    expectClockStamp(before, QDateTime::currentDateTime());
    EXPECT_EQ(frames, std::vector<Bytes>{
                          Frame(0x04, {Name11("AB.CDEFG   "), StampField(form->FileStamp)})});
    EXPECT_EQ(status(), "Status: Command OK");

    form->ParameterEdit1->setText("old.txt");
    form->ParameterEdit2->setText("new.dat");
    before = NowToTheSecond();
    // The device refuses this one, which shows that the stamp and both names are sent the same way
    // whatever the answer is.
    frames = clickAgainst("RENAMEButton", {{ReplyRefused}});
    expectClockStamp(before, QDateTime::currentDateTime());
    EXPECT_EQ(frames, std::vector<Bytes>{Frame(0x09, {Name11("OLD     TXT"), Name11("NEW     DAT"),
                                                      StampField(form->FileStamp)})});
    EXPECT_EQ(status(), "Status: Command ERROR");

    // An empty second edit gives a name of blanks.
    form->ParameterEdit2->clear();
    frames = clickAgainst("RENAMEButton", {{ReplyOk}});
    EXPECT_EQ(frames, std::vector<Bytes>{Frame(0x09, {Name11("OLD     TXT"), Name11("           "),
                                                      StampField(form->FileStamp)})});
}

TEST_F(FramesTest, NamesGoOutAsEachCommandPacksThem) {
    // REMOVE packs the name as eight plus three characters in capitals without the dot, while
    // CHANGE DIR sends the text as typed, filled up with blanks to eleven.
    form->ParameterEdit1->setText("old.txt");
    expectFrameBothWays("REMOVEButton",
                        FromHex("0A 11 00 0B 00 4F 4C 44 20 20 20 20 20 54 58 54 2F"));
    form->ParameterEdit1->setText("..");
    expectFrameBothWays("CHANGEDIRButton",
                        FromHex("05 11 00 0B 00 2E 2E 20 20 20 20 20 20 20 20 20 3F"));
    // CHANGE DIR keeps the case and takes the first eleven characters.
    form->ParameterEdit1->setText("sub");
    expectFrameBothWays("CHANGEDIRButton", Frame(0x05, {Name11("sub        ")}));
    form->ParameterEdit1->setText("verylongdirname");
    expectFrameBothWays("CHANGEDIRButton", Frame(0x05, {Name11("verylongdir")}));
    // Characters of the edit travel as Latin-1 bytes.
    form->ParameterEdit1->setText(QString::fromLatin1("m\xE4rz.txt"));
    // Only the ASCII letters become capitals. The byte E4 goes out unchanged.
    expectFrameBothWays("REMOVEButton", Frame(0x0A, {Text("M\xE4RZ    TXT")}));
}

// The number rule: leading blanks, a minus sign and the hex prefixes $, 0x and x are accepted.
// Trailing characters, even one blank, or a decimal number beyond 32 bits give 0. Hex digits fill
// the 32 bits as they are, so $FFFFFFFF is -1 while 2147483648 becomes 0.
TEST_F(FramesTest, SeekTakesTheNumberRuleAndZeroForAnythingElse) {
    struct Case {
        const char* text;
        std::int32_t position;
    };
    const Case cases[] = {
        {"100", 100},
        {"$64", 100},
        {"0x64", 100},
        {"x64", 100},
        {"  100", 100},
        {"-1", -1},
        {"-2", -2},
        {"$FFFFFFFF", -1},
        {"", 0},
        {"12abc", 0},
        {"100 ", 0},
        {"2147483648", 0},
        {"-2147483648", static_cast<std::int32_t>(0x80000000u)},
        {"0X7fffffff", 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        form->ParameterEdit1->setText(c.text);
        // A wrong number is not held back: the request still goes out, with position 0. The handle
        // is 0 because no radio button was clicked in this test.
        EXPECT_EQ(clickAgainst("SEEKButton", {{ReplyOk}}),
                  std::vector<Bytes>{
                      Frame(0x08, {{0}, Le32(static_cast<std::uint32_t>(c.position)), Le16(0)})});
        EXPECT_EQ(status(), "Status: Command OK");
        EXPECT_EQ(form->ParameterEdit1->text(), c.text) << "SEEK leaves the edit alone";
    }
}

TEST_F(FramesTest, TellWritesThePositionIntoTheFirstEditOnlyOnSuccess) {
    form->ParameterEdit1->setText("unchanged");
    const Bytes tell = FromHex("0C 07 00 01 00 00 0A");
    // The refused answer holds a position of 100 as well, so the untouched edit shows that the
    // reply decides and not the data before it.
    EXPECT_EQ(clickAgainst("TELLButton", {{Concat({Le32(100), ReplyRefused})}}),
              std::vector<Bytes>{tell});
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(form->ParameterEdit1->text(), "unchanged");

    EXPECT_EQ(clickAgainst("TELLButton", {{Concat({Le32(100), ReplyOk})}}),
              std::vector<Bytes>{tell});
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(form->ParameterEdit1->text(), "100");

    // The position is shown as a signed number: FE FF FF FF gives -2 and not 4294967294.
    clickAgainst("TELLButton", {{Concat({Le32(static_cast<std::uint32_t>(-2)), ReplyOk})}});
    EXPECT_EQ(form->ParameterEdit1->text(), "-2");

    // All ones cannot be told from failure.
    clickAgainst("TELLButton", {{Concat({Le32(0xFFFFFFFF), ReplyOk})}});
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(form->ParameterEdit1->text(), "-2");
}

TEST_F(FramesTest, CardStatusAppendsThreeLinesAndEndsOk) {
    const Bytes frame = FromHex("43 04 00 47");
    // A line from before has to survive, since the command appends to the list and does not clear
    // it.
    form->ListBox1->addItem("kept");
    EXPECT_EQ(clickAgainst("CARDSTATUSButton", {{Concat({{0x05}, ReplyOk})}}),
              std::vector<Bytes>{frame});
    EXPECT_EQ(status(), "Status: Command OK");
    // 0xFA is the bitwise complement of 0x05, so each of the three lines appears once in either
    // wording.
    EXPECT_EQ(clickAgainst("CARDSTATUSButton", {{Concat({{0xFA}, ReplyOk})}}),
              std::vector<Bytes>{frame});
    EXPECT_EQ(lines(),
              QStringList({"kept", "Card inserted", "Card is not write protect", "Card mounted",
                           "No card inserted", "Card is write protect", "Card unmounted"}));
    EXPECT_EQ(clickAgainst("CARDSTATUSButton", {{Concat({{0x07}, ReplyRefused})}}),
              std::vector<Bytes>{frame});
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(lines().size(), 7) << "a refused status adds no line";
}

// The edit is read by the same number rule as SEEK, then cut to 16 bits: -1 is sent as 65535 and
// 65536 as 0. Leading zeros do not mean octal, so 0012 is 12.
TEST_F(FramesTest, PortButtonsSendTheLow16BitsAndShowWhatTheySent) {
    struct Case {
        const char* button;
        const char* edit;
        const char* text;
        std::uint8_t code;
        std::uint16_t value;
    };
    const Case cases[] = {
        {"DIRECTIONButton", "DirectionEdit", "0", 0xC1, 0},
        {"DIRECTIONButton", "DirectionEdit", "255", 0xC1, 255},
        {"PULLUPButton", "PullUpEdit", "258", 0xC2, 258},
        {"PULLUPButton", "PullUpEdit", "-1", 0xC2, 65535},
        {"PULLUPButton", "PullUpEdit", "65536", 0xC2, 0},
        {"WRITEOUTPUTButton", "WriteOutputEdit", "513", 0xC4, 513},
        {"WRITEOUTPUTButton", "WriteOutputEdit", "abc", 0xC4, 0},
        {"WRITEOUTPUTButton", "WriteOutputEdit", "12 ", 0xC4, 0},
        {"DIRECTIONButton", "DirectionEdit", "$FF", 0xC1, 255},
        {"DIRECTIONButton", "DirectionEdit", "0xff", 0xC1, 255},
        {"DIRECTIONButton", "DirectionEdit", "xFF", 0xC1, 255},
        {"DIRECTIONButton", "DirectionEdit", "0012", 0xC1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.text);
        for (const Bytes& answer : {ReplyOk, ReplyRefused}) {
            // Set again for each answer, because the click replaces the text with the decimal
            // value sent. After "$FF" the edit reads 255, and the second pass would no longer test
            // the hex form.
            control<QLineEdit>(c.edit)->setText(c.text);
            EXPECT_EQ(clickAgainst(c.button, {{answer}}),
                      std::vector<Bytes>{Frame(c.code, {Le16(c.value)})});
            // The edit shows the value sent even when the device refuses it, unlike READ INPUT and
            // FIRMWARE, which keep the old text then.
            EXPECT_EQ(control<QLineEdit>(c.edit)->text(), QString::number(c.value));
            EXPECT_EQ(status(), answer == ReplyOk ? "Status: Command OK" : "Status: Command ERROR");
        }
    }
    // The spelled-out frames.
    form->DirectionEdit->setText("255");
    // These three frames check the byte order independently of Frame and Le16: 258 is 0x0102 and
    // goes out as 02 01.
    EXPECT_EQ(clickAgainst("DIRECTIONButton", {{ReplyOk}}),
              std::vector<Bytes>{FromHex("C1 08 00 02 00 FF 00 34")});
    form->PullUpEdit->setText("258");
    EXPECT_EQ(clickAgainst("PULLUPButton", {{ReplyOk}}),
              std::vector<Bytes>{FromHex("C2 08 00 02 00 02 01 CB")});
    form->WriteOutputEdit->setText("513");
    EXPECT_EQ(clickAgainst("WRITEOUTPUTButton", {{ReplyOk}}),
              std::vector<Bytes>{FromHex("C4 08 00 02 00 01 02 CD")});
}

TEST_F(FramesTest, ReadInputAndFirmwareShowTheirValuesOnlyOnSuccess) {
    // The value comes low byte first: 02 01 is 0x0102 = 258. The refused answer below would read
    // 0x1234 = 4660 if it were shown.
    EXPECT_EQ(clickAgainst("READINPUTButton", {{Concat({{0x02, 0x01}, ReplyOk})}}),
              std::vector<Bytes>{FromHex("C3 04 00 C7")});
    EXPECT_EQ(form->ReadInputEdit->text(), "258");
    EXPECT_EQ(status(), "Status: Command OK");
    clickAgainst("READINPUTButton", {{Concat({{0x34, 0x12}, ReplyRefused})}});
    EXPECT_EQ(form->ReadInputEdit->text(), "258");
    EXPECT_EQ(status(), "Status: Command ERROR");

    EXPECT_EQ(clickAgainst("FIRMWAREButton", {{Concat({{2, 0, 17}, ReplyOk})}}),
              std::vector<Bytes>{FromHex("FF 04 00 FB")});
    EXPECT_EQ(form->FirmwareEdit->text(), "2.0.17");
    clickAgainst("FIRMWAREButton", {{Concat({{9, 9, 9}, ReplyRefused})}});
    EXPECT_EQ(form->FirmwareEdit->text(), "2.0.17");
    EXPECT_EQ(status(), "Status: Command ERROR");
    // Three zero bytes with an OK reply are a valid version and must not be taken for a missing
    // answer.
    clickAgainst("FIRMWAREButton", {{Concat({{0, 0, 0}, ReplyOk})}});
    EXPECT_EQ(form->FirmwareEdit->text(), "0.0.0");
}

// One click sends two requests, and a refusal of the first does not stop the second. Both mixed
// orders are tried, because two equal answers could not tell which outcome the status line shows.
TEST_F(FramesTest, DisplayWriteSendsBothTextsAndShowsTheSecondOutcome) {
    const Bytes first = Frame(0x64, {{0x00}, {0x10}, Text("Hallo Welt!     ")});
    const Bytes second = FromHex(
        "64 1C 00 01 00 40 01 00 10 10 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21 20 20 20 20 39");
    EXPECT_EQ(clickAgainst("DISPLAYWRITEButton", {{ReplyRefused}, {ReplyOk}}),
              (std::vector<Bytes>{first, second}));
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(clickAgainst("DISPLAYWRITEButton", {{ReplyOk}, {ReplyRefused}}),
              (std::vector<Bytes>{first, second}));
    EXPECT_EQ(status(), "Status: Command ERROR");
}
namespace {

// Notes when each watched widget is painted, and what the status line read then.
class PaintLog : public QObject {
  public:
    PaintLog(const std::vector<QWidget*>& widgets, const QLabel* status) : status_(status) {
        for (QWidget* widget : widgets) {
            widget->installEventFilter(this);
        }
    }
    struct Paint {
        // Used only to compare and to name the widget, which the log does not own.
        const QObject* widget;
        std::chrono::steady_clock::time_point at;
        QString status;
        QRect area;
    };
    std::vector<Paint> paints;

  protected:
    // Records the paint and returns false, so the widget still gets the event and paints as usual.
    // The status text is read at that moment, as the label may change again before the test looks
    // at the log.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            paints.push_back({watched, std::chrono::steady_clock::now(), status_->text(),
                              static_cast<QPaintEvent*>(event)->rect()});
        }
        return false;
    }

  private:
    const QLabel* status_;
};

} // namespace

TEST_F(FramesTest, StatusWaitIsPaintedBeforeTheRequestAndNothingElseIsRepaintedForIt) {
    // Leaves a text longer than "Status: Wait" on the line, so the switch to the shorter one has a
    // tail to clear.
    clickAgainst("MOUNTButton", {{ReplyRefused}});
    ASSERT_EQ(status(), "Status: Command ERROR");
    const QRect longer = form->StatusLabel->geometry();
    QCoreApplication::processEvents(); // nothing left to paint
    // Installed only after the pending paints are done, otherwise leftovers of the first click
    // would be logged. The list is watched through its viewport, which is where a list's paint
    // events arrive.
    PaintLog log({form->StatusLabel, form->GroupBox3, form->ListBox1->viewport(), form->GroupBox1,
                  form->GroupBox2},
                 form->StatusLabel);
    std::chrono::steady_clock::time_point received;
    // The time is taken on the device's thread, once the whole request is in and before the answer
    // goes out. Reading it further down is sound because frames() has joined that thread by then.
    ScriptedDevice device(peer, {{ReplyOk, [&] { received = std::chrono::steady_clock::now(); }}});
    // The handler itself, so that no pressed button waits to be painted.
    form->MOUNTButtonClick();
    EXPECT_EQ(device.frames(), std::vector<Bytes>{FromHex("41 04 00 45")});
    EXPECT_EQ(status(), "Status: Command OK");

    bool labelPainted = false;
    bool oldTextCleared = false;
    for (const PaintLog::Paint& paint : log.paints) {
        // Later paints belong to the outcome shown after the answer and say nothing about the
        // wait.
        if (paint.at >= received) {
            continue;
        }
        if (paint.widget == form->StatusLabel) {
            labelPainted = labelPainted || paint.status == "Status: Wait";
        } else if (paint.widget == form->GroupBox3) {
            // The tail of the longer text that stood there before.
            oldTextCleared = oldTextCleared || paint.area.contains(longer);
        } else {
            ADD_FAILURE() << "repainted for the status line: "
                          << paint.widget->objectName().toStdString();
        }
    }
    EXPECT_TRUE(labelPainted);
    EXPECT_TRUE(oldTextCleared);
}
