// The console's window on the image card: the listing of what mcopy wrote,
// a file's first block, and an upload that fsck.fat finds sound and mtype
// reads back.
#include "ImageSupport.h"
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <ctime>
#include <sys/stat.h>
#include <utime.h>

namespace {

// 16 MiB in clusters of 2 KiB gives about 8000 clusters, inside the range FAT16 allows.
const ImageLayout kFat16{"fat16", 16, 16384, 4, false};

// mcopy -m keeps the local file's modification time: 2006-03-15 14:07:08 UTC.
void PutStamped(const Image& image, const std::string& cardPath, const std::string& bytes) {
    const std::string local = image.local("stamped");
    WriteFile(local, bytes);
    // FAT keeps seconds in steps of two, so an even second survives the copy unchanged.
    const utimbuf when{1142431628, 1142431628};
    ASSERT_EQ(::utime(local.c_str(), &when), 0);
    const ProgramResult r = Tool("mcopy", image.mtools({"-m", "-o", local, cardPath}));
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(r.status, 0) << r.err;
}

} // namespace

class WindowImageTest : public WindowTest {
  protected:
    // The window needs the device's path, so the simulator must be running before the window is
    // created and the port opened.
    void start(const std::string& image) {
        tolvane::sim::Options options;
        options.image = image;
        device = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(device->start());
        createWindow(device->path());
        openPort();
    }
    void TearDown() override {
        // The window's side is torn down first, while the simulator it talks to still exists.
        WindowTest::TearDown();
        device.reset();
    }
    std::unique_ptr<tolvane::sim::Simulator> device;
};

TEST_F(WindowImageTest, ListsReadsAndUploadsOnTheImage) {
    Image image(kFat16);
    // 70000 bytes need more than 16 bits for the size and fill 35 clusters.
    const std::string data = Pattern(70000);
    PutStamped(image, "::DATA.BIN", data);
    PutStamped(image, "::Measurement log.txt", "t;v\r\n");
    ASSERT_EQ(Tool("mmd", image.mtools({"::SUB"})).status, 0);
    start(image.path());

    click("MOUNTButton");
    ASSERT_EQ(status(), "Status: Command OK");
    click("DIRButton");
    ASSERT_EQ(status(), "Status: Command OK");
    const QStringList root = lines();
    // The label line and the three entries made above.
    ASSERT_GE(root.size(), 4);
    EXPECT_EQ(root[0].toStdString(),
              QString::fromLatin1("Datentr\xE4gername: TESTCARD").toStdString());
    // The window pads day, month and minute with spaces, not zeroes. indexOf compares whole lines
    // and gives -1 when none matches; the index then picks the line to double-click.
    const int dataLine = root.indexOf("15. 3.2006  14: 7       DATA    .BIN  70000  ");
    EXPECT_GE(dataLine, 0) << root.join('\n').toStdString();
    EXPECT_GE(root.indexOf("15. 3.2006  14: 7       MEASUR~1.TXT  5  "), 0)
        << root.join('\n').toStdString();

    doubleClickLine(dataLine);
    ASSERT_EQ(status(), "Status: Command OK");
    QString first;
    for (int i = 0; i < 16; ++i) {
        // The cast keeps bytes above 0x7F from turning negative where char is signed.
        first += QStringLiteral(" %1")
                     .arg(static_cast<unsigned char>(data[static_cast<std::size_t>(i)]), 2, 16,
                          QLatin1Char('0'))
                     .toUpper();
    }
    EXPECT_TRUE(lines()[0].startsWith(first + "  ")) << lines()[0].toStdString();
    click("CLOSEButton");
    ASSERT_EQ(status(), "Status: Command OK");

    QTemporaryDir folder;
    const QString path = folder.filePath("upload.bin");
    // 4991 bytes, which is 9 x 512 + 383, so the data does not end on a sector boundary.
    const std::string upload = Pattern(5000).substr(9);
    WriteFile(path.toStdString(), upload);
    // Answers the file choice with the prepared path, so no dialog has to be operated.
    form->OpenDialog1 = [path] { return path; };
    click("WRITEButton");
    ASSERT_EQ(status(), "Status: Command OK");
    click("UNMOUNTButton");
    ASSERT_EQ(status(), "Status: Command OK");

    // Checked only after UNMOUNT has succeeded, so the tools see the card as the simulator leaves
    // it. DATA.BIN is read again to show that the upload did not damage it.
    const ProgramResult fsck = image.fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(image.type("::UPLOAD.BIN"), upload);
    EXPECT_EQ(image.type("::DATA.BIN"), data);
}
