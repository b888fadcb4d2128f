// UTF-16 to UTF-8: plain code, the same on every platform.
#include "platform/runtime.h"

#include <cstdint>

namespace trovex {

namespace {

// Picks the sequence length from the size of `cp` and checks nothing: the caller must pass no
// surrogate and nothing above 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (text == nullptr) return out;
    // The limit is tested before the unit is read, so text of `maxUnits` units needs no
    // terminator.
    for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit)) {
            if (i + 1 < maxUnits && IsLowSurrogate(text[i + 1])) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const uint32_t cp = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) +
                                    (uint32_t{text[i + 1]} - 0xDC00);
                AppendUtf8(out, cp);
                // Skips the low half, which the next round would otherwise replace as a lone
                // surrogate.
                ++i;
            } else {
                // Only the high surrogate is consumed; the unit after it is decoded on its own.
                AppendUtf8(out, kReplacement);
            }
        } else if (IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace trovex
