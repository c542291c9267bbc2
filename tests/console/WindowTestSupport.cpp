/*
 * Runs the window against a device played on a second thread. A test creates the window, opens the
 * port and clicks; the click's handler talks to the pseudo-terminal while ScriptedDevice reads
 * each request and answers it. The recorded frames and speeds are handed out only after that
 * thread has been joined, so they need no lock. The serial port is shared by the whole process and
 * is therefore closed before each window is created and again after each test.
 */
#include "WindowTestSupport.h"

#include <QTest>

#include <chrono>
#include <set>

using namespace std::chrono_literals;

Bytes StampField(const DateTimeStamp& stamp) {
    return StampField(stamp.seconds, stamp.minute, stamp.hour, stamp.day, stamp.month, stamp.year);
}

ScriptedDevice::ScriptedDevice(PtyPeer& peer, std::vector<Step> steps)
    : peer_(peer), steps_(std::move(steps)) {
    thread_ = std::thread([this] {
        for (const Step& step : steps_) {
            // Three bytes are the code and the length word, enough to know how much follows. For
            // 41 04 00 45 the length is 4, so one more byte is read.
            Bytes frame = peer_.receive(3, 6s);
            if (frame.size() == 3) {
                const std::size_t length = ReadLe16(frame, 1);
                if (length > 3) {
                    const Bytes rest = peer_.receive(length - 3, 2s);
                    frame.insert(frame.end(), rest.begin(), rest.end());
                }
            }
            // The size test comes first because the length word may be read only from three bytes
            // or more. An incomplete frame is still recorded, then ends the script unanswered.
            const bool complete = frame.size() >= 3 && frame.size() == ReadLe16(frame, 1);
            frames_.push_back(frame);
            speeds_.push_back(peer_.consoleSpeed());
            if (!complete) {
                return;
            }
            if (step.before) {
                step.before();
            }
            peer_.send(step.answer);
        }
    });
}

ScriptedDevice::~ScriptedDevice() {
    // The thread uses this object's members, and destroying a std::thread that is still joinable
    // ends the program.
    join();
}

void ScriptedDevice::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<Bytes> ScriptedDevice::frames() {
    join();
    return frames_;
}

std::vector<speed_t> ScriptedDevice::speeds() {
    join();
    return speeds_;
}

std::vector<QWidget*> FocusChain(QWidget* window, const std::vector<QWidget*>& among) {
    const std::set<QWidget*> listed(among.begin(), among.end());
    std::vector<QWidget*> chain;
    QWidget* at = window;
    do {
        if (listed.count(at) != 0) {
            chain.push_back(at);
        }
        at = at->nextInFocusChain();
    } while (at != window && chain.size() <= among.size());
    return chain;
}

void WindowTest::createWindow(const std::string& device) {
    SerialClose();
    SerialSetPortDevice(1, device);
    form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
}

void WindowTest::TearDown() {
    form.reset();
    SerialClose();
}

void WindowTest::click(const char* name) const {
    QWidget* widget = control<QWidget>(name);
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

void WindowTest::doubleClickLine(int row) const {
    QListWidget* list = control<QListWidget>("ListBox1");
    ASSERT_NE(list, nullptr);
    ASSERT_LT(row, list->count());
    // The rectangle is in viewport coordinates, so the clicks go to the viewport and not to the
    // list.
    const QRect rect = list->visualItemRect(list->item(row));
    // The first click of a double-click selects the line.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

void WindowTest::openPort() const {
    click("OPENSERIALButton");
    // A refused open says why in the list's last line.
    ASSERT_TRUE(SerialIsOpen())
        << (form->ListBox1->count() > 0
                ? form->ListBox1->item(form->ListBox1->count() - 1)->text().toStdString()
                : std::string("(no line in the list)"));
    ASSERT_EQ(form->PortLabel->text(), "Serial Port Open");
}

QStringList WindowTest::lines() const {
    QStringList out;
    for (int row = 0; row < form->ListBox1->count(); ++row) {
        out << form->ListBox1->item(row)->text();
    }
    return out;
}

void PeerWindowTest::SetUp() {
    createWindow(peer.path());
}

std::vector<Bytes> PeerWindowTest::clickAgainst(const char* name, std::vector<Step> steps) {
    if (!SerialIsOpen()) {
        openPort();
    }
    ScriptedDevice device(peer, std::move(steps));
    click(name);
    // Waits for every step: if the click sends fewer requests than there are steps, this takes
    // until the receive times out and the result ends in an empty frame.
    return device.frames();
}
