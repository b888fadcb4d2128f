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
    // changes nothing, else the shortest exact double text.
    std::string ToText(const RawValue& value) const;

private:
    bool applies = true;
    bool identity = true;
    uint8_t type = 0;
    double p[6] = {};
};

}  // namespace trovex::inspect
