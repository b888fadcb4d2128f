// When the library makes a file durable: the setting TROVEX_SYNC, read when
// a file is created (trovex.h says what each value promises).
#pragma once

#include <cstdint>
#include <string>

namespace trovex {

enum class SyncPolicy : uint8_t {
    kClose,     // "close", the default: the entry at CreateMDF4, the file at SaveMDF4 and CloseMDF4
    kOff,       // "off": never
    kCall,      // "call": at every WriteData
    kInterval,  // "<ms>": commits at most that far apart
};

struct SyncSetting {
    SyncPolicy policy = SyncPolicy::kClose;
    uint32_t intervalMs = 0;  // kInterval only
};

// What `text` asks for; false when it is none of the values (an interval is
// 1 to 2^32 - 1 milliseconds, digits only).
bool ParseSyncSetting(const char* text, SyncSetting& setting);

// The policy a new file follows: TROVEX_SYNC, else the default. A value
// that is none of the policies, or one not built yet, is reported (as the
// reason of the running call) and the default used.
SyncSetting SyncSettingForNewFile();

}  // namespace trovex
