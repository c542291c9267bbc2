#include "WindowTestSupport.h"

#include <QTest>

#include <chrono>

using namespace std::chrono_literals;

Bytes Le16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

Bytes Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes StampField(const DateTimeStamp& stamp) {
    return {stamp.seconds,
            stamp.minute,
            stamp.hour,
            stamp.day,
            stamp.month,
            static_cast<std::uint8_t>(stamp.year & 0xFF),
            static_cast<std::uint8_t>(stamp.year >> 8)};
}

Bytes Frame(std::uint8_t code, const std::vector<Bytes>& fields) {
    Bytes frame{code, 0, 0};
    for (const Bytes& field : fields) {
        const Bytes length = Le16(static_cast<std::uint16_t>(field.size()));
        frame.insert(frame.end(), length.begin(), length.end());
        frame.insert(frame.end(), field.begin(), field.end());
    }
    const auto total = static_cast<std::uint16_t>(frame.size() + 1);
    frame[1] = static_cast<std::uint8_t>(total & 0xFF);
    frame[2] = static_cast<std::uint8_t>(total >> 8);
    std::uint8_t check = 0;
    for (std::uint8_t byte : frame) {
        check ^= byte;
    }
    frame.push_back(check);
    return frame;
}

ScriptedDevice::ScriptedDevice(PtyPeer& peer, std::vector<Step> steps)
    : peer_(peer), steps_(std::move(steps)) {
    thread_ = std::thread([this] {
        for (const Step& step : steps_) {
            Bytes frame = peer_.receive(3, 6s);
            if (frame.size() == 3) {
                const std::size_t length = frame[1] | (frame[2] << 8);
                if (length > 3) {
                    const Bytes rest = peer_.receive(length - 3, 2s);
                    frame.insert(frame.end(), rest.begin(), rest.end());
                }
            }
            const bool complete =
                frame.size() >= 3 && frame.size() == std::size_t(frame[1] | (frame[2] << 8));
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
    const QRect rect = list->visualItemRect(list->item(row));
    // The first click of a double-click selects the line.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

void WindowTest::openPort() const {
    click("OPENSERIALButton");
    ASSERT_TRUE(SerialIsOpen());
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
    return device.frames();
}
