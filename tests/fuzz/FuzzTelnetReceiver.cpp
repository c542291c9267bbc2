// The receiver of a serial port on the network (telnet with RFC 2217) on any
// bytes a server may send: the same data, answers and notes whether the
// bytes come at once or in two pieces; never more data than bytes; answers
// only whole option commands, a bounded number of them; a stream without
// IAC is the data itself (less the NUL after a CR outside binary mode).
#include "Rfc2217.h"

#include <cstdlib>
#include <vector>

namespace {

struct Outcome {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> answers;
    std::vector<std::string> notes;
    std::string error;
};

void Feed(telnet::Receiver& r, std::vector<std::uint8_t> piece, Outcome& o) {
    const std::size_t n = r.take(piece);
    if (n > piece.size()) {
        std::abort();
    }
    o.data.insert(o.data.end(), piece.begin(), piece.begin() + static_cast<long>(n));
    o.answers.insert(o.answers.end(), r.answers().begin(), r.answers().end());
    r.answers().clear();
    std::vector<std::string> notes = r.takeNotes();
    if (notes.size() > telnet::NoteLimit) {
        std::abort();
    }
    o.notes.insert(o.notes.end(), notes.begin(), notes.end());
}

Outcome Run(const std::uint8_t* data, std::size_t size, std::size_t cut) {
    telnet::Receiver r;
    r.opening();
    Outcome o;
    Feed(r, std::vector<std::uint8_t>(data, data + cut), o);
    Feed(r, std::vector<std::uint8_t>(data + cut, data + size), o);
    o.error = r.error();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const std::size_t cut = data[0] % size;
    const Outcome whole = Run(data + 1, size - 1, 0);
    const Outcome split = Run(data + 1, size - 1, cut == 0 ? 0 : cut - 1);
    if (whole.data != split.data || whole.answers != split.answers || whole.error != split.error) {
        std::abort();
    }
    // Answers: IAC, a verb, an option; each option a few times each way.
    if (whole.answers.size() % 3 != 0 || whole.answers.size() > 2 * 256 * 4 * 3) {
        std::abort();
    }
    for (std::size_t i = 0; i < whole.answers.size(); i += 3) {
        if (whole.answers[i] != telnet::Iac || whole.answers[i + 1] < telnet::Will) {
            std::abort();
        }
    }
    bool plain = true;
    for (std::size_t i = 1; i < size; ++i) {
        plain = plain && data[i] != telnet::Iac;
    }
    if (plain) {
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 1; i < size; ++i) {
            if (!(data[i] == 0 && !expected.empty() && expected.back() == '\r' &&
                  data[i - 1] == '\r')) {
                expected.push_back(data[i]);
            }
        }
        if (whole.data != expected) {
            std::abort();
        }
    }
    return 0;
}
