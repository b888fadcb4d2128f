// trovex.hpp: a small header-only C++17 wrapper around trovex.h, installed
// beside it.
//
//   trovex::Writer file(u"run.mf4");            // CreateMDF4
//   if (!file) return 1;
//   file.header(u"<HDcomment><TX>run</TX></HDcomment>", std::time(nullptr));
//   file.channel_group(u"Fast", {}, sizeof(Record));
//   file.channel(trovex::Channel::master_time(u"Time", 0));
//   file.channel({u"Speed", u"km/h", u"vehicle speed", trovex::DataType::ieee_float, 8, 4});
//   file.save();                                // before the first write
//   file.write_records(records.data(), records.size());
//   // the destructor calls CloseMDF4
//
// The library writes one file per process, so one Writer is open at a time:
// constructing a second one while another is open leaves the second closed.
// Texts are std::u16string_view; a default-constructed (null) view passes NULL
// (no text block), an empty view (u"") an empty text. Results are return
// values; nothing here throws except std::bad_alloc from copying a text.
#pragma once

#include <trovex.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace trovex {

enum class WriteResult : int32_t {
    ok = TROVEX_WRITE_OK,
    no_file = TROVEX_WRITE_NO_FILE,
    no_group = TROVEX_WRITE_NO_GROUP,
    wrong_group = TROVEX_WRITE_WRONG_GROUP,
    compress_failed = TROVEX_WRITE_COMPRESS_FAILED,
    io_failed = TROVEX_WRITE_IO_FAILED,
    no_memory = TROVEX_WRITE_NO_MEMORY,
    bad_argument = TROVEX_WRITE_BAD_ARGUMENT,
};

inline const char* to_string(WriteResult result) noexcept {
    switch (result) {
        case WriteResult::ok: return "ok";
        case WriteResult::no_file: return "no file open";
        case WriteResult::no_group: return "no current channel group";
        case WriteResult::wrong_group: return "the data group holds another group's records";
        case WriteResult::compress_failed: return "compression failed";
        case WriteResult::io_failed: return "a write to the file failed";
        case WriteResult::no_memory: return "out of memory";
        case WriteResult::bad_argument: return "bad argument";
    }
    return "unknown result";
}

enum class DataType : int32_t { unsigned_int = 0, signed_int = 2, ieee_float = 4 };
enum class Sync : int32_t { none = 0, time = 1, angle = 2, distance = 3, index = 4 };

struct Range {
    double min;
    double max;
};

// physical = factor * raw + offset, with the conversion's own texts.
struct Linear {
    double factor = 1.0;
    double offset = 0.0;
    std::u16string_view name{};
    std::u16string_view unit{};
    std::u16string_view comment{};
};

struct Channel {
    std::u16string_view name;
    std::u16string_view unit{};
    std::u16string_view comment{};   // data channels only
    DataType type = DataType::ieee_float;
    int32_t byte_offset = 0;         // in the record
    int32_t byte_count = 8;
    std::optional<Range> range{};    // raw value range
    Linear conversion{};             // data channels only
    bool master = false;
    Sync sync = Sync::none;          // master channels only

    // A float64 time master channel in seconds at `byte_offset`.
    static Channel master_time(std::u16string_view name, int32_t byte_offset,
                               std::optional<Range> range = std::nullopt) {
        Channel c{name, u"s"};
        c.byte_offset = byte_offset;
        c.range = range;
        c.master = true;
        c.sync = Sync::time;
        return c;
    }
};

class Writer {
public:
    // Creates the file (CreateMDF4); check the result with is_open().
    // The locale is passed on to CreateMDF4, which does not read it.
    explicit Writer(std::u16string_view path, std::u16string_view program = u"trovex",
                    int32_t version = 410, std::optional<std::u16string_view> locale = std::nullopt) {
        if (active_) return;  // another Writer holds the one file of the process
        const std::u16string p(path), prog(program), loc(locale.value_or(std::u16string_view{}));
        open_ = CreateMDF4(p.c_str(), prog.c_str(), version, locale ? loc.c_str() : nullptr) == 1;
        active_ = open_;
    }
    ~Writer() { close(); }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer(Writer&& other) noexcept : open_(std::exchange(other.open_, false)) {}
    Writer& operator=(Writer&& other) noexcept {
        if (this != &other) {
            close();
            open_ = std::exchange(other.open_, false);
        }
        return *this;
    }

    bool is_open() const noexcept { return open_; }
    explicit operator bool() const noexcept { return open_; }

    // Header comment (kept from the first call with a text), start time in
    // seconds since 1970 (UTC) and time flags.
    void header(std::u16string_view comment, int64_t start_time_s, uint8_t time_flags = 0) {
        if (!open_) return;
        const Text c(comment);
        CreateHD(c.get(), start_time_s, time_flags);
    }
    // A file-history entry; its time is that of the constructor.
    void history(std::u16string_view comment) {
        if (!open_) return;
        const Text c(comment);
        CreateFH(c.get());
    }
    bool data_group() { return open_ && CreateDG() == 1; }
    bool channel_group(std::u16string_view name, std::u16string_view comment, int32_t data_bytes) {
        if (!open_) return false;
        const Text n(name), c(comment);
        return CreateCG(n.get(), c.get(), data_bytes) == 1;
    }
    // Kept for a group without records; the library counts stored records itself.
    void cycle_count(uint64_t count) {
        if (open_) SetCGCycleCount(count);
    }
    bool channel(const Channel& c) {
        if (!open_) return false;
        CNDescription d{};
        d.channelType = c.master ? 2 : 0;
        d.syncType = static_cast<int32_t>(c.sync);
        d.dataType = static_cast<int32_t>(c.type);
        d.byteOffset = c.byte_offset;
        d.byteCount = c.byte_count;
        if (c.range) {
            d.flags = 8;
            d.rangeMin = c.range->min;
            d.rangeMax = c.range->max;
        }
        Copy(d.name, c.name);
        Copy(d.unit, c.unit);
        Copy(d.comment, c.comment);
        d.convFactor = c.conversion.factor;
        d.convOffset = c.conversion.offset;
        Copy(d.convName, c.conversion.name);
        Copy(d.convUnit, c.conversion.unit);
        Copy(d.convComment, c.conversion.comment);
        return CreateCN(&d) == 1;
    }
    // Stores the header block's links: call it after the last declaration.
    bool save() { return open_ && SaveMDF4() == 1; }

    // Appends record bytes (any length; a record may be split over calls).
    // block_size 0 is the default; it applies when a data group's data starts.
    WriteResult write(const void* data, std::size_t bytes, uint32_t block_size = 0) {
        if (!open_) return WriteResult::no_file;
        const auto* from = static_cast<const unsigned char*>(data);
        do {
            const auto part = static_cast<uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
            const auto result = static_cast<WriteResult>(WriteData(from, part, block_size));
            if (result != WriteResult::ok) return result;
            from += part;
            bytes -= part;
        } while (bytes != 0);
        return WriteResult::ok;
    }
    template <class Record>
    WriteResult write_records(const Record* records, std::size_t count, uint32_t block_size = 0) {
        static_assert(std::is_trivially_copyable_v<Record>, "records are written as their bytes");
        return write(records, count * sizeof(Record), block_size);
    }

    // Finishes the record stream and closes the file (CloseMDF4); true when
    // this call closed it. The destructor calls it.
    bool close() noexcept {
        if (!open_) return false;
        open_ = false;
        active_ = false;
        return CloseMDF4() == 1;
    }

private:
    // A zero-terminated copy of a view; a null view stays null.
    class Text {
    public:
        explicit Text(std::u16string_view view) : null_(view.data() == nullptr), text_(view) {}
        const trovex_char16* get() const noexcept { return null_ ? nullptr : text_.c_str(); }

    private:
        bool null_;
        std::u16string text_;
    };

    template <std::size_t N>
    static void Copy(trovex_char16 (&field)[N], std::u16string_view text) noexcept {
        // The library reads a field up to its terminator or its end.
        std::copy_n(text.begin(), std::min(text.size(), N), field);
    }

    bool open_ = false;
    static inline bool active_ = false;
};

}  // namespace trovex
