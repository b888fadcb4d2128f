// Small helpers shared across trovex-inspect: number and text
// formatting, UTF-8 validation, the problem list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trovex::inspect {

// "0x1a8"
std::string Hex(uint64_t value);
// Shortest text that reads back as the same double ("0.1", "-40", "nan").
std::string FormatDouble(double value);
// The two letters of a block id, with anything unprintable as '?'.
std::string IdName(uint16_t id);
// Nanoseconds since 1970 as "2020-09-13 12:26:40.000000000".
std::string FormatTime(uint64_t nanoseconds);
// Bytes with a thousands separator: "1 234 567".
std::string FormatCount(uint64_t value);

// Where the first byte that breaks UTF-8 lies, or npos when the text is
// valid (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t FindInvalidUtf8(std::string_view text);

// Appends the UTF-8 of a Unicode code point.
void AppendUtf8(std::string& out, uint32_t code);

// Text made safe for one line of output: control characters as \n, \t, \xNN.
std::string OneLine(std::string_view text);

// Messages about a file, in the order found, each one once. Keeps the first
// ones and counts the rest, so a hostile file can flood neither the output
// nor the memory.
class MessageList {
public:
    static constexpr size_t kMaxKept = 500;

    void Add(std::string message);
    size_t Count() const { return total; }
    const std::vector<std::string>& Messages() const { return messages; }
    size_t NotKept() const { return total - messages.size(); }

private:
    std::vector<std::string> messages;
    std::set<std::string> seen;
    size_t total = 0;
};

// The problems found in a file, which make a check fail, and the warnings:
// what a reader may well not want (records no link reaches, a conversion
// that maps every value to one) but the format allows.
class Diagnostics : public MessageList {
public:
    void Warn(std::string message) { warnings.Add(std::move(message)); }
    const MessageList& Warnings() const { return warnings; }

private:
    MessageList warnings;
};

}  // namespace trovex::inspect
