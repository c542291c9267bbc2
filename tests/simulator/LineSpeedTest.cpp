// The simulated device's line speed as the console's own serial code meets it:
// tolvane-sim as a process behind its --link, the port opened by SerialOpen at
// one rate and then at the other, as a console that looks for the device's
// rate does. What comes at another rate than the device's is line noise to
// the device: no answer, nothing done, and nothing kept that could take in
// the next request at the right rate.
#include "Serial.h"
#include "Wire.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kPing = 0xA2, kMount = 0x41, kCardStatus = 0x43;

// The console's end: the real serial code on the simulator's link.
struct LinkedDevice {
    fs::path folder;
    std::string link;
    std::unique_ptr<SimProcess> sim;

    LinkedDevice(const char* rate, bool pace)
        : folder(fs::temp_directory_path() /
                 ("tolvane-line-speed-" + std::to_string(getpid()) + "-" + rate)),
          link((folder / "tty").string()) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<const char*> args{"--baud", rate, "--link", link.c_str()};
        if (pace) {
            args.push_back("--pace");
        }
        // The request log on the same pipe as the path: each line says how the
        // device took what came.
        sim = std::make_unique<SimProcess>(args, std::initializer_list<int>{}, true);
    }
    ~LinkedDevice() {
        SerialClose();
        sim.reset();
        fs::remove_all(folder);
    }

    void send(const Bytes& frame) const { ASSERT_EQ(SerialWrite(frame), frame.size()); }
    // Everything that comes within `limit`, by the serial code's own waits.
    static Bytes answer(std::size_t count, std::chrono::milliseconds limit) {
        SerialWaitPending(static_cast<std::uint32_t>(count), Clock::now() + limit);
        Bytes got(SerialPending());
        got.resize(SerialRead(got));
        return got;
    }
};

std::string Settings(const char* rate) {
    return std::string(rate) + ",N,8,1";
}

} // namespace

TEST(SimulatorLineSpeed, WhatComesAtTheOtherRateIsNoiseAndLeavesNothingBehind) {
    struct Row {
        const char* device;
        const char* other;
        bool pace;
    } rows[] = {{"115200", "9600", false}, {"9600", "115200", false}, {"115200", "9600", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("device at ") + row.device + ", console at " + row.other +
                     (row.pace ? ", paced" : ""));
        LinkedDevice device(row.device, row.pace);
        ASSERT_FALSE(device.sim->readLine().empty());
        ASSERT_EQ(SerialOpen(device.link, Settings(row.other)), 1);

        // A MOUNT, and the start of a frame whose length word (1024) would take
        // in the next request whole if the device read it as one.
        device.send(Frame(kMount));
        EXPECT_EQ(device.sim->readLine(), std::string("noise: 4 bytes at ") + row.other +
                                              " baud ignored (device at " + row.device + ")");
        device.send({kPing, 0x00, 0x04});
        EXPECT_EQ(device.sim->readLine(), std::string("noise: 3 bytes at ") + row.other +
                                              " baud ignored (device at " + row.device + ")");
        EXPECT_EQ(Hex(LinkedDevice::answer(1, 300ms)), "") << "no answer at the other rate";

        // The port opened again at the device's rate: the next request is
        // answered at once, and the MOUNT was not carried out.
        ASSERT_EQ(SerialOpen(device.link, Settings(row.device)), 1);
        const auto asked = Clock::now();
        device.send(Frame(kCardStatus));
        EXPECT_EQ(Hex(LinkedDevice::answer(4, 3000ms)), "01 43 01 42") << "inserted, not mounted";
        EXPECT_LT(MsSince(asked), 1000) << "answered without waiting out a frame";
        EXPECT_EQ(device.sim->readLine(), "CARD STATUS -> ok, status 0x01");

        device.send(Frame(kMount));
        EXPECT_EQ(Hex(LinkedDevice::answer(3, 3000ms)), Hex(Ok(kMount)));
        device.send(Frame(kCardStatus));
        EXPECT_EQ(Hex(LinkedDevice::answer(4, 3000ms)), "05 43 01 42") << "mounted now";
        EXPECT_EQ(Hex(LinkedDevice::answer(1, 200ms)), "") << "nothing more comes";
    }
}
