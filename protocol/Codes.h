// The device's command codes, named once for the protocol, the simulated
// device and the traffic trace. Tests keep their literal bytes: the frame
// tables are the independent check of these values.
#pragma once

#include <cstdint>
#include <string_view>

enum class Code : std::uint8_t {
    // File system
    Format = 0x01,
    OpenFile = 0x02,
    CloseFile = 0x03,
    CreateDir = 0x04,
    ChangeDir = 0x05,
    ReadFile = 0x06,
    WriteFile = 0x07,
    Seek = 0x08,
    Rename = 0x09,
    Remove = 0x0A,
    ReadDir = 0x0B,
    Tell = 0x0C,
    // USB side
    WriteEnable = 0x21,
    WriteDisable = 0x22,
    UsbConnect = 0x23,
    UsbDisconnect = 0x24,
    CardAvailable = 0x25,
    CardNotAvailable = 0x26,
    // Card
    Mount = 0x41,
    Unmount = 0x42,
    CardStatus = 0x43,
    // Display
    DisplayInit = 0x61,
    DisplayClear = 0x62,
    DisplayWrite = 0x64,
    DisplayPower = 0x65,
    // Link
    SetBaudRate = 0xA1,
    Ping = 0xA2,
    // I/O port
    PortDirection = 0xC1,
    PortPullup = 0xC2,
    PortRead = 0xC3,
    PortWrite = 0xC4,
    // Firmware
    FirmwareVersion = 0xFF,
};

constexpr std::uint8_t CodeByte(Code code) {
    return static_cast<std::uint8_t>(code);
}

// The command's name as people call it ("PING", "OPEN FILE", "DIR"); empty for
// a byte that is no command code.
constexpr std::string_view CodeName(std::uint8_t code) {
    switch (static_cast<Code>(code)) {
    case Code::Format:
        return "FORMAT";
    case Code::OpenFile:
        return "OPEN FILE";
    case Code::CloseFile:
        return "CLOSE FILE";
    case Code::CreateDir:
        return "CREATE DIR";
    case Code::ChangeDir:
        return "CHANGE DIR";
    case Code::ReadFile:
        return "READ FILE";
    case Code::WriteFile:
        return "WRITE FILE";
    case Code::Seek:
        return "SEEK";
    case Code::Rename:
        return "RENAME";
    case Code::Remove:
        return "REMOVE";
    case Code::ReadDir:
        return "DIR";
    case Code::Tell:
        return "TELL";
    case Code::WriteEnable:
        return "USB WRITE ENABLE";
    case Code::WriteDisable:
        return "USB WRITE DISABLE";
    case Code::UsbConnect:
        return "USB CONNECT";
    case Code::UsbDisconnect:
        return "USB DISCONNECT";
    case Code::CardAvailable:
        return "CARD AVAILABLE";
    case Code::CardNotAvailable:
        return "CARD NOT AVAILABLE";
    case Code::Mount:
        return "MOUNT";
    case Code::Unmount:
        return "UNMOUNT";
    case Code::CardStatus:
        return "CARD STATUS";
    case Code::DisplayInit:
        return "DISPLAY INIT";
    case Code::DisplayClear:
        return "DISPLAY CLEAR";
    case Code::DisplayWrite:
        return "DISPLAY WRITE";
    case Code::DisplayPower:
        return "DISPLAY ON/OFF";
    case Code::SetBaudRate:
        return "SET BAUD RATE";
    case Code::Ping:
        return "PING";
    case Code::PortDirection:
        return "PORT DIRECTION";
    case Code::PortPullup:
        return "PORT PULLUP";
    case Code::PortRead:
        return "PORT READ INPUT";
    case Code::PortWrite:
        return "PORT WRITE OUTPUT";
    case Code::FirmwareVersion:
        return "FIRMWARE VERSION";
    }
    return {};
}
