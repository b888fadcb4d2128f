/*
 * A C11 host built against the installed trovex.h and -ltrovex only. It runs
 * the calls that start and end a file and fill its header and history
 * (CreateMDF4, CreateHD, CreateFH, SaveMDF4, CloseMDF4) and checks the bytes
 * of the files they leave: the identification block, the header block at 64,
 * MD blocks and FH blocks with their positions, lengths and 8-alignment.
 *
 * Usage: host_c11 DIRECTORY   (the files are written there)
 */
#include <trovex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failures = 0;
static const char* scenario = "";

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: [%s] failed: %s\n", __FILE__, __LINE__, scenario, \
                    #cond);                                                          \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* ---- the file as it is on disk ---- */

static unsigned char image[1 << 16];
static long imageSize = -1;

static void Load(const char* path) {
    FILE* f = fopen(path, "rb");
    imageSize = -1;
    if (f == NULL) return;
    imageSize = (long)fread(image, 1, sizeof image, f);
    fclose(f);
}

static uint64_t U64(long at) {
    uint64_t v = 0;
    int i;
    if (at < 0 || at + 8 > imageSize) return 0xDEADDEADDEADDEADull;
    for (i = 7; i >= 0; --i) v = (v << 8) | image[at + i];
    return v;
}

static unsigned U16(long at) {
    if (at < 0 || at + 2 > imageSize) return 0xFFFFFu;
    return (unsigned)image[at] | ((unsigned)image[at + 1] << 8);
}

static int AllZero(long from, long count) {
    long i;
    if (from < 0 || from + count > imageSize) return 0;
    for (i = 0; i < count; ++i)
        if (image[from + i] != 0) return 0;
    return 1;
}

static int BytesAre(long at, const char* bytes, size_t count) {
    if (at < 0 || at + (long)count > imageSize) return 0;
    return memcmp(image + at, bytes, count) == 0;
}

/* A block header: "##" + id, 4 zero bytes, length, link count. */
static int BlockIs(long at, const char* id, uint64_t length, uint64_t links) {
    return at % 8 == 0 && BytesAre(at, "##", 2) && BytesAre(at + 2, id, 2) && AllZero(at + 4, 4) &&
           U64(at + 8) == length && U64(at + 16) == links;
}

/* An MD or TX block at `at` holding exactly `utf8` and its terminator. */
static int TextBlockIs(long at, const char* id, const char* utf8) {
    const size_t n = strlen(utf8);
    return BlockIs(at, id, 24 + n + 1, 0) && BytesAre(at + 24, utf8, n) && image[at + 24 + (long)n] == 0;
}

static long Align8(long at) { return (at + 7) / 8 * 8; }

/* ---- UTF-16 texts ---- */

static char16_t pathBuffer[2][1024];

static const char16_t* Utf16Path(int slot, const char* dir, const char* name, char* utf8Out) {
    size_t i, n;
    snprintf(utf8Out, 1024, "%s/%s", dir, name);
    n = strlen(utf8Out);
    for (i = 0; i <= n; ++i) pathBuffer[slot][i] = (char16_t)(unsigned char)utf8Out[i];
    return pathBuffer[slot];
}

/* ---- the checks ---- */

static const unsigned char kHeaderBlock[24] = {'#', '#', 'H', 'D', 0, 0, 0, 0, 104, 0, 0, 0, 0, 0, 0, 0,
                                               6,   0,   0,   0,   0, 0, 0, 0};

/* Calls made before any file exists do nothing and report that. */
static void CallsWithoutFile(void) {
    static CNDescription channel;
    const unsigned char record[4] = {1, 2, 3, 4};
    scenario = "before CreateMDF4";
    CHECK(SaveMDF4() == 0);
    CHECK(CloseMDF4() == -1);
    CreateHD(u"<HDcomment/>", 1, 1);
    CreateFH(u"<FHcomment/>");
    CHECK(CreateDG() == 0);
    CHECK(CreateCG(u"g", u"c", 4) == 0);
    SetCGCycleCount(3);
    CHECK(CreateCN(&channel) == 0);
    CHECK(WriteData(record, sizeof record, 0) == TROVEX_WRITE_NO_FILE);
}

struct IdentificationCase {
    const char* name;
    const char16_t* program;
    int32_t version;
    const char* versionText;   /* 8 bytes */
    const char* programText;   /* 8 bytes */
    unsigned char number[2];   /* bytes 28 and 29 */
};

static void IdentificationBlocks(const char* dir) {
    /* 7 ASCII letters and U+00E9: the cut after 8 bytes falls inside the é. */
    static const char16_t cutInside[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x00E9, 0};
    const struct IdentificationCase cases[] = {
        {"abc 410", u"abc", 410, "4.10    ", "abc     ", {0x9A, 0x01}},
        {"null program 400", NULL, 400, "4.00    ", "trovex  ", {0x90, 0x01}},
        {"empty program", u"", 410, "4.10    ", "        ", {0x9A, 0x01}},
        {"8 bytes", u"exactly8", 420, "4.20    ", "exactly8", {0xA4, 0x01}},
        {"longer", u"longer than eight", 411, "4.11    ", "longer t", {0x9B, 0x01}},
        {"cut inside a character", cutInside, 410, "4.10    ", "abcdefg\xC3", {0x9A, 0x01}},
    };
    char path[1024];
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct IdentificationCase* c = &cases[i];
        unsigned char before[168];
        scenario = c->name;
        CHECK(CreateMDF4(Utf16Path(0, dir, "ident.mf4", path), c->program, c->version, NULL) == 1);
        Load(path);
        CHECK(imageSize == 168);
        CHECK(BytesAre(0, "MDF     ", 8));
        CHECK(BytesAre(8, c->versionText, 8));
        CHECK(BytesAre(16, c->programText, 8));
        CHECK(AllZero(24, 4));
        CHECK(image[28] == c->number[0] && image[29] == c->number[1]);
        CHECK(AllZero(30, 34)); /* reserved, and never marked unfinalized */
        /* Header block at 64: 104 bytes, 6 links, all links and the record zero. */
        CHECK(BytesAre(64, (const char*)kHeaderBlock, sizeof kHeaderBlock));
        CHECK(AllZero(88, 80));
        memcpy(before, image, sizeof before);

        /* SaveMDF4 right away rewrites the header block unchanged. */
        CHECK(SaveMDF4() == 1);
        Load(path);
        CHECK(imageSize == 168 && memcmp(before, image, 168) == 0);

        CHECK(CloseMDF4() == 1);
        CHECK(CloseMDF4() == -1);
        CHECK(SaveMDF4() == 0);
        Load(path);
        CHECK(imageSize == 168 && memcmp(before, image, 168) == 0);
    }
}

/* Header comment, start time and two history entries. */
static void HeaderAndHistory(const char* dir) {
    static const char* const firstComment = "<HDcomment><TX>bench run 7</TX></HDcomment>";
    static const char* const historyUtf8 =
        "<FHcomment><TX>Pr\xC3\xBC" "fstand \xEF\xBF\xBD</TX><tool_id>host</tool_id></FHcomment>";
    /* The same text as UTF-16, with a lone high surrogate where U+FFFD lands. */
    static const char16_t history[] = {
        '<', 'F', 'H', 'c', 'o', 'm', 'm', 'e', 'n', 't', '>', '<', 'T', 'X', '>', 'P', 'r', 0x00FC,
        'f', 's', 't', 'a', 'n', 'd', ' ', 0xD800, '<', '/', 'T', 'X', '>', '<', 't', 'o', 'o', 'l',
        '_', 'i', 'd', '>', 'h', 'o', 's', 't', '<', '/', 't', 'o', 'o', 'l', '_', 'i', 'd', '>', '<',
        '/', 'F', 'H', 'c', 'o', 'm', 'm', 'e', 'n', 't', '>', 0};
    static const char* const secondHistory = "<FHcomment><TX>second</TX></FHcomment>";
    char path[1024];
    time_t before, after;
    long md, fh1, md1, fh2, md2, end;
    uint64_t t;

    scenario = "CreateHD";
    before = time(NULL);
    CHECK(CreateMDF4(Utf16Path(0, dir, "header.mf4", path), u"host", 410, NULL) == 1);
    after = time(NULL);

    CreateHD(u"<HDcomment><TX>bench run 7</TX></HDcomment>", 1600000000, 2);
    Load(path);
    md = 168;
    end = md + 24 + (long)strlen(firstComment) + 1;
    CHECK(imageSize == end); /* a text block's length is not rounded up */
    CHECK(TextBlockIs(md, "MD", firstComment));
    CHECK(U64(64 + 24 + 5 * 8) == (uint64_t)md); /* link 5: comment */
    CHECK(U64(64 + 24) == 0 && U64(64 + 32) == 0);
    CHECK(U64(64 + 72) == 1600000000000000000ull);
    CHECK(U16(64 + 80) == 0 && U16(64 + 82) == 0);
    CHECK(image[64 + 84] == 2);
    CHECK(AllZero(64 + 85, 19));

    /* A second CreateHD: new time and flags, the first comment kept; flags
     * with bits MDF 4 does not define change nothing. */
    scenario = "second CreateHD";
    CreateHD(u"<HDcomment><TX>another</TX></HDcomment>", 1700000000, 0x101);
    Load(path);
    CHECK(U64(64 + 72) == 1600000000000000000ull);
    CreateHD(u"<HDcomment><TX>another</TX></HDcomment>", 1700000000, 1);
    Load(path);
    CHECK(imageSize == end);
    CHECK(U64(64 + 24 + 5 * 8) == (uint64_t)md);
    CHECK(TextBlockIs(md, "MD", firstComment));
    CHECK(U64(64 + 72) == 1700000000000000000ull);
    CHECK(image[64 + 84] == 1);

    /* First FH: 56 bytes at the next multiple of 8, its MD right behind it, the
     * time of CreateMDF4 in UTC with time flags 2: the local offsets beside it. */
    scenario = "first CreateFH";
    CreateFH(history);
    Load(path);
    fh1 = Align8(end);
    md1 = fh1 + 56;
    CHECK(BlockIs(fh1, "FH", 56, 2));
    CHECK(U64(fh1 + 24) == 0);
    CHECK(U64(fh1 + 32) == (uint64_t)md1);
    t = U64(fh1 + 40);
    CHECK(t % 1000000000ull == 0);
    CHECK(t >= (uint64_t)before * 1000000000ull && t <= (uint64_t)after * 1000000000ull);
    CHECK((int16_t)U16(fh1 + 48) >= -12 * 60 && (int16_t)U16(fh1 + 48) <= 14 * 60);
    CHECK((int16_t)U16(fh1 + 50) >= 0 && (int16_t)U16(fh1 + 50) <= 2 * 60);
    CHECK(image[fh1 + 52] == 2);
    CHECK(AllZero(fh1 + 53, 3));
    CHECK(TextBlockIs(md1, "MD", historyUtf8));
    /* The gap before the FH block is never written. */
    CHECK(AllZero(end, fh1 - end));
    /* The header's first-FH link reaches the file only with SaveMDF4 or CreateHD. */
    CHECK(U64(64 + 32) == 0);

    scenario = "second CreateFH";
    CreateFH(u"<FHcomment><TX>second</TX></FHcomment>");
    Load(path);
    fh2 = Align8(md1 + 24 + (long)strlen(historyUtf8) + 1);
    md2 = fh2 + 56;
    CHECK(BlockIs(fh2, "FH", 56, 2));
    CHECK(U64(fh1 + 24) == (uint64_t)fh2); /* fh_fh_next of the first */
    CHECK(U64(fh2 + 24) == 0);
    CHECK(U64(fh2 + 32) == (uint64_t)md2);
    CHECK(U64(fh2 + 40) == t && image[fh2 + 52] == 2);
    CHECK(TextBlockIs(md2, "MD", secondHistory));
    CHECK(imageSize == md2 + 24 + (long)strlen(secondHistory) + 1);
    CHECK(U64(64 + 32) == 0);

    scenario = "SaveMDF4 after history";
    CHECK(SaveMDF4() == 1);
    Load(path);
    CHECK(U64(64 + 32) == (uint64_t)fh1);
    CHECK(U64(64 + 24 + 5 * 8) == (uint64_t)md);
    CHECK(U64(64 + 72) == 1700000000000000000ull && image[64 + 84] == 1);
    CHECK(U64(64 + 24) == 0); /* no data group */
    CHECK(CloseMDF4() == 1);
    Load(path);
    CHECK(U64(64 + 32) == (uint64_t)fh1);
    CHECK(imageSize == md2 + 24 + (long)strlen(secondHistory) + 1);
}

/* CreateFH right after CreateMDF4: FH at 168, MD at 224. Null comments. */
static void HistoryFirst(const char* dir) {
    static const char* const comment = "<FHcomment><TX>created</TX></FHcomment>";
    char path[1024];
    long next;
    scenario = "CreateFH first";
    CHECK(CreateMDF4(Utf16Path(0, dir, "history.mf4", path), NULL, 410, NULL) == 1);
    CreateFH(u"<FHcomment><TX>created</TX></FHcomment>");
    Load(path);
    CHECK(BlockIs(168, "FH", 56, 2));
    CHECK(U64(168 + 32) == 224);
    CHECK(TextBlockIs(224, "MD", comment));
    CHECK(U64(64 + 32) == 0);

    /* A null history comment writes no MD block. */
    scenario = "CreateFH null comment";
    CreateFH(NULL);
    Load(path);
    next = Align8(224 + 24 + (long)strlen(comment) + 1);
    CHECK(BlockIs(next, "FH", 56, 2));
    CHECK(U64(168 + 24) == (uint64_t)next);
    CHECK(U64(next + 24) == 0 && U64(next + 32) == 0);
    CHECK(imageSize == next + 56);

    /* A null header comment sets the time only; a later comment is still taken. */
    scenario = "CreateHD null comment";
    CreateHD(NULL, 1, 0);
    Load(path);
    CHECK(U64(64 + 24 + 5 * 8) == 0);
    CHECK(U64(64 + 72) == 1000000000ull);
    CHECK(U64(64 + 32) == 168); /* CreateHD rewrites the links set so far */
    CHECK(imageSize == next + 56);
    CreateHD(u"<HDcomment/>", 2, 0);
    Load(path);
    CHECK(U64(64 + 24 + 5 * 8) == (uint64_t)(next + 56));
    CHECK(TextBlockIs(next + 56, "MD", "<HDcomment/>"));
    CHECK(CloseMDF4() == 1);
}

/* The header's initializer, as a C11 host uses it: a data channel with the
 * identity conversion, everything else 0. */
static void InitializedDescription(void) {
    static CNDescription d;
    static const trovex_char16 empty[512];
    scenario = "TrovexInitCNDescription";
    memset(&d, 0x5A, sizeof d);
    TrovexInitCNDescription(&d);
    CHECK(d.channelType == TROVEX_CHANNEL_DATA && d.syncType == TROVEX_SYNC_NONE);
    CHECK(d.dataType == TROVEX_DATA_UNSIGNED && d.byteOffset == 0 && d.byteCount == 0 && d.flags == 0);
    CHECK(d.rangeMin == 0.0 && d.rangeMax == 0.0);
    CHECK(d.convFactor == 1.0 && d.convOffset == 0.0);
    CHECK(memcmp(d.name, empty, sizeof d.name) == 0 && memcmp(d.convComment, empty, sizeof d.convComment) == 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    CallsWithoutFile();
    InitializedDescription();
    IdentificationBlocks(argv[1]);
    HeaderAndHistory(argv[1]);
    HistoryFirst(argv[1]);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("trovex %s: identification, header and history blocks as expected\n",
           TROVEX_VERSION_STRING);
    return 0;
}
