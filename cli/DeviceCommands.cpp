// The device's other commands: ping and the firmware version, the USB side,
// the display and the I/O port, and this machine's serial ports.
#include "CommandSupport.h"
#include "Expect.h"

#include "Constants.h"
#include "Display.h"
#include "Serial.h"
#include "Serinterface.h"
#include "TextPieces.h"

#include <array>

namespace {

// One word of a command group and the device command behind it. The views do not own their text,
// so they have to point at something that lasts, such as the literals in the tables below.
struct Action {
    std::string_view word;
    // The name given to ReplyOutcome for this command.
    std::string_view step;
    std::uint8_t (*command)();
};

// Runs the action whose word is inv.args[0], which has to exist. The word and the argument count
// are judged in a check run too.
Failure RunAction(Context& ctx, const Invocation& inv, std::span<const Action> actions,
                  std::string_view group) {
    for (const Action& action : actions) {
        if (inv.args[0] == action.word) {
            if (inv.args.size() > 1) {
                return UsageError(std::string(group) + " " + inv.args[0] + " takes no argument");
            }
            // Only the chosen side of the conditional is evaluated, so a check run sends nothing.
            return ctx.check ? Failure{} : ReplyOutcome(action.command(), action.step);
        }
    }
    // The list comes from the table, so a new entry appears in the message by itself.
    std::string words;
    for (const Action& action : actions) {
        words += words.empty() ? "" : ", ";
        words += action.word;
    }
    return UsageError(std::string(group) + ": unknown action \"" + inv.args[0] + "\" (one of " +
                      words + ")");
}

// The table holds functions without parameters, so the power command's 1 and 0 are fixed in two
// small wrappers.
std::uint8_t DisplayOn() {
    return CmdDisplayPower(1);
}

std::uint8_t DisplayOff() {
    return CmdDisplayPower(0);
}

} // namespace

Failure Ping(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return {};
    }
    // A result of 0 is the failure here.
    if (CmdPing() == 0) {
        return CommandFailed("PING");
    }
    ctx.out.line("Ping ok");
    return {};
}

Failure Firmware(Context& ctx, const Invocation& inv) {
    if (ctx.check) {
        // Sends nothing, but still judges the expectation given with the command.
        return CheckFirmwareExpectation(inv);
    }
    // Bytes left over from an earlier exchange would otherwise be read as the start of the
    // version.
    SerialPurgeInput();
    std::array<std::uint8_t, 3> version{};
    if (Failure failure = DataOutcome(CmdFirmwareVersion(version), "FIRMWARE VERSION")) {
        return failure;
    }
    // The version is written out before it is compared, so a run that misses its expectation still
    // shows what the device reported.
    ctx.out.line(FirmwareText(version));
    ctx.out.json.beginObject().key("version").string(FirmwareText(version)).endObject();
    ctx.out.measure("firmware", FirmwareText(version));
    return ExpectFirmware(inv, FirmwareText(version));
}

Failure Usb(Context& ctx, const Invocation& inv) {
    // Word, step name and command; RunAction does the rest, so a new action without arguments
    // needs just a line here.
    static constexpr Action Actions[] = {
        {"connect", "USB CONNECT", CmdUsbConnect},
        {"disconnect", "USB DISCONNECT", CmdUsbDisconnect},
        {"available", "CARD AVAILABLE", CmdCardAvailable},
        {"unavailable", "CARD NOT AVAILABLE", CmdCardNotAvailable},
        {"write-enable", "USB WRITE ENABLE", CmdWriteEnable},
        {"write-disable", "USB WRITE DISABLE", CmdWriteDisable},
    };
    return RunAction(ctx, inv, Actions, "usb");
}

Failure Display(Context& ctx, const Invocation& inv) {
    static constexpr Action Actions[] = {
        {"init", "DISPLAY INIT", CmdDisplayInit},
        {"clear", "DISPLAY CLEAR", CmdDisplayClear},
        {"on", "DISPLAY ON", DisplayOn},
        {"off", "DISPLAY OFF", DisplayOff},
    };
    // Writing takes texts, which the table's commands cannot, so it is handled apart from the
    // others.
    if (inv.args[0] != "write") {
        return RunAction(ctx, inv, Actions, "display");
    }
    // A text given is blank-padded to the line's 16 characters, so that it
    // replaces what the line showed before.
    std::vector<DisplayText> lines;
    if (inv.args.size() == 1) {
        lines = DisplayTestLines();
    }
    // Argument 0 is the word "write", so the texts start at 1. The first goes to position 0, the
    // second to DisplayLine2.
    for (std::size_t i = 1; i < inv.args.size(); ++i) {
        // Tested before the padding, because resize would silently cut a longer text. "Hi" passes
        // and gets 14 blanks after it.
        if (inv.args[i].size() > DisplayWidth) {
            return UsageError("display write: a line has at most 16 characters");
        }
        std::string text = inv.args[i];
        text.resize(DisplayWidth, ' ');
        lines.push_back({i == 1 ? std::uint8_t{0} : DisplayLine2, std::move(text)});
    }
    // Placed after the loop, so a check run still refuses a text that is too long.
    if (ctx.check) {
        return {};
    }
    // Each line is sent whatever became of the one before, as the window
    // sends both; the first failure counts.
    return DisplayOutcome(lines, WriteDisplay(lines));
}

Failure Io(Context& ctx, const Invocation& inv) {
    const std::string& action = inv.args[0];
    // Judged before the action is looked at, so a bad expectation stops the command before the
    // port is touched.
    if (Failure failure = CheckInputExpectation(inv, action)) {
        return failure;
    }
    if (action == "read") {
        if (inv.args.size() > 1) {
            return UsageError("io read takes no argument");
        }
        if (ctx.check) {
            return {};
        }
        std::uint16_t value = 0;
        if (Failure failure = DataOutcome(CmdPortRead(value), "PORT READ INPUT")) {
            return failure;
        }
        // The line and the JSON give the value in decimal, the measurement in hex. All three are
        // written before the comparison, so a mismatch still shows what was read.
        ctx.out.line(std::to_string(value));
        ctx.out.json.beginObject().key("value").number(std::int64_t{value}).endObject();
        ctx.out.measure("inputs", HexWord(value));
        return ExpectInputs(inv, value);
    }
    using Setter = std::uint8_t (*)(std::uint16_t);
    // A table of its own, because these commands take a 16-bit value and do not fit Action.
    const struct {
        std::string_view word;
        std::string_view step;
        Setter command;
    } setters[] = {{"direction", "PORT DIRECTION", CmdPortDirection},
                   {"pullup", "PORT PULLUP", CmdPortPullup},
                   {"write", "PORT WRITE OUTPUT", CmdPortWrite}};
    for (const auto& setter : setters) {
        if (action != setter.word) {
            continue;
        }
        if (inv.args.size() != 2) {
            return UsageError("io " + action + " takes one VALUE");
        }
        const auto number = StrToInt(inv.args[1]);
        if (!number) {
            return UsageError("io " + action + ": \"" + inv.args[1] +
                              "\" is not a number (decimal, or hex after $ or 0x)");
        }
        // The window cuts a value to 16 bits; a script that wrote more meant
        // something else.
        if (*number < 0 || *number > 0xFFFF) {
            // 0xFFFF (65535) is still accepted; 0x10000 (65536) is refused, as its low 16 bits
            // alone would be 0.
            return UsageError("io " + action + ": " + inv.args[1] +
                              " is out of range for a 16-bit port value (0 to 0xFFFF)");
        }
        if (ctx.check) {
            return {};
        }
        // PortValue reads the same text again, which by now is known to be a number within range.
        return ReplyOutcome(setter.command(PortValue(inv.args[1])), setter.step);
    }
    // Reached when no word matched, since a match returns from inside the loop.
    return UsageError("io: unknown action \"" + action +
                      "\" (one of direction, pullup, write, read)");
}

Failure Ports(Context& ctx, const Invocation&) {
    if (ctx.check) {
        return {};
    }
    const std::vector<SerialPortInfo> ports = SerialListPorts();
    // The JSON is a bare array with one object for each port, so with no ports it is an empty
    // array.
    ctx.out.json.beginArray();
    for (const SerialPortInfo& port : ports) {
        std::string line = port.name;
        // The device is added when it differs from the name, as in "NAME -> DEVICE"; the JSON
        // gives both in either case.
        if (port.device != port.name) {
            line += " -> " + port.device;
        }
        if (!port.description.empty()) {
            line += "  (" + port.description + ")";
        }
        ctx.out.line(line);
        ctx.out.json.beginObject()
            .key("name")
            .string(port.name)
            .key("device")
            .string(port.device)
            .key("description")
            .string(port.description)
            .endObject();
    }
    ctx.out.json.endArray();
    // Finding no ports is a result and not a failure: the line says so and the command still
    // succeeds.
    if (ports.empty()) {
        ctx.out.line("no serial ports found");
    }
    return {};
}
