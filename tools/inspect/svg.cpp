/*
 * Draws one channel of a group as an SVG line chart, over the group's master channel or the record
 * index. PlotChannel drives a Plot through fixed steps: Refusal, ScanRanges, Layout, TraceLine,
 * Write. The first pass over the records finds the ranges and counts; Layout turns these into
 * axes, labels and the frame, and decides whether the line is thinned out; the second pass maps
 * the points to pixels. Write only prints what the earlier steps left in the members, so no step
 * can be moved ahead of another.
 */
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
constexpr double kCharWidth = 7.2;   // an upper bound for a digit at font-size 12, sans-serif
constexpr double kEdge = 6;          // room kept between any text and the edge of the picture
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
                // Control characters other than tab are dropped, since XML 1.0 forbids nearly all
                // of them. The cast keeps UTF-8 bytes from 0x80 up, which are negative where char
                // is signed.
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

// Counts bytes, which equal characters for the ASCII tick labels measured here.
double TextWidth(const std::string& text) { return static_cast<double>(text.size()) * kCharWidth; }

// Both ends are multiples of the step, and the ticks run from min to max inclusive.
struct Axis {
    double min = 0, max = 1;
    double step = 1;
    std::vector<double> ticks;
};

// Round tick steps of 1, 2 or 5 times a power of ten, about six of them.
Axis NiceAxis(double lo, double hi) {
    Axis axis;
    // A range of a few doubles or less has no room for ticks between them:
    // it is drawn as a constant around its middle.
    const double middle = lo / 2 + hi / 2;
    if (!(hi - lo > std::fabs(middle) * 4 * std::numeric_limits<double>::epsilon())) {
        // Equal values land here as well. For a constant 5 the pad is 5e-9, small but far above
        // the spacing of doubles there; a constant 0 gives no scale, so the axis is built around
        // -1 to 1.
        const double pad = middle == 0 ? 1 : std::fabs(middle) * 1e-9;
        lo = middle - pad;
        hi = middle + pad;
    }
    const double rough = (hi - lo) / 6;
    const double power = std::pow(10, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    // For 3 to 47, rough is 7.33, power 1 and fraction 7.33, so the step is 10 and the axis runs
    // from 0 to 50 with six ticks.
    axis.step = (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10) * power;
    axis.min = std::floor(lo / axis.step) * axis.step;
    axis.max = std::ceil(hi / axis.step) * axis.step;
    // Where rounding puts both ends on the same multiple, one step is added, because Px and Py
    // divide by max - min.
    if (!(axis.max > axis.min)) axis.max = axis.min + axis.step;
    // Rounded, because the quotient may come out just below a whole number. The limit is applied
    // while the count is still a double, so the cast stays in the range of int.
    const auto count = static_cast<int>(std::min(50.0, std::round((axis.max - axis.min) / axis.step)));
    for (int k = 0; k <= count; ++k) {
        // Each tick is computed from min rather than from the tick before it, so rounding errors
        // do not add up. What is left within a billionth of a step of zero becomes exactly 0.
        const double t = axis.min + k * axis.step;
        axis.ticks.push_back(std::fabs(t) < axis.step * 1e-9 ? 0 : t);
    }
    return axis;
}

// The tick labels of an axis in one notation: fixed-point numbers with as
// many decimals as the step needs. Where the ticks differ only far behind
// their leading digits, an offset is taken off them; where they are very
// large or very small, a common power of ten. Either is shown once, in
// `note`, so that value = label x 10^exponent + offset.
struct AxisLabels {
    // One text per tick, at the same index as in Axis::ticks; WriteLabels relies on this.
    std::vector<std::string> texts;
    std::string note;
    double widest = 0;
};

// The offset is a multiple of the power of ten above the axis range. For 100000 to 100010 in steps
// of 2, the ratio 50005 asks for one; the unit is 100, the middle 100005 rounds to 100000, and the
// labels run from 0 to 10.
double OffsetOf(const Axis& axis) {
    const double largest = std::max(std::fabs(axis.min), std::fabs(axis.max));
    if (largest / axis.step < 1e4) return 0;
    const double unit = std::pow(10, std::floor(std::log10(axis.max - axis.min)) + 1);
    return std::round((axis.min / 2 + axis.max / 2) / unit) * unit;
}

// Judged after the offset is taken off, as that is what the labels show. Ticks up to 2500000 give
// 6, so the last label becomes 2.5. A largest value of 0 must return early, because its logarithm
// is minus infinity and cannot be cast to int.
int ExponentOf(const Axis& axis, double offset) {
    double largest = 0;
    for (const double t : axis.ticks) largest = std::max(largest, std::fabs(t - offset));
    if (largest == 0 || (largest < 1e6 && largest >= 1e-3)) return 0;
    return static_cast<int>(std::floor(std::log10(largest)));
}

// The buffer is large enough because LabelAxis passes values scaled below a million, with at most
// 15 decimals.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    if (out.find_first_not_of("-0.") == std::string::npos && out[0] == '-') out.erase(0, 1);  // no "-0"
    return out;
}

AxisLabels LabelAxis(const Axis& axis) {
    AxisLabels labels;
    const double offset = OffsetOf(axis);
    const int exponent = ExponentOf(axis, offset);
    const double scale = std::pow(10, -exponent);
    const double step = axis.step * scale;
    // A scaled step of 0.5 gives one decimal, 0.05 gives two, and 20 is clamped to none. The 1e-9
    // keeps a step of 0.01 from getting a third decimal when its logarithm comes out slightly
    // under -2.
    int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 15);
    // Neighbouring labels must differ, whatever rounding does.
    for (;; ++decimals) {
        labels.texts.clear();
        for (const double t : axis.ticks) labels.texts.push_back(Fixed((t - offset) * scale, decimals));
        bool distinct = true;
        for (size_t i = 1; i < labels.texts.size(); ++i) distinct = distinct && labels.texts[i] != labels.texts[i - 1];
        // All labels are rebuilt with one more decimal each round, so they share one format. The
        // limit of 15 ends the loop even if neighbours remain equal.
        if (distinct || decimals == 15) break;
    }
    if (exponent != 0) {
        labels.note = "\u00d71e";
        labels.note += std::to_string(exponent);
    }
    // The offset comes after the power of ten because it is added last: label 2 with exponent -5
    // and offset 3 stands for 3.00002. The sign is written apart, hence the absolute value.
    if (offset != 0) {
        if (!labels.note.empty()) labels.note += ' ';
        labels.note += offset < 0 ? "\u2212 " : "+ ";
        labels.note += FormatDouble(std::fabs(offset));
    }
    for (const std::string& text : labels.texts) labels.widest = std::max(labels.widest, TextWidth(text));
    return labels;
}

// The plot area inside the picture, with room for the labels around it.
struct Frame {
    double left, right, top, bottom;
    // One column per whole pixel of width; Layout sizes the reduced line by it.
    size_t Columns() const { return static_cast<size_t>(right - left); }
};

Frame FrameFor(const AxisLabels& x, const AxisLabels& y) {
    Frame frame{};
    // The y title, rotated, takes the first 26 pixels; the y labels end 8
    // pixels left of the frame.
    frame.left = std::max(60.0, 26 + y.widest + 8);
    // The last x label is centred on the right edge of the frame.
    const double lastHalf = x.texts.empty() ? 0 : TextWidth(x.texts.back()) / 2;
    frame.right = kWidth - std::max(20.0, lastHalf + kEdge);
    // The first x label is centred on the left edge, so half of it has to fit beside the picture's
    // edge too.
    frame.left = std::max(frame.left, (x.texts.empty() ? 0 : TextWidth(x.texts.front()) / 2) + kEdge);
    // The y note is written 6 above the frame and needs the extra 10 to stay clear of the subtitle
    // at 42.
    frame.top = y.note.empty() ? 56 : 66;
    // Leaves 66 pixels below for the x labels, the x note and the x title, which WriteLabels and
    // Write place 18, 36 and 52 under the frame.
    frame.bottom = 354;
    return frame;
}

std::string Title(const Channel* channel, const char* fallback) {
    if (channel == nullptr) return fallback;
    std::string title = channel->name;
    if (channel->unit && !channel->unit->empty()) title += " [" + *channel->unit + "]";
    return title;
}

// Holds channel values, not pixels. First and last follow record order, and the numbers count only
// once `used` is set.
struct Column {
    bool used = false;
    double first = 0, min = 0, max = 0, last = 0;
};

// What is plotted: a channel over its group's master channel (or the record
// index), read in two passes over the data.
class Plot {
public:
    // The indices are not checked, and the members refer into the model, which must outlive the
    // Plot. Initialisation follows the order of declaration, so dg, cg, channel and master must
    // stay declared in that order. Without a master, toX is built from the channel just to have a
    // value; Point does not use it then.
    Plot(Reader& r, const Model& model, const GroupRef& group, size_t channelIndex)
        : reader(r), ref(group), dg(model.dataGroups[group.dg]), cg(dg.groups[group.cg]),
          channel(cg.channels[channelIndex]), master(MasterOf(channelIndex)), toY(channel),
          toX(master != nullptr ? *master : channel) {}

    // A message when the channel has no numbers to draw.
    std::string Refusal() const;
    bool ScanRanges();
    void Layout();
    bool TraceLine();
    void Write(std::ostream& out, const std::string& path) const;

private:
    // Null also when the plotted channel is the master itself, which is then drawn over the record
    // index instead of against itself.
    const Channel* MasterOf(size_t channelIndex) const {
        const int index = cg.MasterIndex();
        return index >= 0 && static_cast<size_t>(index) != channelIndex ? &cg.channels[static_cast<size_t>(index)]
                                                                        : nullptr;
    }
    // The point of one record; false when either coordinate is not finite.
    bool Point(const uint8_t* record, size_t length, uint64_t index, double& x, double& y) const {
        // The index must count every record of the group from 0, finite or not, because without a
        // master it is the x coordinate.
        y = toY.ToDouble(DecodeValue(channel, record, length, index));
        x = master != nullptr ? toX.ToDouble(DecodeValue(*master, record, length, index)) : static_cast<double>(index);
        return std::isfinite(x) && std::isfinite(y);
    }
    double Px(double x) const {
        return frame.left + (x - xAxis.min) / (xAxis.max - xAxis.min) * (frame.right - frame.left);
    }
    // SVG counts y downwards, so yAxis.min maps to the bottom of the frame and yAxis.max to the
    // top.
    double Py(double y) const {
        return frame.bottom - (y - yAxis.min) / (yAxis.max - yAxis.min) * (frame.bottom - frame.top);
    }
    void AddPoint(double x, double y);
    void ReducedPath();
    void WriteGrid(std::ostream& out) const;
    void WriteLabels(std::ostream& out) const;
    void WriteLine(std::ostream& out) const;

    Reader& reader;
    const GroupRef ref;
    const DataGroup& dg;
    const ChannelGroup& cg;
    const Channel& channel;
    const Channel* master;
    const PhysicalConverter toY, toX;

    // `records` counts every record of the group, `points` only those with two finite coordinates.
    uint64_t records = 0, points = 0;
    // Starting from reversed infinities, the first point sets all four limits. The other three
    // derive from xmin, which must therefore stay first.
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
    Axis xAxis, yAxis;
    AxisLabels xLabels, yLabels;
    Frame frame{};

    // The line: point by point for short signals, else per pixel column its
    // first, lowest, highest and last value.
    bool reduce = false;
    // Whether the next point continues the current stretch of line; false starts a new one.
    bool pen = false;
    std::string path;
    std::vector<Column> columns;
    std::vector<std::pair<double, double>> markers;  // dots on the points of very short signals
};

std::string Plot::Refusal() const {
    // An empty answer means the channel can be drawn. The data type is tested only for a channel
    // that has bytes.
    if (!cg.IsVariableLength() && channel.type != 1 && channel.type != 5 && (!channel.HasBytes() || channel.dataType <= 5))
        return "";
    std::string refusal = "\"";
    refusal += OneLine(channel.name);
    refusal += "\" holds ";
    refusal += channel.dataType > 5 ? DataTypeName(channel.dataType) : std::string("variable-length");
    refusal += " values, which cannot be plotted";
    return refusal;
}

bool Plot::ScanRanges() {
    return ReadGroupData(
        reader, dg, ref.dg,
        [&](size_t group, const uint8_t* record, size_t length) {
            // Records arrive with the number of their channel group, and those of other groups
            // must not advance the count.
            if (group != ref.cg) return;
            double x, y;
            if (!Point(record, length, records++, x, y)) return;
            ++points;
            xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            ymin = std::min(ymin, y);
            ymax = std::max(ymax, y);
        },
        nullptr, nullptr);
}

void Plot::Layout() {
    xAxis = points != 0 ? NiceAxis(xmin, xmax) : NiceAxis(0, 1);
    // A little room above and below, so the line does not run along the frame.
    const double pad = (ymax - ymin) * 0.03;
    yAxis = points != 0 ? NiceAxis(ymin - pad, ymax + pad) : NiceAxis(0, 1);
    xLabels = LabelAxis(xAxis);
    yLabels = LabelAxis(yAxis);
    frame = FrameFor(xLabels, yLabels);
    // A frame from 60 to 780 has 720 columns, so a signal is reduced from 1441 points on.
    reduce = points > 2 * frame.Columns();
    columns.assign(reduce ? frame.Columns() : 0, Column{});
}

void Plot::AddPoint(double x, double y) {
    if (!reduce) {
        // "M" moves without drawing, at the start and after a gap; "L" draws from the previous
        // point.
        path += (pen ? " L" : (path.empty() ? "M" : " M")) + Number(Px(x)) + " " + Number(Py(y));
        if (points <= kMarkedPoints) markers.emplace_back(Px(x), Py(y));
        pen = true;
        return;
    }
    const double at = (x - xAxis.min) / (xAxis.max - xAxis.min) * static_cast<double>(columns.size());
    // A point at the right end of the axis yields columns.size(), one too many, and goes into the
    // last column. Negative rounding residue is raised to 0 before the cast to an unsigned type.
    Column& column = columns[std::min(columns.size() - 1, static_cast<size_t>(std::max(0.0, at)))];
    if (!column.used) {
        column = {true, y, y, y, y};
    } else {
        column.min = std::min(column.min, y);
        column.max = std::max(column.max, y);
        column.last = y;
    }
}

// The stroke through lowest and highest keeps short peaks visible, while entering at the first
// value and leaving at the last joins the neighbouring columns correctly. The path holds at most
// four points per column, however many records there are. Unused columns are skipped, and the line
// runs straight across them.
void Plot::ReducedPath() {
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column& column = columns[c];
        if (!column.used) continue;
        // Columns are one pixel wide, so the half puts the stroke in the middle of its pixel.
        const std::string x = Number(frame.left + static_cast<double>(c) + 0.5);
        path += (path.empty() ? "M" : " L") + x + " " + Number(Py(column.first));
        path += " L" + x + " " + Number(Py(column.min)) + " L" + x + " " + Number(Py(column.max)) + " L" + x + " " +
                Number(Py(column.last));
    }
}

bool Plot::TraceLine() {
    // A fresh count, as `records` already holds the total of the first pass; both passes must
    // number the records alike.
    uint64_t index = 0;
    const bool read = ReadGroupData(
        reader, dg, ref.dg,
        [&](size_t group, const uint8_t* record, size_t length) {
            if (group != ref.cg) return;
            double x, y;
            if (Point(record, length, index++, x, y))
                AddPoint(x, y);
            else
                pen = false;  // a gap in the line
        },
        nullptr, nullptr);
    // The columns are complete only after the last record, so the path is built here.
    if (reduce) ReducedPath();
    return read;
}

void Plot::WriteGrid(std::ostream& out) const {
    out << "<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    for (const double t : xAxis.ticks)
        out << "<line x1=\"" << Number(Px(t)) << "\" y1=\"" << Number(frame.top) << "\" x2=\"" << Number(Px(t))
            << "\" y2=\"" << Number(frame.bottom) << "\"/>\n";
    for (const double t : yAxis.ticks)
        out << "<line x1=\"" << Number(frame.left) << "\" y1=\"" << Number(Py(t)) << "\" x2=\"" << Number(frame.right)
            << "\" y2=\"" << Number(Py(t)) << "\"/>\n";
    out << "</g>\n";
    out << "<rect x=\"" << Number(frame.left) << "\" y=\"" << Number(frame.top) << "\" width=\""
        << Number(frame.right - frame.left) << "\" height=\"" << Number(frame.bottom - frame.top)
        << "\" fill=\"none\" stroke=\"#333333\"/>\n";
}

void Plot::WriteLabels(std::ostream& out) const {
    out << "<g fill=\"#333333\" text-anchor=\"middle\">\n";
    for (size_t i = 0; i < xAxis.ticks.size(); ++i)
        out << "<text x=\"" << Number(Px(xAxis.ticks[i])) << "\" y=\"" << Number(frame.bottom + 18) << "\">"
            << Escape(xLabels.texts[i]) << "</text>\n";
    out << "</g>\n<g fill=\"#333333\" text-anchor=\"end\">\n";
    for (size_t i = 0; i < yAxis.ticks.size(); ++i)
        out << "<text x=\"" << Number(frame.left - 8) << "\" y=\"" << Number(Py(yAxis.ticks[i]) + 4) << "\">"
            << Escape(yLabels.texts[i]) << "</text>\n";
    out << "</g>\n";
    // The offset or power of ten of each axis, once: under the right end of
    // the x axis, above the top of the y axis.
    if (!xLabels.note.empty())
        out << "<text x=\"" << Number(frame.right) << "\" y=\"" << Number(frame.bottom + 36)
            << "\" text-anchor=\"end\" fill=\"#333333\">" << Escape(xLabels.note) << "</text>\n";
    if (!yLabels.note.empty())
        out << "<text x=\"" << Number(frame.left) << "\" y=\"" << Number(frame.top - 6)
            << "\" text-anchor=\"start\" fill=\"#333333\">" << Escape(yLabels.note) << "</text>\n";
}

void Plot::WriteLine(std::ostream& out) const {
    // Empty when no record had two finite coordinates; the axes are then the default ones.
    if (path.empty()) {
        out << "<text x=\"" << Number((frame.left + frame.right) / 2) << "\" y=\""
            << Number((frame.top + frame.bottom) / 2) << "\" text-anchor=\"middle\" fill=\"#888888\">no values</text>\n";
        return;
    }
    out << "<path fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\" stroke-linejoin=\"round\" d=\"" << path
        << "\"/>\n";
    if (markers.empty()) return;
    out << "<g fill=\"#1f77b4\">\n";
    for (const auto& [x, y] : markers)
        out << "<circle cx=\"" << Number(x) << "\" cy=\"" << Number(y) << "\" r=\"2.5\"/>\n";
    out << "</g>\n";
}

void Plot::Write(std::ostream& out, const std::string& filePath) const {
    const std::string yTitle = Title(&channel, "value");
    const std::string xTitle = master != nullptr ? Title(master, "master") : "record";
    // Only the last part of the path is shown, so the picture does not reveal directories.
    std::string file = filePath;
    if (const size_t slash = file.find_last_of('/'); slash != std::string::npos) file = file.substr(slash + 1);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out << "<title>" << Escape(yTitle) << " over " << Escape(xTitle) << "</title>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out << "<text x=\"" << Number(frame.left) << "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">"
        << Escape(yTitle) << "</text>\n";
    out << "<text x=\"" << Number(frame.left) << "\" y=\"42\" fill=\"#555555\">" << Escape(file)
        << ", channel group " << GroupText(ref) << (cg.name && !cg.name->empty() ? " \"" + Escape(*cg.name) + "\"" : "")
        << ", " << FormatCount(records) << (records == 1 ? " record" : " records") << "</text>\n";
    // SVG paints in document order, so the grid goes first and the line, written last, lies on
    // top.
    WriteGrid(out);
    WriteLabels(out);
    out << "<text x=\"" << Number((frame.left + frame.right) / 2) << "\" y=\"" << Number(frame.bottom + 52)
        << "\" text-anchor=\"middle\">" << Escape(xTitle) << "</text>\n";
    // The rotation turns about the translated origin, so the title reads upwards at x 18, inside
    // the 26 pixels FrameFor keeps free.
    out << "<text transform=\"translate(18 " << Number((frame.top + frame.bottom) / 2)
        << ") rotate(-90)\" text-anchor=\"middle\">" << Escape(yTitle) << "</text>\n";
    WriteLine(out);
    out << "</svg>\n";
}

}  // namespace

// `ref` and `channelIndex` must be valid for the model, as FindChannel delivers them. Nothing is
// written to `out` when the channel is refused or the first pass fails.
bool PlotChannel(Reader& reader, const Model& model, const GroupRef& ref, size_t channelIndex, std::ostream& out,
                 std::string& error) {
    Plot plot(reader, model, ref, channelIndex);
    error = plot.Refusal();
    if (!error.empty()) return false;
    if (!plot.ScanRanges()) {
        error = "the records of channel group " + GroupText(ref) + " cannot be read completely";
        return false;
    }
    plot.Layout();
    plot.TraceLine();
    plot.Write(out, model.path);
    // Flushed before the test, so that a failure to write buffered output shows in the stream's
    // state.
    out.flush();
    if (!out) {
        error = "the plot cannot be written";
        return false;
    }
    return true;
}

}  // namespace trovex::inspect
