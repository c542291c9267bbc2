// What a screen reader is told while the window works: run on the desktop's
// accessibility bus (with-accessibility-bus), where QAccessible is active,
// every accessibility event of the window passes through the update handler
// the test installs. A change of the status, the upload's progress or the
// port's state is announced with the label's new name, which says what the
// label holds and never is blank; a move in the list announces the line.
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// One event as the screen reader gets it: the object, the kind, and the
// name its interface gives at that moment.
struct Heard {
    QObject* object;
    QAccessible::Event type;
    QString name;
};

std::vector<Heard>* heard = nullptr;

void Hear(QAccessibleEvent* event) {
    if (heard == nullptr) {
        return;
    }
    QAccessibleInterface* face = event->accessibleInterface();
    heard->push_back({event->object(), event->type(),
                      face != nullptr ? face->text(QAccessible::Name) : QString()});
}

} // namespace

class AnnouncementTest : public PeerWindowTest {
  protected:
    void SetUp() override {
        // Qt's bridge switches itself on once it has found the bus.
        ASSERT_TRUE(Eventually(
            [] {
                QCoreApplication::processEvents();
                return QAccessible::isActive();
            },
            10s))
            << "QAccessible is not active: run the test under with-accessibility-bus";
        PeerWindowTest::SetUp();
        heard = &events;
        QAccessible::installUpdateHandler(&Hear);
    }
    void TearDown() override {
        QAccessible::installUpdateHandler(nullptr);
        heard = nullptr;
        PeerWindowTest::TearDown();
    }
    // The names announced for changes of `label`, in order; taken from the
    // events so far, which are then forgotten.
    QStringList announced(QObject* label) {
        QStringList names;
        for (const Heard& event : events) {
            if (event.object == label && (event.type == QAccessible::NameChanged ||
                                          event.type == QAccessible::ValueChanged)) {
                names << event.name;
            }
        }
        events.clear();
        return names;
    }

    std::vector<Heard> events;
};

TEST_F(AnnouncementTest, EveryChangeOfTheStatusIsAnnouncedWithTheNewText) {
    openPort();
    announced(form->StatusLabel);
    clickAgainst("PingButton", {{ReplyOk}});
    EXPECT_EQ(announced(form->StatusLabel), QStringList({"Status: Wait", "Status: Command OK"}));
    clickAgainst("MOUNTButton", {{ReplyRefused}});
    EXPECT_EQ(announced(form->StatusLabel), QStringList({"Status: Wait", "Status: Command ERROR"}));
    clickAgainst("MOUNTButton", {{ReplyOk}});
    EXPECT_EQ(announced(form->StatusLabel), QStringList({"Status: Wait", "Status: Command OK"}));
}

TEST_F(AnnouncementTest, ThePortsStateIsAnnounced) {
    openPort();
    EXPECT_EQ(announced(form->PortLabel), QStringList({"Serial Port Open"}));
    form->CSpinEdit1->setValue(2);
    EXPECT_EQ(announced(form->PortLabel), QStringList({"Serial Port Closed"}));
}

TEST_F(AnnouncementTest, TheUploadsProgressIsAnnouncedByWhatItIsAndNeverBlank) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("up.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1100, 'x')); // three chunks: 512, 512 and 76 bytes
    file.close();
    form->OpenDialog1 = [path] { return path; };
    openPort();
    announced(form->SectorLabel);

    clickAgainst("WRITEButton", {{ReplyOk}, {ReplyOk}, {ReplyOk}, {ReplyOk}, {ReplyOk}});
    ASSERT_EQ(status(), "Status: Command OK");
    const QStringList names = announced(form->SectorLabel);
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        EXPECT_FALSE(name.trimmed().isEmpty()) << "a blank name announced";
        EXPECT_TRUE(name.startsWith("Upload progress")) << name.toStdString();
    }
    EXPECT_EQ(names.back(), "Upload progress: Sector : 2");
}

TEST_F(AnnouncementTest, AMoveInTheListAnnouncesTheLineComeTo) {
    QApplication::setActiveWindow(form.get());
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    for (int line = 0; line < 50; ++line) {
        form->ListBox1->addItem(QStringLiteral("line %1").arg(line));
    }
    form->ListBox1->setFocus(Qt::TabFocusReason);
    events.clear();
    QTest::keyClick(form->ListBox1, Qt::Key_Down);
    QTest::keyClick(form->ListBox1, Qt::Key_Down);
    QStringList focused;
    for (const Heard& event : events) {
        if (event.type == QAccessible::Focus) {
            focused << event.name;
        }
    }
    EXPECT_EQ(focused, QStringList({"line 1", "line 2"}));
}
