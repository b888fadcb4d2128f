// What the tables of the benchmark program are made of: medians and
// quantiles of repeated figures, numbers formatted for a table cell, and the
// line that says which machine a run was measured on.
#pragma once

#include <libdeflate.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trovex::bench {

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The nearest-rank quantile q (0 < q <= 1) of values sorted ascending: the
// smallest value that at least q of the values do not exceed.
inline double SortedQuantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

inline std::string Fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

inline std::string Human(double recordsPerSecond) {
    if (recordsPerSecond >= 1e6) return Fmt("%.2f M", recordsPerSecond / 1e6);
    return Fmt("%.0f k", recordsPerSecond / 1e3);
}

inline std::string MiB(double bytes) { return Fmt("%.1f MiB", bytes / 1048576.0); }

// "median (lowest-highest)" of figures taken once per repetition.
inline std::string MedianRange(const std::vector<double>& v, const char* format = "%.2f") {
    if (v.empty()) return "-";
    return Fmt(format, Median(v)) + " (" + Fmt(format, *std::min_element(v.begin(), v.end())) + "-" +
           Fmt(format, *std::max_element(v.begin(), v.end())) + ")";
}

// The processor, the kernel, the file system the files go to and the
// compression libraries.
inline std::string Machine(const std::string& dir) {
    std::string cpu = "unknown";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    ::uname(&u);
    std::string fs = "?";
    std::ifstream mounts("/proc/mounts");
    size_t best = 0;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream in(line);
        std::string dev, point, type;
        in >> dev >> point >> type;
        if (dir.rfind(point, 0) == 0 && point.size() >= best) {
            best = point.size();
            fs = type;
        }
    }
    return cpu + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, Linux " + u.release +
           ", files in " + dir + " (" + fs + "), libdeflate " LIBDEFLATE_VERSION_STRING ", zlib " ZLIB_VERSION;
}

}  // namespace trovex::bench
