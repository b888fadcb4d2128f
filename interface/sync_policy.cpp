/*
 * Reads the sync policy and the grace time for a new file from the environment. Each value goes
 * through a strict parser that leaves its output untouched when it returns false. A value that is
 * set but unusable is reported and replaced by its default, so a bad setting does not stop the
 * file from being created.
 */
#include "interface/sync_policy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "interface/failure_report.h"

namespace trovex {

bool ParseSyncSetting(const char* text, SyncSetting& setting) {
    // The words are compared exactly: "Close" or "off " matches none of them and fails the digit
    // test below.
    if (std::strcmp(text, "close") == 0) {
        setting = {SyncPolicy::kClose, 0};
        return true;
    }
    if (std::strcmp(text, "off") == 0) {
        setting = {SyncPolicy::kOff, 0};
        return true;
    }
    if (std::strcmp(text, "call") == 0) {
        setting = {SyncPolicy::kCall, 0};
        return true;
    }
    // Digits only: "-5", " 5" or "5ms" are no interval.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    // Zero is no interval, and 4294967296 would become 0 in the 32-bit field.
    if (*end != '\0' || errno == ERANGE || ms == 0 || ms > UINT32_MAX) return false;
    setting = {SyncPolicy::kInterval, static_cast<uint32_t>(ms)};
    return true;
}

bool ParseGrace(const char* text, uint32_t& graceMs) {
    // The first character is tested because strtoull itself skips spaces and takes a sign, turning
    // "-1" into a huge number.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    // Unlike the interval, a grace of 0 is accepted.
    if (*end != '\0' || errno == ERANGE || ms > kMostGraceMs) return false;
    graceMs = static_cast<uint32_t>(ms);
    return true;
}

namespace {

uint32_t GraceForNewFile() {
    const char* text = std::getenv("TROVEX_GRACE_MS");
    // Unset and empty both mean the default, without a report.
    if (text == nullptr || *text == '\0') return kDefaultGraceMs;
    uint32_t grace = kDefaultGraceMs;
    if (ParseGrace(text, grace)) return grace;
    ReportFailure(std::string("TROVEX_GRACE_MS=") + text + " is no number of milliseconds from 0 to " +
                  std::to_string(kMostGraceMs) + "; " + std::to_string(kDefaultGraceMs) + " (the default) is used");
    return kDefaultGraceMs;
}

SyncSetting PolicyForNewFile() {
    const SyncSetting fallback{};
    const char* text = std::getenv("TROVEX_SYNC");
    if (text == nullptr || *text == '\0') return fallback;
    SyncSetting asked;
    if (!ParseSyncSetting(text, asked)) {
        ReportFailure(std::string("TROVEX_SYNC=") + text +
                      " is no sync policy (close, off, call or a number of milliseconds); close (the default) is used");
        return fallback;
    }
    return asked;
}

}  // namespace

SyncSetting SyncSettingForNewFile() {
    SyncSetting setting = PolicyForNewFile();
    // Set after the policy, whose parser assigns the whole setting and would overwrite an earlier
    // grace.
    setting.graceMs = GraceForNewFile();
    return setting;
}

}  // namespace trovex
