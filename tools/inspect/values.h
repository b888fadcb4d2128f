// Channel values: the raw value of a channel in a record and its physical
// value through the channel's conversion.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"

namespace trovex::inspect {

struct RawValue {
    enum class Kind { None, Unsigned, Signed, Float, Text, Bytes } kind = Kind::None;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    bool single = false;  // a 32-bit float
    std::string text;  // UTF-8 for texts, the bytes for byte arrays
};

// Reads the channel's value from `record` (the record without its record id).
// `index` is the record's number, the value of a virtual channel.
RawValue DecodeValue(const Channel& channel, const uint8_t* record, size_t length, uint64_t index);

// Whether the group's records carry invalidation bits that its channels
// refer to (cn_flags bit 0 or 1 with invalidation bytes in the record).
// trovex-inspect does not apply them: --csv and --plot give every value as
// stored, and say so.
bool HasInvalidationBits(const ChannelGroup& group);

class PhysicalConverter {
public:
    explicit PhysicalConverter(const Channel& channel);
    // Whether the conversion is applied; false for kinds other than identity,
    // linear and rational, whose raw values are given instead.
    bool Applies() const { return applies; }
    // Whether values pass unchanged (no conversion, identity, factor 1 and offset 0).
    bool IsIdentity() const { return identity; }
    double ToDouble(const RawValue& value) const;
    // The physical value as CSV text: integers exactly when the conversion
    // changes nothing, else the shortest text that reads back as the value
    // (std::to_chars). A linear conversion's value is taken as the decimal
    // its raw value, factor and offset write (7999 x 0.001: 7.999, not the
    // double product 7.9990000000000006) while that decimal has at most 15
    // significant digits.
    std::string ToText(const RawValue& value) const;

private:
    static double ToRaw(const RawValue& value);

    bool applies = true;
    bool identity = true;
    uint8_t type = 0;
    double p[6] = {};
};

}  // namespace trovex::inspect
