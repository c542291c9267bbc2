// The window against the simulated Tolvane and its demonstration card, end
// to end: listing and navigation, reading, uploads, the device panels.
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

// The root of the demonstration card as DIR lists it (sizes from the card).
QStringList RootListing(const tolvane::sim::Simulator& device) {
    // A path the card lacks counts as size 0, so a missing file shows up as a listing mismatch
    // instead of an exception.
    auto size = [&](const char* path) {
        return QString::number(device.fileContents(path).value_or(Bytes{}).size());
    };
    // The tests pick rows by position: 0 is the volume line, 1 is blank and the entries start at
    // 2, so DATA.BIN is row 3 and SUB row 6. fromLatin1 is needed because the byte E4 alone is not
    // valid UTF-8.
    return {
        QString::fromLatin1("Datentr\xE4gername: KORVE   "),
        "",
        " 1. 3.2006   9: 5       README  .TXT  " + size("/README.TXT") + "  ",
        " 2. 3.2006  10:30       DATA    .BIN  2500  ",
        " 2. 3.2006  11: 0       EMPTY   .TXT  0  ",
        "14. 3.2006  16:45       MEASUR~1.TXT  " + size("/MEASUR~1.TXT") + "  ",
        " 3. 3.2006   8:15  DIR  SUB          ",
    };
}

// The same layout without the two heading rows: "." is row 0 and ".." is row 1, the row a test
// double-clicks to go back up.
QStringList SubListing(const tolvane::sim::Simulator& device) {
    auto size = [&](const char* path) {
        return QString::number(device.fileContents(path).value_or(Bytes{}).size());
    };
    return {
        " 3. 3.2006   8:15  DIR  .            ",
        " 3. 3.2006   8:15  DIR  ..           ",
        " 3. 3.2006   8:20       NOTES   .TXT  " + size("/SUB/NOTES.TXT") + "  ",
        " 3. 3.2006   8:22       CONFIG  .INI  " + size("/SUB/CONFIG.INI") + "  ",
        " 4. 3.2006  12: 0  DIR  DEEPER       ",
    };
}

} // namespace

// Runs each test with a simulator of its own and a window already connected to it. The card is not
// mounted here; tests that need it call mount() first.
class EndToEndTest : public WindowTest {
  protected:
    void SetUp() override { start({}); }
    // The simulator has to be running before the window is created, since the window is given its
    // path. Derived fixtures call this from their own SetUp to choose other options.
    void start(const tolvane::sim::Options& options) {
        device = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(device->start());
        createWindow(device->path());
        openPort();
    }
    // A failed ASSERT leaves only this helper, so the calling test still goes on to its next step.
    void mount() {
        click("MOUNTButton");
        ASSERT_EQ(status(), "Status: Command OK");
    }
    // The base teardown runs while the simulator still exists; the simulator goes last.
    void TearDown() override {
        WindowTest::TearDown();
        device.reset();
    }
    std::unique_ptr<tolvane::sim::Simulator> device;
};

TEST_F(EndToEndTest, DirListsTheCardAndDoubleClicksWalkIntoADirectoryAndBack) {
    mount();
    click("DIRButton");
    EXPECT_EQ(status(), "Status: Command OK");
    const QStringList root = RootListing(*device);
    ASSERT_EQ(lines(), root);
    // The row text must match to the last blank, or indexOf gives -1. The ASSERT above makes the
    // index in root the row in the window's list.
    doubleClickLine(root.indexOf(" 3. 3.2006   8:15  DIR  SUB          "));
    EXPECT_EQ(device->currentDirectory(), "/SUB");
    EXPECT_EQ(lines(), SubListing(*device));
    EXPECT_EQ(status(), "Status: Command OK");
    doubleClickLine(1); // ".."
    EXPECT_EQ(device->currentDirectory(), "/");
    EXPECT_EQ(lines(), root);
}

TEST_F(EndToEndTest, DoubleClickOnAFileShowsItsFirstBlock) {
    mount();
    click("DIRButton");
    doubleClickLine(3); // DATA.BIN
    EXPECT_EQ(status(), "Status: Command OK");
    const QStringList dump = lines();
    // 32 rows of 16 bytes make one block of 512.
    ASSERT_EQ(dump.size(), 32);
    const Bytes data = device->fileContents("/DATA.BIN").value();
    QString first;
    for (int i = 0; i < 16; ++i) {
        // Each byte becomes a blank and two upper-case hex digits, so 10 gives " 0A". Only this
        // hex column is compared, not what follows it in the row.
        first += QStringLiteral(" %1").arg(data[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    EXPECT_TRUE(dump[0].startsWith(first + "  ")) << dump[0].toStdString();
    // READ goes on where the block ended.
    click("READButton");
    EXPECT_EQ(status(), "Status: Command OK");
    first.clear();
    // The second block starts at byte 512. DATA.BIN has 2500 bytes, so these indexes are within
    // it.
    for (int i = 512; i < 528; ++i) {
        first += QStringLiteral(" %1").arg(data[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    EXPECT_TRUE(lines()[0].startsWith(first + "  "));
    click("CLOSEButton");
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(EndToEndTest, UploadsArriveByteForByteWithTheirSectorCounts) {
    mount();
    QTemporaryDir folder;
    struct Case {
        const char* name;
        std::size_t size;
        QString sector;
    };
    // The sector shown is the size divided by 512, rounded down: 100 gives 0, 1000 gives 1, and
    // 1024, an exact multiple, gives 2. An empty file leaves 22 blanks instead of a number.
    const Case cases[] = {
        {"ZERO.BIN", 0, QString(22, ' ')},
        {"HUNDRED.BIN", 100, "Sector : 0"},
        {"THOUSAND.BIN", 1000, "Sector : 1"},
        {"KILO.BIN", 1024, "Sector : 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes contents(c.size);
        for (std::size_t i = 0; i < c.size; ++i) {
            // 131 is odd, so the bytes run through all 256 values before repeating, and the size
            // shifts the start: the 100-byte file begins 100, 231, 106.
            contents[i] = static_cast<std::uint8_t>((i * 131 + c.size) & 0xFF);
        }
        const QString path = folder.filePath(QString::fromLatin1(c.name).toLower());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<qint64>(contents.size()));
        // Closing flushes the buffered bytes, so the window reads the whole file when WRITE is
        // clicked.
        file.close();
        // Stands in for the file dialog. The path is captured by value, so the callable does not
        // depend on this iteration's local.
        form->OpenDialog1 = [path] { return path; };
        click("WRITEButton");
        EXPECT_EQ(status(), "Status: Command OK");
        EXPECT_EQ(sector(), c.sector);
        // An absent file compares unequal even to empty contents, so ZERO.BIN must really have
        // been created.
        EXPECT_EQ(device->fileContents(std::string("/") + c.name), contents);
    }
}

TEST_F(EndToEndTest, CardCommandsChangeTheSimulatedCard) {
    mount();
    form->ParameterEdit1->setText("newdir");
    click("CREATEDIRButton");
    EXPECT_EQ(status(), "Status: Command OK");
    click("CHANGEDIRButton");
    // CHANGE DIR sends the text as it stands: the lower-case name still
    // finds the directory, since the card compares without regard to case.
    EXPECT_EQ(device->currentDirectory(), "/NEWDIR");
    form->ParameterEdit1->setText("..");
    click("CHANGEDIRButton");
    EXPECT_EQ(device->currentDirectory(), "/");

    // RENAME takes the old name from the first field and the new one from the second.
    form->ParameterEdit1->setText("empty.txt");
    form->ParameterEdit2->setText("gone.txt");
    click("RENAMEButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_TRUE(device->fileContents("/GONE.TXT").has_value());
    form->ParameterEdit1->setText("gone.txt");
    click("REMOVEButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_FALSE(device->fileContents("/GONE.TXT").has_value());

    form->ParameterEdit1->setText("readme.txt");
    click("OPENButton");
    EXPECT_EQ(status(), "Status: Command OK");
    form->ParameterEdit1->setText("100");
    click("SEEKButton");
    // Emptied so that the 100 checked below can only come from TELL, not from the text left over
    // from SEEK.
    form->ParameterEdit1->clear();
    click("TELLButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(form->ParameterEdit1->text(), "100");
    click("CLOSEButton");
    EXPECT_EQ(status(), "Status: Command OK");

    click("CARDSTATUSButton");
    EXPECT_EQ(status(), "Status: Command OK");
    // Only the last three rows are compared; whatever the list holds before them does not matter.
    EXPECT_EQ(lines().mid(lines().size() - 3),
              QStringList({"Card inserted", "Card is not write protect", "Card mounted"}));
}

class DevicePanelsTest : public EndToEndTest {
  protected:
    // Replaces the default start so that the firmware version and the input word are values the
    // test can recognise. No card is mounted.
    void SetUp() override {
        tolvane::sim::Options options;
        options.firmware = {2, 0, 17};
        options.externalInputs = 0x1234;
        start(options);
    }
};

TEST_F(DevicePanelsTest, ReadInputFirmwareAndDisplayWrite) {
    click("READINPUTButton");
    EXPECT_EQ(status(), "Status: Command OK");
    // The field shows the word in decimal: 0x1234 appears as 4660.
    EXPECT_EQ(form->ReadInputEdit->text(), QString::number(device->portInputs()));
    EXPECT_EQ(device->portInputs(), 0x1234);

    click("FIRMWAREButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(form->FirmwareEdit->text(), "2.0.17");

    click("INITDISPLAYButton");
    EXPECT_EQ(status(), "Status: Command OK");
    click("DISPLAYWRITEButton");
    EXPECT_EQ(status(), "Status: Command OK");
    // Both rows are padded with blanks to 16 characters, and the padding is part of the
    // comparison.
    EXPECT_EQ(device->displayLines(),
              (std::array<std::string, 2>{"Hallo Welt!     ", "Hello World!    "}));

    // The order matters: DISPLAYOFF comes before DISPLAYON, so the check after the loop shows that
    // the display was switched on again and that CLEARDISPLAY left it on.
    for (const char* button : {"CONNECTButton", "CARDAVAILABLEButton", "WRITEENABLEButton",
                               "WRITEDISABLEButton", "CARDNOTAVAILABLEButton", "DISCONNECTButton",
                               "DISPLAYOFFButton", "DISPLAYONButton", "CLEARDISPLAYButton"}) {
        click(button);
        EXPECT_EQ(status(), "Status: Command OK") << button;
    }
    EXPECT_TRUE(device->displayOn());
}
