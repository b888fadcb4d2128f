// Filling a CNDescription for CreateCN in tests, fuzz seeds and benchmarks:
// a zero-filled description with an identity conversion (factor 1), and
// then only what a caller names. Texts are ASCII or UTF-16 and are cut at
// the end of their field, where CreateCN stops reading too.
//
//   const CNDescription speed = ChannelDescription("Speed").Value(4, 8, 8).Unit("km/h").Linear(3.6, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "trovex.h"

namespace trovex::support {

// Writes `text` into a text field of a CNDescription, zeros behind it.
template <size_t N, typename Char>
void SetText(trovex_char16 (&field)[N], std::basic_string_view<Char> text) {
    std::memset(field, 0, sizeof field);
    for (size_t i = 0; i < text.size() && i < N; ++i)
        field[i] = static_cast<trovex_char16>(static_cast<std::make_unsigned_t<Char>>(text[i]));
}
template <size_t N>
void SetText(trovex_char16 (&field)[N], std::string_view text) {
    SetText<N, char>(field, text);
}
template <size_t N>
void SetText(trovex_char16 (&field)[N], std::u16string_view text) {
    SetText<N, char16_t>(field, text);
}

class ChannelDescription {
public:
    explicit ChannelDescription(std::string_view name) {
        std::memset(&d, 0, sizeof d);
        d.convFactor = 1.0;
        SetText(d.name, name);
    }

    // Where the value lies in the record and what it is (0 unsigned,
    // 2 signed, 4 float).
    ChannelDescription& Value(int32_t dataType, int32_t byteOffset, int32_t byteCount) {
        d.dataType = dataType;
        d.byteOffset = byteOffset;
        d.byteCount = byteCount;
        return *this;
    }
    // The master channel, synchronised by `syncType` (1 time ... 4 index).
    ChannelDescription& Master(int32_t syncType = 1) {
        d.channelType = 2;
        d.syncType = syncType;
        return *this;
    }
    ChannelDescription& Unit(std::string_view unit) {
        SetText(d.unit, unit);
        return *this;
    }
    ChannelDescription& Comment(std::string_view comment) {
        SetText(d.comment, comment);
        return *this;
    }
    // A valid raw value range (flags 8).
    ChannelDescription& Range(double min, double max) {
        d.flags = 8;
        d.rangeMin = min;
        d.rangeMax = max;
        return *this;
    }
    // physical = factor * raw + offset
    ChannelDescription& Linear(double factor, double offset) {
        d.convFactor = factor;
        d.convOffset = offset;
        return *this;
    }
    ChannelDescription& ConversionTexts(std::string_view name, std::string_view unit, std::string_view comment) {
        SetText(d.convName, name);
        SetText(d.convUnit, unit);
        SetText(d.convComment, comment);
        return *this;
    }

    operator const CNDescription&() const { return d; }
    const CNDescription& Get() const { return d; }

private:
    CNDescription d;
};

}  // namespace trovex::support
