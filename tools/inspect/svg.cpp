#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "data.h"
#include "values.h"

namespace trovex::inspect {

namespace {

constexpr double kWidth = 800, kHeight = 420;
constexpr double kLeft = 90, kRight = 780, kTop = 56, kBottom = 360;
constexpr size_t kColumns = static_cast<size_t>(kRight - kLeft);
constexpr uint64_t kMarkedPoints = 64;

std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

struct Axis {
    double min = 0, max = 1;
    std::vector<double> ticks;
    double step = 1;
};

// Round tick steps of 1, 2 or 5 times a power of ten, about six of them.
Axis NiceAxis(double lo, double hi) {
    Axis axis;
    if (!(hi > lo)) {
        const double pad = lo == 0 ? 1 : std::fabs(lo) * 0.01;
        lo -= pad;
        hi += pad;
    }
    const double rough = (hi - lo) / 6;
    const double power = std::pow(10, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    axis.step = (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10) * power;
    axis.min = std::floor(lo / axis.step) * axis.step;
    axis.max = std::ceil(hi / axis.step) * axis.step;
    if (!(axis.max > axis.min)) axis.max = axis.min + axis.step;
    for (double t = axis.min; t <= axis.max + axis.step * 0.5 && axis.ticks.size() < 50; t += axis.step)
        axis.ticks.push_back(std::fabs(t) < axis.step * 1e-9 ? 0 : t);
    return axis;
}

std::string TickLabel(double value, double step) {
    char text[48];
    const double magnitude = std::max(std::fabs(value), step);
    if (magnitude >= 1e7 || magnitude < 1e-4) {
        std::snprintf(text, sizeof text, "%.3g", value);
    } else {
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

std::string Title(const Channel* channel, const char* fallback) {
    if (channel == nullptr) return fallback;
    std::string title = channel->name;
    if (channel->unit && !channel->unit->empty()) title += " [" + *channel->unit + "]";
    return title;
}

struct Column {
    bool used = false;
    double first = 0, min = 0, max = 0, last = 0;
};

}  // namespace

bool PlotChannel(Reader& reader, const Model& model, const GroupRef& ref, size_t channelIndex, std::ostream& out,
                 std::string& error) {
    const DataGroup& dg = model.dataGroups[ref.dg];
    const ChannelGroup& cg = dg.groups[ref.cg];
    const Channel& channel = cg.channels[channelIndex];
    if (cg.IsVariableLength() || channel.type == 1 || channel.type == 5 ||
        (channel.HasBytes() && channel.dataType > 5)) {
        error = "\"" + OneLine(channel.name) + "\" holds " +
                (channel.dataType > 5 ? DataTypeName(channel.dataType) : std::string("variable-length")) +
                " values, which cannot be plotted";
        return false;
    }
    const int masterIndex = cg.MasterIndex();
    const Channel* master = masterIndex >= 0 && static_cast<size_t>(masterIndex) != channelIndex
                                ? &cg.channels[static_cast<size_t>(masterIndex)]
                                : nullptr;
    const PhysicalConverter toY(channel);
    const PhysicalConverter toX(master != nullptr ? *master : channel);

    // First pass: the ranges.
    uint64_t records = 0, points = 0;
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
    const auto position = [&](const uint8_t* record, size_t length, uint64_t index, double& x, double& y) {
        y = toY.ToDouble(DecodeValue(channel, record, length, index));
        x = master != nullptr ? toX.ToDouble(DecodeValue(*master, record, length, index)) : static_cast<double>(index);
    };
    const bool read = ReadGroupData(
        reader, dg, ref.dg,
        [&](size_t group, const uint8_t* record, size_t length) {
            if (group != ref.cg) return;
            double x, y;
            position(record, length, records++, x, y);
            if (!std::isfinite(x) || !std::isfinite(y)) return;
            ++points;
            xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            ymin = std::min(ymin, y);
            ymax = std::max(ymax, y);
        },
        nullptr, nullptr);
    if (!read) {
        error = "the records of channel group " + GroupText(ref) + " cannot be read completely";
        return false;
    }
    const Axis xAxis = points != 0 ? NiceAxis(xmin, xmax) : NiceAxis(0, 1);
    // A little room above and below, so the line does not run along the frame.
    const double pad = (ymax - ymin) * 0.03;
    const Axis yAxis = points != 0 ? NiceAxis(ymin - pad, ymax + pad) : NiceAxis(0, 1);
    const auto px = [&](double x) { return kLeft + (x - xAxis.min) / (xAxis.max - xAxis.min) * (kRight - kLeft); };
    const auto py = [&](double y) { return kBottom - (y - yAxis.min) / (yAxis.max - yAxis.min) * (kBottom - kTop); };

    // Second pass: the line, point by point for short signals, else per
    // pixel column its first, lowest, highest and last value.
    std::string path;
    const bool reduce = points > 2 * kColumns;
    std::vector<Column> columns(reduce ? kColumns : 0);
    uint64_t index = 0;
    bool pen = false;
    std::vector<std::pair<double, double>> markers;  // dots on the points of very short signals
    ReadGroupData(
        reader, dg, ref.dg,
        [&](size_t group, const uint8_t* record, size_t length) {
            if (group != ref.cg) return;
            double x, y;
            position(record, length, index++, x, y);
            if (!std::isfinite(x) || !std::isfinite(y)) {
                pen = false;  // a gap in the line
                return;
            }
            if (!reduce) {
                path += (pen ? " L" : (path.empty() ? "M" : " M")) + Number(px(x)) + " " + Number(py(y));
                if (points <= kMarkedPoints) markers.emplace_back(px(x), py(y));
                pen = true;
                return;
            }
            const double at = (x - xAxis.min) / (xAxis.max - xAxis.min) * static_cast<double>(kColumns);
            const size_t c = std::min(kColumns - 1, static_cast<size_t>(std::max(0.0, at)));
            Column& column = columns[c];
            if (!column.used) {
                column = {true, y, y, y, y};
            } else {
                column.min = std::min(column.min, y);
                column.max = std::max(column.max, y);
                column.last = y;
            }
        },
        nullptr, nullptr);
    if (reduce) {
        for (size_t c = 0; c < kColumns; ++c) {
            const Column& column = columns[c];
            if (!column.used) continue;
            const std::string x = Number(kLeft + static_cast<double>(c) + 0.5);
            path += (path.empty() ? "M" : " L") + x + " " + Number(py(column.first));
            path += " L" + x + " " + Number(py(column.min)) + " L" + x + " " + Number(py(column.max)) + " L" + x +
                    " " + Number(py(column.last));
        }
    }

    const std::string yTitle = Title(&channel, "value");
    const std::string xTitle = master != nullptr ? Title(master, "master") : "record";
    std::string file = model.path;
    if (const size_t slash = file.find_last_of('/'); slash != std::string::npos) file = file.substr(slash + 1);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out << "<title>" << Escape(yTitle) << " over " << Escape(xTitle) << "</title>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out << "<text x=\"" << Number(kLeft) << "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">" << Escape(yTitle)
        << "</text>\n";
    out << "<text x=\"" << Number(kLeft) << "\" y=\"42\" fill=\"#555555\">" << Escape(file) << ", channel group "
        << GroupText(ref) << (cg.name && !cg.name->empty() ? " \"" + Escape(*cg.name) + "\"" : "") << ", "
        << FormatCount(records) << (records == 1 ? " record" : " records") << "</text>\n";
    out << "<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    for (const double t : xAxis.ticks)
        out << "<line x1=\"" << Number(px(t)) << "\" y1=\"" << Number(kTop) << "\" x2=\"" << Number(px(t))
            << "\" y2=\"" << Number(kBottom) << "\"/>\n";
    for (const double t : yAxis.ticks)
        out << "<line x1=\"" << Number(kLeft) << "\" y1=\"" << Number(py(t)) << "\" x2=\"" << Number(kRight)
            << "\" y2=\"" << Number(py(t)) << "\"/>\n";
    out << "</g>\n";
    out << "<rect x=\"" << Number(kLeft) << "\" y=\"" << Number(kTop) << "\" width=\"" << Number(kRight - kLeft)
        << "\" height=\"" << Number(kBottom - kTop) << "\" fill=\"none\" stroke=\"#333333\"/>\n";
    out << "<g fill=\"#333333\" text-anchor=\"middle\">\n";
    for (const double t : xAxis.ticks)
        out << "<text x=\"" << Number(px(t)) << "\" y=\"" << Number(kBottom + 18) << "\">"
            << Escape(TickLabel(t, xAxis.step)) << "</text>\n";
    out << "</g>\n<g fill=\"#333333\" text-anchor=\"end\">\n";
    for (const double t : yAxis.ticks)
        out << "<text x=\"" << Number(kLeft - 8) << "\" y=\"" << Number(py(t) + 4) << "\">"
            << Escape(TickLabel(t, yAxis.step)) << "</text>\n";
    out << "</g>\n";
    out << "<text x=\"" << Number((kLeft + kRight) / 2) << "\" y=\"" << Number(kBottom + 44)
        << "\" text-anchor=\"middle\">" << Escape(xTitle) << "</text>\n";
    out << "<text transform=\"translate(18 " << Number((kTop + kBottom) / 2)
        << ") rotate(-90)\" text-anchor=\"middle\">" << Escape(yTitle) << "</text>\n";
    if (path.empty()) {
        out << "<text x=\"" << Number((kLeft + kRight) / 2) << "\" y=\"" << Number((kTop + kBottom) / 2)
            << "\" text-anchor=\"middle\" fill=\"#888888\">no values</text>\n";
    } else {
        out << "<path fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\" stroke-linejoin=\"round\" d=\"" << path
            << "\"/>\n";
        if (!markers.empty()) {
            out << "<g fill=\"#1f77b4\">\n";
            for (const auto& [x, y] : markers)
                out << "<circle cx=\"" << Number(x) << "\" cy=\"" << Number(y) << "\" r=\"2.5\"/>\n";
            out << "</g>\n";
        }
    }
    out << "</svg>\n";
    out.flush();
    if (!out) {
        error = "the plot cannot be written";
        return false;
    }
    return true;
}

}  // namespace trovex::inspect
