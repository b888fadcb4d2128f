// --csv and --plot: choosing the group or channel, the values written, and
// the SVG drawn.
#include <cmath>

#include "mdf_builder.h"
#include "util.h"

namespace trovex::inspect::test {
namespace {

// Exports and plots small measurements through Inspect and compares the CSV text or searches the
// SVG for its parts. Regular files come from the library through WriteSample, WriteTwinGroups and
// WriteSignal; layouts with odd names, strings or non-finite values are put together block by
// block with MdfBuilder. Count measures a drawing by its path commands, without overlaps, while
// Texts and TickLabels read the labels back with their positions. These readers rely on the exact
// markup the plot writes, so a change in its attributes or spacing has to be followed here.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Two data groups whose channel groups have the same name.
void WriteTwinGroups(const std::string& path) {
    const std::u16string p = U16(path);
    ASSERT_EQ(CreateMDF4(p.c_str(), nullptr, 410, nullptr), 1);
    for (int g = 0; g < 2; ++g) {
        ASSERT_EQ(CreateDG(), 1);
        ASSERT_NO_FATAL_FAILURE(DeclareSampleGroup(u"Twin"));
        Bytes all;
        for (int i = 0; i < 3; ++i) {
            // The second group gets samples 10 to 12 instead of 0 to 2. The groups then share
            // every name but not their values, so a test can tell which one was exported.
            const Bytes record = SampleRecord(i + 10 * g);
            all.insert(all.end(), record.begin(), record.end());
        }
        ASSERT_EQ(WriteData(all.data(), static_cast<uint32_t>(all.size()), 0), TROVEX_WRITE_OK);
    }
    ASSERT_EQ(SaveMDF4(), 1);
    ASSERT_NE(CloseMDF4(), 0);
}

TEST(Csv, WritesEveryRecordWithPhysicalValuesMasterFirst) {
    TempDir dir;
    const std::string path = dir.Path("file.mf4");
    // A block of 100 bytes takes 7 whole records of 13 bytes while the calls bring 9, so the ends
    // of calls and blocks fall in different places.
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {200, 100, 9, 1}));
    std::string expected = "Time [s],Speed,Temperature,Flag\n";
    // The raw speed is i x 37, wrapped at 4096. Record 1 has raw 37 and speed -36.3; record 111
    // has 4107, which wraps to 11 and gives -38.9.
    for (int i = 0; i < 200; ++i) {
        // 0.1 x raw - 40 as the decimal it writes: tenths, exactly.
        expected += FormatDouble(i * 0.01) + "," + FormatDouble(((i * 37) % 4096 - 400) / 10.0) + "," +
                    std::to_string(i % 300 - 150) + "," + std::to_string(i % 2) + "\n";
    }
    // Three ways to name the same group: its number in the file, data group and channel group as a
    // pair, and its name.
    for (const char* group : {"0", "0:0", "Engine0"}) {
        const Result result = Inspect({"--csv", group, path});
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out, expected) << group;
        EXPECT_EQ(result.err, "");
    }
    const std::string out = dir.Path("out.csv");
    // Also covers the value joined to the option with an equals sign. With -o nothing may reach
    // the standard output.
    EXPECT_EQ(Inspect({"--csv=0", path, "-o", out}).out, "");
    const Bytes written = ReadAll(out);
    EXPECT_EQ(std::string(written.begin(), written.end()), expected);
}

TEST(Csv, QuotesFieldsThatNeedIt) {
    TempDir dir;
    const std::string path = dir.Path("quotes.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    // Type 7 is a UTF-8 string, here 32 bits wide. The name holds a comma and quotes and the unit
    // a line break, so the header as well as the value needs quoting.
    AddChannelGroup(b, dg, "g", 0, 1, 4, {ChannelDef::Value("a,\"b\"", 7, 0, 32).Unit("x\ny")});
    // Link 2 of a data group block points to its data. The zero byte ends the string, so the value
    // is "1", a line break and "2".
    b.SetLink(dg, 2, AddDT(b, {'1', '\n', '2', 0}));
    b.Save(path);
    // Name and unit form one field and share one pair of quotes; quotes inside a field are
    // doubled.
    EXPECT_EQ(Inspect({"--csv", "g", path}).out, "\"a,\"\"b\"\" [x\ny]\"\n\"1\n2\"\n");
}

TEST(Csv, GroupsAreFoundByNumberPairOrUniqueName) {
    TempDir dir;
    const std::string path = dir.Path("twins.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteTwinGroups(path));
    // The header line and three records.
    EXPECT_EQ(Lines(Inspect({"--csv", "1", path}).out).size(), 4u);
    // A single number counts the channel groups through the whole file, so 1 is the first channel
    // group of the second data group.
    EXPECT_EQ(Inspect({"--csv", "1", path}).out, Inspect({"--csv", "1:0", path}).out);
    EXPECT_NE(Inspect({"--csv", "0", path}).out, Inspect({"--csv", "1", path}).out);

    // A shared name is refused with the pairs that would settle it, and an unknown group with a
    // list of those that exist. The pair 0:1 names an existing data group that has no second
    // channel group.
    const struct {
        const char* group;
        const char* message;
    } refused[] = {
        {"Twin", "several channel groups are named \"Twin\": 0:0 1:0; give DG:CG instead"},
        {"2", "no channel group \"2\"; the file has channel groups 0 (0:0 \"Twin\"), 1 (1:0 \"Twin\")"},
        {"0:1", "no channel group \"0:1\""},
        {"Nothing", "no channel group \"Nothing\""},
    };
    for (const auto& c : refused) {
        const Result result = Inspect({"--csv", c.group, path});
        EXPECT_EQ(result.code, 1) << c.group;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST(Plot, ChannelsAreFoundByNameOrQualifiedName) {
    TempDir dir;
    const std::string path = dir.Path("twins.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteTwinGroups(path));
    const std::string svg = dir.Path("plot.svg");
    EXPECT_EQ(Inspect({"--plot", "1:0/Speed", path, "-o", svg}).code, 0);
    EXPECT_EQ(Inspect({"--plot", "0/Speed", path, "-o", svg}).code, 0);
    const Result ambiguous = Inspect({"--plot", "Speed", path, "-o", svg});
    EXPECT_EQ(ambiguous.code, 1);
    EXPECT_NE(ambiguous.err.find("several channels are named \"Speed\": 0:0/Speed 1:0/Speed"), std::string::npos)
        << ambiguous.err;
    // A qualified name helps only if its group part is unique, and both groups are named Twin.
    EXPECT_EQ(Inspect({"--plot", "Twin/Speed", path, "-o", svg}).code, 1);
    const Result missing = Inspect({"--plot", "Rpm", path, "-o", svg});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("no channel \"Rpm\"; the file has 0:0/Time, 0:0/Speed"), std::string::npos)
        << missing.err;
}

TEST(Plot, DrawsEveryPointOfAShortSignalOverTheMaster) {
    TempDir dir;
    const std::string path = dir.Path("file.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {300, 512, 0, 1}));
    const Result result = Inspect({"--plot", "Temperature", path, "-o", "-"});
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string& svg = result.out;
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    // The closing tag and the line break are 7 characters, so nothing may follow them.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(Count(svg, "<path "), 1u);
    // A path's first move directly follows the opening quote and later ones follow a space, so
    // both forms are counted. A sum of 1 means that the line has no gaps.
    EXPECT_EQ(Count(svg, " M") + Count(svg, "d=\"M"), 1u);
    EXPECT_EQ(Count(svg, " L"), 299u);  // one line through all 300 records
    EXPECT_NE(svg.find(">Time [s]</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Temperature</text>"), std::string::npos);
    EXPECT_NE(svg.find("file.mf4, channel group 0:0 \"Engine0\", 300 records"), std::string::npos);
}

TEST(Plot, ReducesLongSignalsToTheExtremesOfEachPixelColumn) {
    TempDir dir;
    const std::string path = dir.Path("long.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {20000, 0, 0, 1}));
    const Result result = Inspect({"--plot", "Speed", path, "-o", "-"});
    ASSERT_EQ(result.code, 0) << result.err;
    // The first point is a move and the others are lines, hence the 1 added.
    const size_t points = Count(result.out, " L") + 1;
    // Up to four points a column allow 2880 for 20000 records. The lower bound of 2400 fails if
    // the reduction drops too much, for instance if it kept a single point per column.
    EXPECT_LE(points, 4u * 720u);  // at most 720 pixel columns between the margins
    EXPECT_GE(points, 4u * 600u);
    EXPECT_LT(result.out.size(), 100000u);
}

TEST(Plot, GapsForNonFiniteValuesAndTheRecordIndexWithoutMaster) {
    TempDir dir;
    const std::string path = dir.Path("gaps.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    AddChannelGroup(b, dg, "g", 0, 6, 4, {ChannelDef::Value("<a&b>", 4, 0, 32).Unit("\"u\"")});
    Fields values;
    // The NaN and the infinity each break the line, which leaves the pieces 1 2, then 3, then 1. A
    // value alone between two gaps still starts a piece of its own.
    values.Add(1.0f).Add(2.0f).Add(std::nanf("")).Add(3.0f).Add(INFINITY).Add(1.0f);
    b.SetLink(dg, 2, AddDT(b, values));
    b.Save(path);
    const Result result = Inspect({"--plot", "<a&b>", path, "-o", "-"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(Count(result.out, " M") + 1, 3u) << result.out;  // three pieces of line
    // Name and unit are put into the SVG as text, so the characters that are special in XML must
    // appear as entities.
    EXPECT_NE(result.out.find(">&lt;a&amp;b&gt; [&quot;u&quot;]</text>"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(">record</text>"), std::string::npos);
}

TEST(Plot, RefusesWhatHasNoNumbers) {
    TempDir dir;
    const std::string path = dir.Path("text.mf4");
    MdfBuilder b;
    const uint64_t dg = AddDataGroup(b, 0);
    // The same string type as in the quoting test, which the CSV export accepts.
    AddChannelGroup(b, dg, "g", 0, 1, 4, {ChannelDef::Value("name", 7, 0, 32)});
    b.SetLink(dg, 2, AddDT(b, {'a', 'b', 'c', 0}));
    b.Save(path);
    const Result result = Inspect({"--plot", "name", path, "-o", dir.Path("x.svg")});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("\"name\" holds string UTF-8 values, which cannot be plotted"), std::string::npos)
        << result.err;
}

// The texts of an SVG plot with their position and anchor.
struct SvgText {
    double x = 0;
    std::string anchor, text;
};

// Scans tag by tag instead of parsing XML. It remembers the anchor of the latest group and goes
// back to "start", the SVG default, at a closing tag; groups nested with different anchors would
// need a stack.
std::vector<SvgText> Texts(const std::string& svg) {
    std::vector<SvgText> texts;
    std::string anchor = "start";
    for (size_t at = 0; at < svg.size();) {
        const size_t open = svg.find('<', at);
        if (open == std::string::npos) break;
        const size_t close = svg.find('>', open);
        const std::string tag = svg.substr(open, close - open + 1);
        at = close + 1;
        const auto attribute = [&](const std::string& name) -> std::string {
            // The space before the name keeps "x" from matching the end of a longer attribute
            // name. The 3 added below covers that space, the equals sign and the opening quote.
            const size_t start = tag.find(" " + name + "=\"");
            if (start == std::string::npos) return "";
            const size_t from = start + name.size() + 3;
            return tag.substr(from, tag.find('"', from) - from);
        };
        if (tag.rfind("<g ", 0) == 0) anchor = attribute("text-anchor").empty() ? "start" : attribute("text-anchor");
        if (tag == "</g>") anchor = "start";
        // Text with a transform is left out, since its x alone does not tell where it lies in the
        // picture.
        if (tag.rfind("<text ", 0) != 0 || attribute("transform") != "") continue;
        SvgText text;
        text.x = std::stod(attribute("x"));
        text.anchor = attribute("text-anchor").empty() ? anchor : attribute("text-anchor");
        // Takes the characters up to the next tag as they stand, so entities are not decoded.
        text.text = svg.substr(at, svg.find('<', at) - at);
        texts.push_back(text);
    }
    return texts;
}

// The tick labels of one axis: the texts of the group anchored so.
std::vector<std::string> TickLabels(const std::string& svg, const std::string& anchor) {
    // Matches the opening tag character for character, colour included. If the drawing changes it,
    // the result is empty and the caller's demand for at least four labels fails.
    const std::string group = "<g fill=\"#333333\" text-anchor=\"" + anchor + "\">\n";
    std::vector<std::string> labels;
    const size_t from = svg.find(group);
    if (from == std::string::npos) return labels;
    const std::string inside = svg.substr(from, svg.find("</g>", from) - from);
    for (const SvgText& text : Texts(inside + "</g>")) labels.push_back(text.text);
    return labels;
}

// A channel "Value" over a float master "Time" through the library.
void WriteSignal(const std::string& path, double t0, double dt, double y0, double amplitude, int records) {
    ASSERT_EQ(CreateMDF4(U16(path).c_str(), u"insptest", 410, nullptr), 1);
    ASSERT_EQ(CreateCG(u"g", u"", 16), 1);
    // Two 8-byte floats make up the 16-byte record, time at offset 0 and value at 8. The rows
    // below must alternate in the same order.
    const CNDescription time = support::ChannelDescription("Time").Value(4, 0, 8).Unit("s").Master(1);
    const CNDescription value = support::ChannelDescription("Value").Value(4, 8, 8);
    ASSERT_EQ(CreateCN(&time), 1);
    ASSERT_EQ(CreateCN(&value), 1);
    ASSERT_EQ(SaveMDF4(), 1);
    std::vector<double> rows;
    for (int i = 0; i < records; ++i) {
        rows.push_back(t0 + i * dt);
        // Steps of 0.05 radian over the 700 records used below make more than five full waves, so
        // the signal comes close to both y0 + amplitude and y0 - amplitude.
        rows.push_back(y0 + amplitude * std::sin(i * 0.05));
    }
    ASSERT_EQ(WriteData(rows.data(), static_cast<uint32_t>(rows.size() * 8), 0), TROVEX_WRITE_OK);
    ASSERT_EQ(CloseMDF4(), 1);
}

TEST(Plot, TickLabelsStayDistinctInOneNotationAndInsideThePicture) {
    // An empty note means that the labels need no common offset or factor. In the first case the
    // times span only about 7 seconds above 1.7e9, so the offset goes into the note and the labels
    // stay short.
    const struct {
        const char* name;
        double t0, dt, y0, amplitude;
        const char* xNote;
        const char* yNote;
    } cases[] = {
        {"EpochSecondsAndAHugeOffset", 1.7e9, 0.01, 1e15, 1000, "+ 1.7e+09", "+ 1e+15"},
        {"PlainAndScientificWouldMix", 0, 1, 1e7, 1.2e7, "", "\u00d71e7"},
        {"TinyValues", 0, 1e-6, 0, 3e-5, "\u00d71e-4", "\u00d71e-5"},
        {"WideLabelsAtTheRightEdge", 123456, 1, -50000, 40000, "", ""},
        {"NegativeOffset", -5e9, 1, 20, 5, "\u2212 5e+09", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.Path(std::string(c.name) + ".mf4");
        ASSERT_NO_FATAL_FAILURE(WriteSignal(path, c.t0, c.dt, c.y0, c.amplitude, 700));
        const Result result = Inspect({"--plot", "Value", path, "-o", "-"});
        ASSERT_EQ(result.code, 0) << c.name << result.err;
        const std::string& svg = result.out;
        for (const std::string anchor : {"middle", "end"}) {
            const std::vector<std::string> labels = TickLabels(svg, anchor);
            ASSERT_GE(labels.size(), 4u) << c.name;
            for (size_t i = 0; i < labels.size(); ++i) {
                // A letter e would be scientific notation, which belongs in the axis note and not
                // in a label.
                EXPECT_EQ(labels[i].find_first_not_of("-0123456789."), std::string::npos)
                    << c.name << ": \"" << labels[i] << "\" is not a plain number";
                if (i != 0) {
                    // Labels rounded too far would repeat, and in ordered ticks equal ones are
                    // neighbours, so comparing each with the one before is enough.
                    EXPECT_NE(labels[i], labels[i - 1]) << c.name;
                }
                EXPECT_EQ(labels[i].find('.') == std::string::npos, labels[0].find('.') == std::string::npos)
                    << c.name << ": one number of decimals per axis";
            }
        }
        // Both sides are truth values: the note must be found exactly when one is expected. For an
        // empty note the search is for an empty text element, which must not be drawn.
        EXPECT_EQ(svg.find(std::string(">") + c.xNote + "</text>") != std::string::npos, *c.xNote != 0)
            << c.name << "\n" << svg;
        EXPECT_EQ(svg.find(std::string(">") + c.yNote + "</text>") != std::string::npos, *c.yNote != 0)
            << c.name << "\n" << svg;
        // Nothing runs out of the 800 pixels: every text, by at most 7.5
        // pixels a character of the 12-pixel font.
        for (const SvgText& text : Texts(svg)) {
            // size() counts bytes, so a multiplication sign in UTF-8 counts twice and the estimate
            // errs on the wide side.
            const double width = 7.5 * static_cast<double>(text.text.size());
            // The anchor says which point of the text x marks. A label of 6 characters is taken as
            // 45 pixels wide: centred it reaches 22.5 to each side, and with "end" it lies wholly
            // to the left of x.
            const double from = text.anchor == "middle" ? text.x - width / 2 : text.anchor == "end" ? text.x - width : text.x;
            if (text.text.size() > 40) continue;  // the titles, long by nature
            EXPECT_GE(from, 0) << c.name << ": \"" << text.text << "\"";
            EXPECT_LE(from + width, 800) << c.name << ": \"" << text.text << "\"";
        }
    }
}

TEST(Plot, AGroupWithoutRecordsGivesAnEmptyPlot) {
    TempDir dir;
    const std::string path = dir.Path("empty.mf4");
    ASSERT_NO_FATAL_FAILURE(WriteSample(path, {0, 0, 0, 1}));
    const Result result = Inspect({"--plot", "Speed", path, "-o", "-"});
    // A group without records is not an error: the plot says so in a text and has no path.
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find(">no values</text>"), std::string::npos);
    EXPECT_EQ(Count(result.out, "<path "), 0u);
}

}  // namespace
}  // namespace trovex::inspect::test
