/*
 * Turns numbers, times, block ids and arbitrary bytes into printable text, and collects messages
 * up to a limit. The formatters are independent of each other and hold no state. Both UTF-8
 * scanners rely on SequenceLength, so they agree on what is valid: FindInvalidUtf8 stops where it
 * returns 0, while OneLine escapes that byte and goes on. MessageList keeps its state between
 * calls and bounds what it stores.
 */
#include "util.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace trovex::inspect {

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// NaN and infinity are spelled here because std::to_chars may add a sign or detail to a NaN. It
// writes no terminator, so the string is built from the end pointer.
std::string FormatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The code point is not checked: a surrogate or a value above U+10FFFF would be encoded as it
// stands, so callers have to replace those first. Example: 0xE9 takes the two-byte branch and
// gives C3 A9.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string IdName(uint16_t id) {
    std::string name;
    // The low byte comes first, so 0x4448 gives "HD".
    for (int shift = 0; shift <= 8; shift += 8) {
        const char c = static_cast<char>((id >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

std::string FormatTime(uint64_t nanoseconds) {
    const auto seconds = static_cast<time_t>(nanoseconds / 1000000000ull);
    const auto fraction = static_cast<unsigned long>(nanoseconds % 1000000000ull);
    std::tm fields{};
#ifdef _WIN32
    if (gmtime_s(&fields, &seconds) != 0) return std::to_string(nanoseconds) + " ns";
#else
    // The two platforms take the arguments in opposite order and report failure differently. A
    // time that has no calendar form is shown as plain nanoseconds.
    if (gmtime_r(&seconds, &fields) == nullptr) return std::to_string(nanoseconds) + " ns";
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09lu", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, fraction);
    return text;
}

std::string FormatCount(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string grouped;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A space goes in wherever a multiple of three digits is left: with 1234567 that is before
        // index 1 (6 left) and index 4 (3 left).
        if (i != 0 && (n - i) % 3 == 0) grouped += ' ';
        grouped += digits[i];
    }
    return grouped;
}

namespace {

// Length of the well-formed UTF-8 sequence at `bytes`, 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t SequenceLength(const unsigned char* bytes, size_t available) {
    // Read without a check, so `available` must be at least 1.
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    size_t extra;
    uint32_t code;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads `extra` bytes after the lead.
    if (available <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (bytes[k] & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 has the right shape but decodes to 0,
    // which is below 0x800.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return extra + 1;
}

}  // namespace

size_t FindInvalidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(bytes + i, text.size() - i);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char u = bytes[i];
        const size_t length = SequenceLength(bytes + i, text.size() - i);
        if (u == '\n') {
            line += "\\n";
        } else if (u == '\r') {
            line += "\\r";
        } else if (u == '\t') {
            // These three would also match the next branch, so they are tested first to get their
            // short names.
            line += "\\t";
        } else if (length == 0 || u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            line += escaped;
        } else {
            line.append(text.data() + i, length);
            i += length;
            continue;
        }
        // An escape uses up one byte only, so after a broken sequence the next byte is examined
        // afresh and valid text behind it survives.
        ++i;
    }
    return line;
}

void MessageList::Add(std::string message) {
    // Once the list is full, `seen` no longer grows and messages are counted without a duplicate
    // check. Before that, a repeated message changes neither the list nor the total.
    if (messages.size() < kMaxKept) {
        if (!seen.insert(message).second) return;
        messages.push_back(std::move(message));
    }
    ++total;
}

}  // namespace trovex::inspect
