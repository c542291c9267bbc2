// READ, the upload, DIR and the double-click against a scripted device:
// the exact frames, the answers' edge cases and the upload's failures.
#include "WindowTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const Bytes ReadFrame = Frame(0x06, {{0}, Le16(512), Le16(1)});
const Bytes DirFrame = FromHex("0B 04 00 0F");

Bytes Counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// A 32-byte directory entry.
Bytes Entry(std::string_view name11, std::uint8_t attribute, std::uint16_t time, std::uint16_t date,
            std::uint32_t size) {
    Bytes entry(32, 0);
    std::copy(name11.begin(), name11.end(), entry.begin());
    entry[11] = attribute;
    const Bytes t = Le16(time), d = Le16(date), s = Le32(size);
    std::copy(t.begin(), t.end(), entry.begin() + 22);
    std::copy(d.begin(), d.end(), entry.begin() + 24);
    std::copy(s.begin(), s.end(), entry.begin() + 28);
    return entry;
}

constexpr std::uint16_t Jan26of2006 = ((2006 - 1980) << 9) | (1 << 5) | 26;
constexpr std::uint16_t At1405 = (14 << 11) | (5 << 5);

} // namespace

class TransferTest : public PeerWindowTest {
  protected:
    void SetUp() override {
        PeerWindowTest::SetUp();
        openPort();
    }
    // A PC file for the upload, in a folder of its own.
    QString pcFile(const QString& name, const Bytes& contents) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<qint64>(contents.size()));
        return path;
    }
    void chooseInDialog(const QString& path) {
        form->OpenDialog1 = [path] { return path; };
    }
    QTemporaryDir folder;
};

TEST_F(TransferTest, ReadShowsTheBlockAsADumpAndJudgesTheReplyAtItsEnd) {
    Bytes data = Counting(17);
    data[0] = 0x00;
    data[1] = 0x41;
    data[2] = 0x09;
    data[3] = 0xE9;
    form->ListBox1->addItem("cleared by READ");
    EXPECT_EQ(clickAgainst("READButton", {{Concat({data, ReplyOk})}}),
              std::vector<Bytes>{ReadFrame});
    EXPECT_EQ(status(), "Status: Command OK");
    const QStringList dump = lines();
    ASSERT_EQ(dump.size(), 2);
    EXPECT_EQ(dump[0].size(), 66);
    EXPECT_TRUE(dump[0].startsWith(" 00 41 09 E9 "));
    // The true characters, the tab included; only the drawing shows it as a placeholder.
    EXPECT_EQ(dump[0].mid(48), QString::fromLatin1("   A\t\xE9") + dump[0].mid(54));
    EXPECT_EQ(dump[1], " 73  s");

    // A reply that fails its check: the data is still shown.
    clickAgainst("READButton", {{Concat({Text("AB"), {0x12, 0x01, 0x14}})}});
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(lines(), QStringList{" 41 42  AB"});

    // Exactly the three reply bytes: no dump, the reply decides.
    clickAgainst("READButton", {{ReplyOk}});
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(status(), "Status: Command OK");

    // Fewer than three bytes.
    form->ListBox1->addItem("cleared");
    clickAgainst("READButton", {{{0x12, 0x01}}});
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(status(), "Status: Command ERROR");
}

namespace {

// The list as drawn, nothing selected, and where each line lies in the picture.
struct ListPicture {
    explicit ListPicture(QListWidget* list) : list(list) {
        list->clearSelection();
        list->setCurrentItem(nullptr);
        list->doItemsLayout();
        image = list->viewport()->grab().toImage();
        ratio = image.devicePixelRatio();
    }
    QRect row(int r) const {
        const QRect rect = list->visualItemRect(list->item(r));
        return QRect(rect.topLeft() * ratio, rect.size() * ratio);
    }
    // The pixel columns in which two lines are drawn differently.
    std::vector<int> differingColumns(int a, int b) const {
        const QRect first = row(a), second = row(b);
        std::vector<int> columns;
        for (int x = 0; x < first.width(); ++x) {
            for (int y = 0; y < first.height(); ++y) {
                if (image.pixel(first.left() + x, first.top() + y) !=
                    image.pixel(second.left() + x, second.top() + y)) {
                    columns.push_back(x);
                    break;
                }
            }
        }
        return columns;
    }
    QListWidget* list;
    QImage image;
    qreal ratio = 1;
};

} // namespace

TEST_F(TransferTest, ControlCharactersAreDrawnAsOneVisibleCellEach) {
    const QStringList shown = {QStringLiteral("A\x01"
                                              "B\x01"
                                              "C"),
                               QStringLiteral("A\nB\rC"),
                               QStringLiteral("A.B.C"),
                               QStringLiteral("A B C"),
                               QStringLiteral("A\nB\r "),
                               QString::fromLatin1("A\x85"
                                                   "B\x7F"
                                                   "C")};
    form->ListBox1->addItems(shown);
    const ListPicture picture(form->ListBox1);
    const qreal cell =
        QFontMetricsF(form->ListBox1->font()).horizontalAdvance(QLatin1Char('M')) * picture.ratio;

    // A line break and a carriage return take one cell like any control
    // character: the rest of the line is drawn where it belongs.
    EXPECT_TRUE(picture.differingColumns(0, 1).empty());
    EXPECT_TRUE(picture.differingColumns(0, 5).empty()) << "C1 controls and DEL";
    // The placeholder is visible, and differs from a real full stop ...
    for (int other : {2, 3}) {
        SCOPED_TRACE(shown[other].toStdString());
        const std::vector<int> columns = picture.differingColumns(0, other);
        ASSERT_FALSE(columns.empty());
        // ... in the two cells of the control characters only.
        EXPECT_LE(columns.back() - columns.front(), 3 * cell + 2);
        EXPECT_GE(columns.front(), cell - 1);
    }
    // The character after the carriage return is drawn.
    EXPECT_FALSE(picture.differingColumns(1, 4).empty());
    // The items keep the true characters.
    EXPECT_EQ(lines(), shown);
}

TEST_F(TransferTest, TheListsContextMenuCopiesAndSavesTheTrueLines) {
    const Bytes data{0x41, 0x0A, 0x2E, 0x00, 0xE4, 0x0D};
    clickAgainst("READButton", {{Concat({data, ReplyOk})}});
    form->ListBox1->addItem("Ping ok");
    const QString expected = QString::fromLatin1(" 41 0A 2E 00 E4 0D  A\n. \xE4\r\nPing ok");

    // A right-click on the list opens the menu; its first entry copies.
    QApplication::clipboard()->clear();
    QStringList offered;
    QTimer::singleShot(0, form.get(), [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            offered << action->text();
        }
        menu->actions().front()->trigger();
        menu->close();
    });
    QWidget* viewport = form->ListBox1->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 5),
                            viewport->mapToGlobal(QPoint(20, 5)));
    QApplication::sendEvent(viewport, &event);
    EXPECT_EQ(offered, QStringList({"Copy all lines", "Save lines as..."}));
    EXPECT_EQ(QApplication::clipboard()->text(), expected);

    // Saved: the operator's file, one line each, UTF-8.
    const QString saved = folder.filePath("lines.txt");
    form->SaveDialog1 = [saved] { return saved; };
    form->ListBox1Menu->actions().at(1)->trigger();
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), expected + "\n");

    // A cancelled dialog writes nothing; a file that cannot be written says why.
    form->SaveDialog1 = [] { return QString(); };
    form->ListBox1Menu->actions().at(1)->trigger();
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"lines.txt"});
    QString error;
    EXPECT_FALSE(form->SaveListLines(folder.filePath("missing/lines.txt"), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(folder.filePath("missing/lines.txt")));
    EXPECT_TRUE(peer.receiveUntilQuiet(0ms).empty());
}

TEST_F(TransferTest, ReadOfAFullBlockGives32Lines) {
    const Bytes data = Counting(512);
    clickAgainst("READButton", {{Concat({data, ReplyOk})}});
    EXPECT_EQ(lines().size(), 32);
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, DirListsTheEntriesAndNeedsThreeBytesForItsReply) {
    const Bytes answer = Concat(
        {Entry("KORVE      ", 0x08, 0, 0, 0), Entry("SUB        ", 0x10, At1405, Jan26of2006, 0),
         Entry("LOG     TXT", 0x20, At1405, Jan26of2006, 4294967295u), ReplyOk});
    EXPECT_EQ(clickAgainst("DIRButton", {{answer}}), std::vector<Bytes>{DirFrame});
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(lines(), QStringList({QString::fromLatin1("Datentr\xE4gername: KORVE   "), "",
                                    "26. 1.2006  14: 5  DIR  SUB          ",
                                    "26. 1.2006  14: 5       LOG     .TXT  4294967295  "}));

    form->ListBox1->addItem("old");
    clickAgainst("DIRButton", {{{0x12, 0x01}}});
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(status(), "Status: Command ERROR");

    clickAgainst("DIRButton", {{ReplyOk}});
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, DirIsOkOnlyForWholeEntriesFollowedByAValidReply) {
    const Bytes badReply{0x12, 0x01, 0x14}; // fails its check
    // 67,203 bytes are cut to the 65,535 the buffer holds.
    for (std::size_t length : {3u, 35u, 38u, 65507u, 65535u, 67203u}) {
        for (const bool valid : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (valid ? " valid" : " invalid"));
            Bytes answer;
            for (std::size_t i = 0; answer.size() + 32 <= length - 3; ++i) {
                const Bytes entry =
                    Entry("FILE    BIN", 0x20, At1405, Jan26of2006, static_cast<std::uint32_t>(i));
                answer.insert(answer.end(), entry.begin(), entry.end());
            }
            answer.resize(length - 3, 0x5A); // part of an entry
            const Bytes& reply = valid ? ReplyOk : badReply;
            answer.insert(answer.end(), reply.begin(), reply.end());

            clickAgainst("DIRButton", {{answer}});
            const std::size_t kept = std::min<std::size_t>(length, 65535);
            const bool listing = (kept - 3) % 32 == 0;
            EXPECT_EQ(status(), valid && listing ? "Status: Command OK" : "Status: Command ERROR");
            // The whole entries are listed either way.
            ASSERT_EQ(lines().size(), static_cast<qsizetype>((kept - 3) / 32));
            if (!lines().isEmpty()) {
                EXPECT_EQ(lines().back(),
                          QStringLiteral("26. 1.2006  14: 5       FILE    .BIN  %1  ")
                              .arg(lines().size() - 1));
            }
            EXPECT_TRUE(peer.receiveUntilQuiet(0ms).empty());
            if (length > kept) {
                // What the buffer did not take may still be on its way: it
                // must not open the next case's answer.
                std::this_thread::sleep_for(50ms);
                SerialPurgeInput();
            }
        }
    }
}

TEST_F(TransferTest, NamesWithControlCharactersShowTheWholeLineAndGoBackUnchanged) {
    const Bytes answer = Concat({Entry("A\nB\rC   T\tX", 0x20, At1405, Jan26of2006, 42),
                                 Entry("A\x01"
                                       "B\x01"
                                       "C   T\x01X",
                                       0x20, At1405, Jan26of2006, 42),
                                 Entry("A\x01"
                                       "B\x01"
                                       "C   T\x01X",
                                       0x20, At1405, Jan26of2006, 7),
                                 ReplyOk});
    clickAgainst("DIRButton", {{answer}});
    ASSERT_EQ(lines().size(), 3);
    EXPECT_EQ(lines()[0], QStringLiteral("26. 1.2006  14: 5       A\nB\rC   .T\tX  42  "));
    const ListPicture picture(form->ListBox1);
    // The line break and the carriage return are one cell each and the size
    // after them is drawn in its column.
    EXPECT_TRUE(picture.differingColumns(0, 1).empty());
    EXPECT_FALSE(picture.differingColumns(1, 2).empty());

    ScriptedDevice device(peer, {{ReplyOk}, {ReplyOk}, {Concat({Text("x"), ReplyOk})}});
    doubleClickLine(0);
    const std::vector<Bytes> frames = device.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0],
              Frame(0x02, {{0}, Text("A\nB\rC   T\tX"), {1}, StampField(form->FileStamp)}));
}

TEST_F(TransferTest, DoubleClickOnADirectoryChangesIntoItAndListsIt) {
    clickAgainst("DIRButton",
                 {{Concat({Entry("SUB     EXT", 0x10, At1405, Jan26of2006, 0), ReplyOk})}});
    ASSERT_EQ(lines().size(), 1);
    ScriptedDevice device(
        peer, {{ReplyRefused}, {Concat({Entry("..         ", 0x10, 0, 0, 0), ReplyOk})}});
    doubleClickLine(0);
    // The directory's eight name characters and three blanks, in spite of its extension.
    EXPECT_EQ(device.frames(), (std::vector<Bytes>{Frame(0x05, {Text("SUB        ")}), DirFrame}));
    EXPECT_EQ(lines(), QStringList{" 0. 0.1980   0: 0  DIR  ..           "});
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, DoubleClickOnAFileOpensSeeksToItsStartAndReadsIt) {
    click("FileHandleRadioButton2");
    clickAgainst("DIRButton",
                 {{Concat({Entry("LOG     TXT", 0x20, At1405, Jan26of2006, 3), ReplyOk})}});
    ScriptedDevice device(peer, {{ReplyOk}, {ReplyOk}, {Concat({Text("abc"), ReplyOk})}});
    doubleClickLine(0);
    const std::vector<Bytes> frames = device.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Frame(0x02, {{1}, Text("LOG     TXT"), {1}, StampField(form->FileStamp)}));
    EXPECT_EQ(frames[1], Frame(0x08, {{1}, Le32(0), Le16(0)}));
    EXPECT_EQ(frames[2], Frame(0x06, {{1}, Le16(512), Le16(1)}));
    EXPECT_EQ(lines(), QStringList{" 61 62 63  abc"});
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, DoubleClickOnAFileThatWillNotOpenStopsThere) {
    clickAgainst("DIRButton",
                 {{Concat({Entry("LOG     TXT", 0x20, At1405, Jan26of2006, 3), ReplyOk})}});
    ScriptedDevice device(peer, {{ReplyRefused}});
    doubleClickLine(0);
    EXPECT_EQ(device.frames().size(), 1u);
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(lines().size(), 1) << "the listing stays";
}

TEST_F(TransferTest, DoubleClickOnOtherLinesSendsNothingAndChangesNothing) {
    clickAgainst("DIRButton", {{Concat({Entry("KORVE      ", 0x08, 0, 0, 0), ReplyOk})}});
    form->ListBox1->addItem("Ping ok");
    // A directory line cut short by zero name bytes.
    form->ListBox1->addItem(" 0. 0.1980   0: 0  DIR  AB");
    form->StatusLabel->setText("untouched");
    for (int row = 0; row < form->ListBox1->count(); ++row) {
        SCOPED_TRACE(row);
        doubleClickLine(row);
        EXPECT_TRUE(peer.receiveUntilQuiet(50ms).empty());
        EXPECT_EQ(status(), "untouched");
        EXPECT_EQ(lines().size(), 4);
    }
    // Nothing selected at all.
    form->ListBox1->clearSelection();
    form->ListBox1->setCurrentItem(nullptr);
    QTest::mouseDClick(form->ListBox1->viewport(), Qt::LeftButton, {},
                       QPoint(10, form->ListBox1->viewport()->height() - 5));
    EXPECT_TRUE(peer.receiveUntilQuiet(50ms).empty());
    EXPECT_EQ(status(), "untouched");
}

TEST_F(TransferTest, UploadSendsTheFileIn512ByteChunksUnderItsLastPathComponent) {
    const Bytes contents = Counting(1000);
    // A backslash separates too, as in a Windows path.
    chooseInDialog(pcFile("pc\\log.txt", contents));
    click("FileHandleRadioButton4");
    form->SectorLabel->setText("Sector");
    const std::vector<Bytes> frames =
        clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}, {ReplyOk}, {ReplyOk}});
    ASSERT_EQ(frames.size(), 4u);
    const Bytes stamp = StampField(form->FileStamp);
    EXPECT_EQ(frames[0], Frame(0x02, {{3}, Text("LOG     TXT"), {2}, stamp}));
    EXPECT_EQ(
        frames[1],
        Frame(0x07, {{3}, Le16(512), Le16(1), Bytes(contents.begin(), contents.begin() + 512)}));
    EXPECT_EQ(
        frames[2],
        Frame(0x07, {{3}, Le16(488), Le16(1), Bytes(contents.begin() + 512, contents.end())}));
    EXPECT_EQ(frames[3], Frame(0x03, {{3}, stamp}));
    EXPECT_EQ(sector(), "Sector : 1");
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, AChunkTheDeviceRefusesStopsTheUploadAndClosesTheCardFile) {
    chooseInDialog(pcFile("big.bin", Counting(1500)));
    const std::vector<Bytes> frames =
        clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}, {ReplyRefused}, {ReplyOk}});
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2][0], 0x07);
    EXPECT_EQ(frames[3], Frame(0x03, {{0}, StampField(form->FileStamp)}));
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty()) << "no chunk after the refused one";
    EXPECT_EQ(sector(), "Sector : 2");
    EXPECT_EQ(status(), "Status: Command ERROR");
}

TEST_F(TransferTest, ARefusedOpenOrCloseEndsInError) {
    const QString path = pcFile("a.txt", Counting(10));
    chooseInDialog(path);
    form->SectorLabel->setText("Sector : 7");
    EXPECT_EQ(clickAgainst("WRITEButton", {{ReplyRefused}}).size(), 1u);
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(sector(), "Sector : 7");

    EXPECT_EQ(clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}, {ReplyRefused}}).size(), 3u);
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_EQ(sector(), "Sector : 0");
}

TEST_F(TransferTest, UploadOfAnEmptyFileOpensAndClosesWithoutAWrite) {
    chooseInDialog(pcFile("empty.txt", {}));
    const std::vector<Bytes> frames = clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], 0x02);
    EXPECT_EQ(frames[1][0], 0x03);
    EXPECT_EQ(sector(), QString(22, ' '));
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, ACancelledDialogOrAnUnreadablePcFileSendsNothing) {
    form->StatusLabel->setText("Status: Command OK");
    form->OpenDialog1 = [] { return QString(); };
    click("WRITEButton");
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    EXPECT_EQ(status(), "Status: Command OK") << "a cancelled dialog leaves the status line";

    chooseInDialog(folder.filePath("missing.bin"));
    click("WRITEButton");
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    EXPECT_EQ(status(), "Status: Command ERROR");
}

// Every descendant of `object`, itself included.
int ObjectsUnder(const QObject* object) {
    return 1 + static_cast<int>(object->findChildren<QObject*>().size());
}

// The picture a header view draws beside its first column's title, as it
// takes it from its model for a paint.
qint64 HeaderPictureKey(const QHeaderView* header) {
    const QVariant picture = header->model()->headerData(0, Qt::Horizontal, Qt::DecorationRole);
    const QIcon icon = qvariant_cast<QIcon>(picture);
    return (icon.isNull() ? QIcon(qvariant_cast<QPixmap>(picture)) : icon).cacheKey();
}

// Plays the operator at the window's file dialog: once the dialog is up,
// `act` is called with it every millisecond until it returns true (it has
// closed the dialog). A dialog still open after 10 s is closed for it, and
// the test fails where it looks at the outcome.
class AtTheDialog {
  public:
    explicit AtTheDialog(std::function<bool(QFileDialog*)> act) : act_(std::move(act)) {
        // The dialog keeps its settings (its last folder) in the test's own
        // configuration, not in the user's.
        QStandardPaths::setTestModeEnabled(true);
        look_.setInterval(1);
        QObject::connect(&look_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && dialog->isVisible() && act_(dialog)) {
                look_.stop();
            }
        });
        look_.start();
        giveUp_.setSingleShot(true);
        QObject::connect(&giveUp_, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modal->close();
            }
        });
        giveUp_.start(10s);
    }

  private:
    std::function<bool(QFileDialog*)> act_;
    QTimer look_;
    QTimer giveUp_;
};

TEST_F(TransferTest, TheWindowsFileDialogIsOneDialogThatShowsTheSameIconsEveryTime) {
    // The window's own dialog, as the operator meets it: it goes to the
    // folder, lists the file there with its icon, and is cancelled. A dialog made anew for each
    // open would bring a new icon each time, and a picture that is new for each paint (the file
    // list's header takes one from its model) would be too: the toolkit's pixmap cache keeps every
    // one of them drawn.
    pcFile("CHOSEN.BIN", Counting(10));
    struct Seen {
        QPointer<QFileDialog> dialog;
        qint64 icon = 0;
        qint64 header[2] = {0, 0}; // for two paints
        int objects = 0;           // the window's, once the dialog is closed
    };
    std::vector<Seen> opens;
    for (int open = 0; open < 3; ++open) {
        Seen seen;
        const AtTheDialog cancel([&](QFileDialog* dialog) {
            if (QDir(dialog->directory()) != QDir(folder.path())) {
                dialog->setDirectory(folder.path()); // where it was left, after the first open
                return false;
            }
            const auto* model = dialog->findChild<QFileSystemModel*>();
            const QModelIndex file =
                model ? model->index(folder.filePath("CHOSEN.BIN")) : QModelIndex();
            if (!file.isValid() || model->rowCount(file.parent()) < 1) {
                return false; // still gathering the folder's files
            }
            seen.dialog = dialog;
            seen.icon = file.data(Qt::DecorationRole).value<QIcon>().cacheKey();
            if (const auto* header = dialog->findChild<QHeaderView*>()) {
                seen.header[0] = HeaderPictureKey(header);
                seen.header[1] = HeaderPictureKey(header);
            }
            dialog->reject();
            return true;
        });
        click("WRITEButton");
        seen.objects = ObjectsUnder(form.get());
        opens.push_back(seen);
    }
    EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty()) << "a cancelled dialog sends nothing";
    EXPECT_FALSE(opens[0].dialog.isNull()) << "the dialog is gone once closed";
    for (const Seen& seen : opens) {
        EXPECT_EQ(seen.dialog, opens[0].dialog);
        EXPECT_NE(seen.icon, 0);
        EXPECT_EQ(seen.icon, opens[0].icon) << "the file's icon is drawn anew for each dialog";
        EXPECT_NE(seen.header[0], 0);
        EXPECT_EQ(seen.header[0], seen.header[1]) << "the header's picture is new for each paint";
        EXPECT_EQ(seen.header[0], opens[0].header[0]);
        EXPECT_EQ(seen.objects, opens[0].objects) << "the window keeps objects of each dialog";
    }
}

TEST_F(TransferTest, TheKeptFileDialogStartsEachChoiceWithNoNameTyped) {
    // The first choice is typed and taken; the next opens with the name
    // field empty, as a new dialog would, and Enter there takes nothing.
    const QString chosen = pcFile("CHOSEN.BIN", Counting(10));
    std::vector<std::string> typedAtOpen;
    const auto choose = [&](const QString& name) {
        const AtTheDialog typeAndEnter([&](QFileDialog* dialog) {
            // The name field of the toolkit's own dialog.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (edit == nullptr) {
                return false; // the dialog closes after 10 s and the test fails
            }
            typedAtOpen.push_back(edit->text().toStdString());
            edit->setText(name);
            QTest::keyClick(edit, Qt::Key_Return);
            if (dialog->isVisible()) {
                dialog->reject(); // Enter took nothing
            }
            return true;
        });
        return form->OpenDialog1();
    };
    EXPECT_EQ(choose(chosen), chosen);
    EXPECT_EQ(choose(QString()), QString());
    EXPECT_EQ(typedAtOpen, (std::vector<std::string>{"", ""}));
}

TEST_F(TransferTest, OnlyARegularFileIsUploadedAndAnythingElseEndsAtOnce) {
    const std::string fifo = folder.filePath("fifo").toStdString();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const QString fifoLink = folder.filePath("log.txt");
    const QString zeroLink = folder.filePath("zero.bin");
    ASSERT_TRUE(QFile::link(QString::fromStdString(fifo), fifoLink));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zeroLink));
    // Should the console block in open() on the FIFO, a writer comes after
    // a while and goes again, so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        if (!done) {
            const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            std::this_thread::sleep_for(100ms);
            close(fd);
        }
    });
    for (const QString& path : {fifoLink, zeroLink, QStringLiteral("/dev/zero"), folder.path()}) {
        SCOPED_TRACE(path.toStdString());
        form->StatusLabel->setText("Status");
        chooseInDialog(path);
        const auto began = Clock::now();
        click("WRITEButton");
        EXPECT_LT(Clock::now() - began, 1s);
        EXPECT_EQ(status(), "Status: Command ERROR");
        EXPECT_TRUE(peer.receiveUntilQuiet(100ms).empty());
    }
    done = true;
    unblock.join();

    // A symlink to a regular file is followed.
    const QString link = folder.filePath("link.txt");
    ASSERT_TRUE(QFile::link(pcFile("target.bin", Counting(10)), link));
    chooseInDialog(link);
    const std::vector<Bytes> frames =
        clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}, {ReplyOk}});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Frame(0x02, {{0}, Text("LINK    TXT"), {2}, StampField(form->FileStamp)}));
    EXPECT_EQ(frames[1], Frame(0x07, {{0}, Le16(10), Le16(1), Counting(10)}));
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(TransferTest, AReadErrorOnThePcFileStopsTheUpload) {
    // Reading this process's memory file at offset 0 fails with EIO.
    QFile probe(QStringLiteral("/proc/self/mem"));
    if (!probe.open(QIODevice::ReadOnly) || probe.read(1).size() != 0) {
        GTEST_SKIP() << "no file here that opens but cannot be read";
    }
    chooseInDialog(QStringLiteral("/proc/self/mem"));
    const std::vector<Bytes> frames = clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], Frame(0x02, {{0}, Text("MEM        "), {2}, StampField(form->FileStamp)}));
    EXPECT_EQ(frames[1][0], 0x03);
    EXPECT_EQ(status(), "Status: Command ERROR");
}
