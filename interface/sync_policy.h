// When the library makes a file durable: the setting TROVEX_SYNC, read when
// a file is created (trovex.h says what each value promises).
#pragma once

#include <cstdint>
#include <string>

#include "interface/trovex.h"

namespace trovex {

enum class SyncPolicy : uint8_t {
    kClose,     // "close", the default: the entry at CreateMDF4, the file at SaveMDF4 and CloseMDF4
    kOff,       // "off": never
    kCall,      // "call": at every WriteData
    kInterval,  // "<ms>": commits at most that far apart
};

// How long record space a list named rests before it takes other content,
// so that a reader of the live file that read the list finds the records
// it named: TROVEX_GRACE_MS, in milliseconds.
inline constexpr uint32_t kDefaultGraceMs = TROVEX_DEFAULT_GRACE_MS;
inline constexpr uint32_t kMostGraceMs = 60'000;

struct SyncSetting {
    SyncPolicy policy = SyncPolicy::kClose;
    uint32_t intervalMs = 0;  // kInterval only
    uint32_t graceMs = kDefaultGraceMs;
};

// What `text` asks for; false when it is none of the values (an interval is
// 1 to 2^32 - 1 milliseconds, digits only).
bool ParseSyncSetting(const char* text, SyncSetting& setting);

// The rest TROVEX_GRACE_MS asks for (digits only, 0 to kMostGraceMs); false
// when it is no such number.
bool ParseGrace(const char* text, uint32_t& graceMs);

// The policy a new file follows: TROVEX_SYNC, else the default, with the
// rest TROVEX_GRACE_MS asks for, else the default rest. A value
// that is none of the policies, or one not built yet, is reported (as the
// reason of the running call) and the default used.
SyncSetting SyncSettingForNewFile();

}  // namespace trovex
