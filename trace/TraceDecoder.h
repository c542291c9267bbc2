// The protocol decoder of the traffic trace: a small state machine over the
// serial link's events that names every request, splits what comes back into
// data and reply, and judges each.
//
// What was last requested decides how its answer is split: a fixed number of
// data bytes ahead of the three-byte reply (CARD STATUS 1, PORT READ INPUT 2,
// FIRMWARE VERSION 3, TELL 4, READ FILE size * count, every other command
// none), or, for DIR and unknown codes, everything before the last three
// bytes. A fixed answer is judged once it is whole. A shorter answer, and a
// DIR answer, is judged as soon as it ends in something recognisable as the
// reply (its lead byte is the request's code and its check matches; for DIR
// after whole 32-byte entries), or else when the next request goes out or
// the port closes. Bytes are taken as they come, split over reads or not.
// A DIR answer that the program discards whole, none of it read (the purge
// drops every byte of it), was given up: what comes after it is no answer.
//
// Bounded on any input: an answer keeps at most MaxAnswer bytes, bytes that
// no request awaits at most MaxAnswer before they are handed on; nothing
// else grows with the input.
#pragma once

#include "Serial.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One piece of the conversation for a packet capture: a request, the data
// ahead of a reply, a reply, or bytes that no request accounts for.
enum class TraceUnitKind { Request, Data, Reply, Unexpected };

struct TraceUnit {
    TraceUnitKind kind = TraceUnitKind::Unexpected;
    std::int64_t micros = 0; // when it was whole, since the trace began
    std::vector<std::uint8_t> bytes;
    std::string command; // the request's name; empty for unexpected bytes
    // What an inbound unit is ("data of READ FILE", "reply to MOUNT",
    // "unexpected bytes"; none for a request), then the notes since the last unit.
    std::vector<std::string> comments;
};

class TraceDecoder {
  public:
    // The most bytes one answer can hold: a READ of 65,535 bytes and its reply.
    static constexpr std::size_t MaxAnswer = 0xFFFF + 3;

    struct Result {
        std::vector<std::string> before; // the decoder's own lines, ahead of the event's
        std::string decoding;            // what the event's own line says
    };

    // One event of the link; micros counts from the start of the trace.
    Result Feed(SerialTraceKind kind, std::int64_t micros, std::span<const std::uint8_t> bytes,
                std::string_view note = {});
    // The trace ends: the exchange still open is judged.
    Result Finish(std::int64_t micros);

    // Collect units for a packet capture (off by default).
    void CollectUnits(bool on) { collect_ = on; }
    // The units completed since the last call.
    std::vector<TraceUnit> TakeUnits();

  private:
    enum class Form { Fixed, Listing, Open };
    struct Exchange {
        bool active = false;
        std::uint8_t code = 0;
        std::string name;
        Form form = Form::Fixed;
        std::size_t dataLength = 0; // Fixed: data bytes ahead of the reply
        std::int64_t sentAt = 0;
        std::vector<std::uint8_t> answer;
        std::int64_t lastAt = 0;  // when the last byte of the answer came
        bool judged = false;      // complete, or recognised as ended
        bool settled = false;     // judged whole: further bytes are unexpected
        bool givenUp = false;     // a listing the program discarded unread
        std::size_t overflow = 0; // bytes beyond MaxAnswer, not kept
    };

    void Receive(Result& out, std::int64_t micros, std::span<const std::uint8_t> bytes);
    void Send(Result& out, std::int64_t micros, std::span<const std::uint8_t> bytes);
    // Ends the open exchange (next request, port closed or opened, end of trace).
    void Close(Result& out, std::int64_t micros);
    // The purge dropped `dropped` bytes: when they are all of an open
    // listing's answer, the program gave it up.
    void Dropped(Result& out, std::int64_t micros, std::size_t dropped);
    std::string Judge(std::size_t dataBytes, std::int64_t at) const;
    void EmitAnswer();
    void Stray(std::int64_t micros, std::span<const std::uint8_t> bytes);
    void FlushStray();
    void Emit(TraceUnitKind kind, std::int64_t micros, std::span<const std::uint8_t> bytes,
              std::string command, std::string first);

    Exchange x_;
    std::vector<std::uint8_t> stray_; // bytes no request awaits
    std::int64_t strayAt_ = 0;
    std::vector<std::string> notes_; // for the next unit's comments
    bool collect_ = false;
    std::vector<TraceUnit> units_;
};

// The name of a command code ("MOUNT", "READ FILE"), or empty when unknown.
std::string_view TraceCommandName(std::uint8_t code);

// Decodes one request frame (whole, its check byte included): name, fields
// and whether the check byte is right.
std::string TraceDescribeRequest(std::span<const std::uint8_t> frame);
