#include "values.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace trovex::inspect {

namespace {

// Every half-precision value fits a double exactly. Exponent 0 holds zero and the subnormals,
// which lack the implicit leading 1; otherwise that bit is the added 1024. Example: 0x3C00 has
// exponent 15 and mantissa 0, so 1024 x 2^-10 = 1.
double HalfToDouble(uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    const double sign = (half & 0x8000) != 0 ? -1.0 : 1.0;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

RawValue FloatValue(uint64_t raw, uint32_t bitCount) {
    RawValue value;
    value.kind = RawValue::Kind::Float;
    if (bitCount == 64) {
        value.f = std::bit_cast<double>(raw);
    } else if (bitCount == 32) {
        value.f = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw)));
        // Remembered because the widened double has a longer shortest text than the float it came
        // from; ToText and FractionDigits go back to float for it.
        value.single = true;
    } else if (bitCount == 16) {
        value.f = HalfToDouble(static_cast<uint16_t>(raw));
    } else {
        // Other widths have no floating-point layout here, so the value counts as missing.
        value.kind = RawValue::Kind::None;
    }
    return value;
}

// Each encoding ends at the first zero character or at `count`, whichever comes first, so padding
// after the text is dropped. Latin-1 and UTF-16 are converted to UTF-8; type 7 is copied without
// validation.
std::string DecodeText(uint8_t dataType, const uint8_t* bytes, size_t count) {
    std::string out;
    if (dataType == 6) {  // Latin-1
        for (size_t i = 0; i < count && bytes[i] != 0; ++i) AppendUtf8(out, bytes[i]);
    } else if (dataType == 7) {
        size_t n = 0;
        while (n < count && bytes[n] != 0) ++n;
        out.assign(reinterpret_cast<const char*>(bytes), n);
    } else {  // UTF-16 LE (8) or BE (9)
        const bool big = dataType == 9;
        // A leftover odd byte at the end is ignored.
        for (size_t i = 0; i + 1 < count; i += 2) {
            uint32_t unit = big ? (uint32_t{bytes[i]} << 8) | bytes[i + 1] : (uint32_t{bytes[i + 1]} << 8) | bytes[i];
            if (unit == 0) break;
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < count) {
                const uint32_t low = big ? (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3]
                                         : (uint32_t{bytes[i + 3]} << 8) | bytes[i + 2];
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600. The extra step of `i` skips the low half.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                } else {
                    // Only the high surrogate is replaced; `i` is not moved further, so the unit
                    // after it is decoded on its own.
                    unit = 0xFFFD;
                }
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                unit = 0xFFFD;
            }
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// An integer or floating-point value of `channel.bitCount` bits, `shift`
// bits into the `bytes` bytes at `at`.
RawValue DecodeNumber(const Channel& channel, const uint8_t* at, uint64_t bytes, unsigned shift) {
    RawValue value;
    // 64 bits starting at a shift of up to 7 span at most 71 bits, hence nine bytes. The caller
    // guarantees at least one byte and a nonzero bit count, which the byte swap and the sign test
    // below depend on.
    if (bytes > 9 || channel.bitCount > 64) return value;
    uint8_t buffer[9] = {};
    std::memcpy(buffer, at, static_cast<size_t>(bytes));
    const uint8_t type = channel.dataType;
    if (type == 1 || type == 3 || type == 5) {  // big-endian
        // Reversing just the bytes in use puts the least significant one first, so both byte
        // orders share the extraction below.
        for (size_t lo = 0, hi = static_cast<size_t>(bytes) - 1; lo < hi; ++lo, --hi) std::swap(buffer[lo], buffer[hi]);
    }
    uint64_t low = 0;
    std::memcpy(&low, buffer, 8);
    uint64_t raw = low >> shift;
    // The ninth byte supplies the top bits that the right shift emptied. With shift 0 nothing is
    // missing, and shifting by 64 would be undefined.
    if (shift != 0) raw |= uint64_t{buffer[8]} << (64 - shift);
    // Drops neighbouring bits. A full 64-bit value skips this for the same reason: 1 << 64 is
    // undefined.
    if (channel.bitCount < 64) raw &= (uint64_t{1} << channel.bitCount) - 1;
    if (type == 4 || type == 5) return FloatValue(raw, channel.bitCount);
    if (type == 2 || type == 3) {
        value.kind = RawValue::Kind::Signed;
        // Extends the sign into the unused high bits: 12-bit 0xFFE has its top bit set and becomes
        // -2.
        if (channel.bitCount < 64 && (raw >> (channel.bitCount - 1)) != 0) raw |= ~uint64_t{0} << channel.bitCount;
        value.i = static_cast<int64_t>(raw);
        return value;
    }
    value.kind = RawValue::Kind::Unsigned;
    value.u = raw;
    return value;
}

// Digits after the decimal point of the shortest text of `value`: 0.001
// has 3, 2.5e-07 8, 1200 none.
int FractionDigits(double value, bool single) {
    char text[64];
    const auto written = single ? std::to_chars(text, text + sizeof text, static_cast<float>(value),
                                                std::chars_format::scientific)
                                : std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const std::string_view shortest(text, static_cast<size_t>(written.ptr - text));
    const size_t e = shortest.find('e');
    const size_t point = shortest.find('.');
    const int decimals = point == std::string_view::npos || point > e ? 0 : static_cast<int>(e - point - 1);
    const int exponent = std::atoi(std::string(shortest.substr(e + 1)).c_str());
    return std::max(0, decimals - exponent);
}

// A linear conversion's value as the decimal its operands write: raw x
// factor + offset with each taken as its shortest text says, so 7999 x 0.001
// gives 7.999, where the double product is 7.9990000000000006. The double
// result is rounded to the decimals that decimal has; that is exact while
// the decimal needs at most 15 significant digits, which the double holds.
// No value beyond that, or for values that are not finite.
std::optional<double> DecimalLinear(double raw, int rawDecimals, double factor, double offset) {
    const double value = factor * raw + offset;
    if (!std::isfinite(value) || !std::isfinite(factor) || !std::isfinite(offset)) return std::nullopt;
    // A product has as many decimals as its operands together, a sum as many as the longer one.
    // 7999 x 0.001 + 0 gives max(0 + 3, 0) = 3.
    const int decimals = std::max(rawDecimals + FractionDigits(factor, false), FractionDigits(offset, false));
    constexpr int kExactDigits = 15;
    // With 3 decimals the value must stay below 10^12, leaving 12 digits before the point. The two
    // limits also keep the fixed text within the buffer.
    if (decimals > 300 || std::fabs(value) >= std::pow(10.0, kExactDigits - decimals)) return std::nullopt;
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return std::nullopt;
    double rounded = 0;
    if (std::from_chars(text, written.ptr, rounded).ec != std::errc()) return std::nullopt;
    return rounded;
}

}  // namespace

RawValue DecodeValue(const Channel& channel, const uint8_t* record, size_t length, uint64_t index) {
    RawValue value;
    if (!channel.HasBytes()) {
        value.kind = RawValue::Kind::Unsigned;
        // A channel without bytes in the record takes the record number as its value, so the
        // record is not touched.
        value.u = index;
        return value;
    }
    // Whole bytes of the bit offset move the start; shifts stay below 8 bits
    // whatever cn_bit_offset a file holds.
    const uint64_t first = uint64_t{channel.byteOffset} + channel.bitOffset / 8;
    const unsigned shift = channel.bitOffset % 8;
    // Rounded up to cover the last partial byte. With bit offset 12 and 10 bits, the start moves
    // one byte, shift is 4 and (4 + 10 + 7) / 8 = 2 bytes are read.
    const uint64_t bytes = (shift + uint64_t{channel.bitCount} + 7) / 8;
    // `first` is compared before the subtraction, which would otherwise wrap around for an offset
    // past the end of a short record.
    if (channel.bitCount == 0 || first > length || bytes > length - first) return value;
    const uint8_t* at = record + first;
    const uint8_t type = channel.dataType;
    if (type <= 5) return DecodeNumber(channel, at, bytes, shift);
    if (type <= 9) {
        value.kind = RawValue::Kind::Text;
        value.text = DecodeText(type, at, static_cast<size_t>(bytes));
        return value;
    }
    value.kind = RawValue::Kind::Bytes;
    value.text.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(bytes));
    return value;
}

bool HasInvalidationBits(const ChannelGroup& group) {
    constexpr uint32_t kAllInvalid = 1, kInvalidationBitValid = 2;  // cn_flags bits 0 and 1
    // Without invalidation bytes the channel flags have nothing to point at, so they don't count.
    if (group.invalBytes == 0) return false;
    for (const Channel& channel : group.channels)
        if ((channel.flags & (kAllInvalid | kInvalidationBitValid)) != 0) return true;
    return false;
}

// Without a conversion, or with type 0, the defaults stay: applied and identity. A linear or
// rational conversion with too few operands ends up like an unsupported type, with raw values
// given; surplus operands are ignored.
PhysicalConverter::PhysicalConverter(const Channel& channel) {
    if (!channel.conversion) return;
    const Conversion& cc = *channel.conversion;
    type = cc.type;
    if (type == 0) return;
    if (type == 1 && cc.values.size() >= 2) {
        p[0] = cc.values[0];  // offset
        p[1] = cc.values[1];  // factor
        identity = p[0] == 0 && p[1] == 1;
        return;
    }
    if (type == 2 && cc.values.size() >= 6) {
        for (size_t i = 0; i < 6; ++i) p[i] = cc.values[i];
        identity = false;
        return;
    }
    // `identity` stays true and `type` keeps its value here, so the methods below must test
    // `applies` before they go by type.
    applies = false;
}

double PhysicalConverter::ToRaw(const RawValue& value) {
    switch (value.kind) {
        case RawValue::Kind::Unsigned: return static_cast<double>(value.u);
        case RawValue::Kind::Signed: return static_cast<double>(value.i);
        case RawValue::Kind::Float: return value.f;
        default: return NAN;
    }
}

double PhysicalConverter::ToDouble(const RawValue& value) const {
    const double raw = ToRaw(value);
    // Texts, bytes and missing values have no number whatever the conversion; a NaN that was
    // stored as a float goes on.
    if (std::isnan(raw) && value.kind != RawValue::Kind::Float) return NAN;
    if (identity || !applies) return raw;
    if (type == 1) return p[1] * raw + p[0];
    // Only the rational type gets this far. A zero denominator isn't caught and yields an infinity
    // or NaN. Example: operands 0, 2, 1, 0, 0, 1 turn raw 2 into (4 + 1) / 1 = 5.
    return (p[0] * raw * raw + p[1] * raw + p[2]) / (p[3] * raw * raw + p[4] * raw + p[5]);
}

std::string PhysicalConverter::ToText(const RawValue& value) const {
    switch (value.kind) {
        case RawValue::Kind::None: return "";
        case RawValue::Kind::Text: return value.text;
        case RawValue::Kind::Bytes: {
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            for (const char c : value.text) {
                hex += digits[static_cast<unsigned char>(c) >> 4];
                hex += digits[static_cast<unsigned char>(c) & 0xF];
            }
            return hex;
        }
        case RawValue::Kind::Unsigned:
            // Printed from the integer itself, since a double can't hold every value above 2^53.
            // With a conversion, the code after the switch takes over.
            if (identity || !applies) return std::to_string(value.u);
            break;
        case RawValue::Kind::Signed:
            if (identity || !applies) return std::to_string(value.i);
            break;
        case RawValue::Kind::Float:
            // Infinities and NaN are left to FormatDouble, which fixes their spelling.
            if ((identity || !applies) && value.single && std::isfinite(value.f)) {
                // The shortest text that reads back as the same 32-bit value.
                char text[32];
                const auto result = std::to_chars(text, text + sizeof text, static_cast<float>(value.f));
                return std::string(text, result.ptr);
            }
            break;
    }
    if (type == 1 && applies && !identity) {
        const bool integer = value.kind != RawValue::Kind::Float;
        const double raw = integer ? ToRaw(value) : value.f;
        // Integers have no decimals; a float contributes those of its own shortest text, as a
        // 32-bit value when it was stored as one.
        const int rawDecimals = integer ? 0 : FractionDigits(value.f, value.single);
        if (const std::optional<double> decimal = DecimalLinear(raw, rawDecimals, p[1], p[0]))
            return FormatDouble(*decimal);
    }
    // Reached by rational conversions, linear results DecimalLinear declines, and unconverted
    // floats that are not finite 32-bit values.
    return FormatDouble(ToDouble(value));
}

}  // namespace trovex::inspect
