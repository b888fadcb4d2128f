/*
 * trovex demo: records an engine test bench run into an MDF 4 file.
 *
 * One data group, one channel group of 50-byte records at 100 Hz: a float64
 * time master channel and one data channel of every data type the library
 * writes (unsigned and signed integers of 1, 2, 4 and 8 bytes, floats of 4 and
 * 8 bytes), each with unit, comment, raw value range and linear conversion.
 * The records go to the library in several WriteData calls, one of them
 * ending in the middle of a record. The demo then prints what it wrote and a
 * few of its records; with --full also its channels and the block tree of
 * its file read back (header, groups, channels, cycle count, data blocks).
 *
 * It uses nothing of the library but trovex.h.
 *
 * Usage: demo [--full] [FILE]     (default demo.mf4)
 */
#include <trovex.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RECORDS 5000
#define RECORD_BYTES 50
#define RATE_HZ 100.0

/* ---- the record ---- */

struct Sample {
    double time;          /* s */
    int64_t energy;       /* mJ, negative while recuperating */
    uint64_t ecuTicks;    /* µs since ECU start */
    double position;      /* m */
    uint32_t odometer;    /* 0.1 m */
    int32_t wheelAngle;   /* encoder counts */
    float voltage;        /* V */
    uint16_t engineSpeed; /* 0.25 rpm */
    int16_t steering;     /* 0.1 deg */
    uint8_t gear;
    int8_t acceleration;  /* 0.1 m/s² */
};

static void Put(unsigned char* record, int offset, const void* value, size_t bytes) {
    /* Records are little-endian, as is every machine the library runs on. */
    memcpy(record + offset, value, bytes);
}

static void Encode(const struct Sample* s, unsigned char* r) {
    Put(r, 0, &s->time, 8);
    Put(r, 8, &s->energy, 8);
    Put(r, 16, &s->ecuTicks, 8);
    Put(r, 24, &s->position, 8);
    Put(r, 32, &s->odometer, 4);
    Put(r, 36, &s->wheelAngle, 4);
    Put(r, 40, &s->voltage, 4);
    Put(r, 44, &s->engineSpeed, 2);
    Put(r, 46, &s->steering, 2);
    Put(r, 48, &s->gear, 1);
    Put(r, 49, &s->acceleration, 1);
}

/* A drive cycle: accelerate through the gears, cruise, brake. */
static struct Sample Simulate(int i) {
    struct Sample s;
    const double t = i / RATE_HZ;
    const double phase = fmod(t, 50.0) / 50.0;
    const double speed = 30.0 * sin(3.14159265358979 * phase); /* m/s */
    /* Engine speed per m/s of vehicle speed in gears 1 to 5; idle in neutral. */
    static const double kRatio[6] = {0.0, 400.0, 230.0, 160.0, 128.0, 107.0};
    double rpm;
    s.time = t;
    s.energy = (int64_t)(4.0e6 * sin(t * 0.2));
    s.ecuTicks = 81234567890ull + (uint64_t)i * 10000ull;
    s.position = 50.0 * 30.0 / 3.14159265358979 * (1.0 - cos(3.14159265358979 * phase));
    s.odometer = 123456000u + (uint32_t)(s.position * 10.0);
    s.wheelAngle = (int32_t)(s.position / 0.3 / 0.0015); /* 0.3 m wheel radius */
    s.voltage = (float)(13.8 - 0.4 * sin(t * 0.5));
    s.gear = (uint8_t)(speed < 1.0 ? 0 : speed < 8 ? 1 : speed < 14 ? 2 : speed < 20 ? 3 : speed < 25 ? 4 : 5);
    rpm = fmax(900.0, speed * kRatio[s.gear]);
    s.engineSpeed = (uint16_t)(rpm * 4.0);
    s.steering = (int16_t)(450.0 * sin(t * 0.3));
    s.acceleration = (int8_t)(10.0 * 30.0 * 3.14159265358979 / 50.0 * cos(3.14159265358979 * phase));
    return s;
}

/* ---- the channels ---- */

struct Channel {
    const char* name;
    const char* unit;      /* physical unit */
    const char* comment;
    int32_t dataType;      /* TROVEX_DATA_UNSIGNED, _SIGNED or _FLOAT */
    int32_t offset, bytes;
    double rangeMin, rangeMax; /* raw */
    double factor, convOffset; /* physical = factor * raw + offset */
    const char* rawUnit;
};

static const struct Channel kChannels[] = {
    {"EnergyCounter", "J", "Traction battery energy since start; negative when recuperating",
     TROVEX_DATA_SIGNED, 8, 8, -5.0e9, 5.0e9, 0.001, 0.0, "mJ"},
    {"EcuTime", "s", "ECU free-running clock", TROVEX_DATA_UNSIGNED, 16, 8, 0.0, 1.8e14, 1.0e-6, 0.0, "us"},
    {"Position", "m", "Distance along the test track", TROVEX_DATA_FLOAT, 24, 8, 0.0, 1.0e4, 1.0, 0.0, "m"},
    {"Odometer", "km", "Vehicle odometer", TROVEX_DATA_UNSIGNED, 32, 4, 0.0, 4.0e9, 1.0e-4, 0.0, "0.1 m"},
    {"WheelAngle", "rad", "Front left wheel encoder", TROVEX_DATA_SIGNED, 36, 4, -2.0e9, 2.0e9, 0.0015, 0.0,
     "counts"},
    {"BatteryVoltage", "V", "12 V board net", TROVEX_DATA_FLOAT, 40, 4, 0.0, 20.0, 1.0, 0.0, "V"},
    {"EngineSpeed", "rpm", "Crankshaft speed", TROVEX_DATA_UNSIGNED, 44, 2, 0.0, 32000.0, 0.25, 0.0, "0.25 rpm"},
    {"SteeringAngle", "deg", "Steering wheel angle, left positive", TROVEX_DATA_SIGNED, 46, 2, -7800.0, 7800.0, 0.1,
     0.0, "0.1 deg"},
    {"Gear", "", "Engaged gear, 0 neutral", TROVEX_DATA_UNSIGNED, 48, 1, 0.0, 6.0, 1.0, 0.0, ""},
    {"LongitudinalAcceleration", "m/s^2", "Vehicle longitudinal acceleration", TROVEX_DATA_SIGNED, 49, 1, -127.0,
     127.0, 0.1, 0.0, "0.1 m/s^2"},
};
#define CHANNELS (sizeof kChannels / sizeof kChannels[0])

/* UTF-8 (ASCII here) into a UTF-16 field, cut to the field. */
static void Text16(trovex_char16* field, size_t units, const char* text) {
    size_t i;
    for (i = 0; i + 1 < units && text[i] != 0; ++i) field[i] = (trovex_char16)(unsigned char)text[i];
    field[i] = 0;
}

#define FIELD(f) (sizeof(f) / sizeof((f)[0]))

static int Describe(void) {
    static CNDescription d; /* 6 KiB: not on the stack */
    size_t i;
    int ok = 1;

    TrovexInitCNDescription(&d);
    d.channelType = TROVEX_CHANNEL_MASTER;
    d.syncType = TROVEX_SYNC_TIME;
    d.dataType = TROVEX_DATA_FLOAT;
    d.byteOffset = 0;
    d.byteCount = 8;
    d.flags = TROVEX_FLAG_RANGE_VALID;
    d.rangeMin = 0.0;
    d.rangeMax = (RECORDS - 1) / RATE_HZ;
    Text16(d.name, FIELD(d.name), "Time");
    Text16(d.unit, FIELD(d.unit), "s");
    ok &= CreateCN(&d) == 1;

    for (i = 0; i < CHANNELS; ++i) {
        const struct Channel* c = &kChannels[i];
        char convName[128];
        TrovexInitCNDescription(&d); /* a data channel */
        d.dataType = c->dataType;
        d.byteOffset = c->offset;
        d.byteCount = c->bytes;
        d.flags = TROVEX_FLAG_RANGE_VALID;
        d.rangeMin = c->rangeMin;
        d.rangeMax = c->rangeMax;
        d.convFactor = c->factor;
        d.convOffset = c->convOffset;
        snprintf(convName, sizeof convName, "%s to %s", c->rawUnit[0] ? c->rawUnit : "raw",
                 c->unit[0] ? c->unit : "value");
        Text16(d.name, FIELD(d.name), c->name);
        Text16(d.unit, FIELD(d.unit), c->unit);
        Text16(d.comment, FIELD(d.comment), c->comment);
        Text16(d.convName, FIELD(d.convName), convName);
        Text16(d.convUnit, FIELD(d.convUnit), c->unit);
        Text16(d.convComment, FIELD(d.convComment), "linear");
        ok &= CreateCN(&d) == 1;
    }
    return ok;
}

/* ---- reading the block tree back ---- */

static unsigned char* fileBytes;
static long fileSize;

static uint64_t Le(uint64_t at, int bytes) {
    uint64_t v = 0;
    int i;
    if (at + (uint64_t)bytes > (uint64_t)fileSize) return 0;
    for (i = bytes - 1; i >= 0; --i) v = (v << 8) | fileBytes[at + (uint64_t)i];
    return v;
}

static int IsBlock(uint64_t at, const char* id) {
    return at != 0 && at + 24 <= (uint64_t)fileSize && memcmp(fileBytes + at, "##", 2) == 0 &&
           memcmp(fileBytes + at + 2, id, 2) == 0;
}

static uint64_t Link(uint64_t block, int index) { return Le(block + 24 + 8 * (uint64_t)index, 8); }

static const char* TextAt(uint64_t at) {
    if (!IsBlock(at, "TX") && !IsBlock(at, "MD")) return "";
    return (const char*)fileBytes + at + 24;
}

static int ReadBack(const char* path) {
    FILE* f = fopen(path, "rb");
    uint64_t dg, cg, cn, data, list;
    unsigned blocks = 0, lists = 0;
    if (f == NULL) return 0;
    fseek(f, 0, SEEK_END);
    fileSize = ftell(f);
    fseek(f, 0, SEEK_SET);
    fileBytes = malloc((size_t)fileSize);
    if (fileBytes == NULL || fread(fileBytes, 1, (size_t)fileSize, f) != (size_t)fileSize) {
        fclose(f);
        return 0;
    }
    fclose(f);

    printf("\nThe file %s, %ld bytes, read back:\n", path, fileSize);
    printf("  identification: \"%.8s\" \"%.8s\" \"%.8s\", version %u\n", fileBytes,
           fileBytes + 8, fileBytes + 16, (unsigned)Le(28, 2));
    printf("  header block at 64: start time %llu ns, comment %s\n",
           (unsigned long long)Le(64 + 72, 8), TextAt(Link(64, 5)));
    for (dg = Link(64, 0); IsBlock(dg, "DG"); dg = Link(dg, 0)) {
        for (cg = Link(dg, 1); IsBlock(cg, "CG"); cg = Link(cg, 0)) {
            printf("  channel group \"%s\" at %llu: %llu records of %u bytes\n", TextAt(Link(cg, 2)),
                   (unsigned long long)cg, (unsigned long long)Le(cg + 80, 8),
                   (unsigned)Le(cg + 96, 4));
            for (cn = Link(cg, 1); IsBlock(cn, "CN"); cn = Link(cn, 0)) {
                printf("    %-26s [%s] byte %u, %u bits, %s\n", TextAt(Link(cn, 2)),
                       TextAt(Link(cn, 6)), (unsigned)Le(cn + 92, 4), (unsigned)Le(cn + 96, 4),
                       Le(cn + 88, 1) == 2 ? "master" : Link(cn, 4) ? "linear conversion" : "");
            }
        }
        data = Link(dg, 2);
        if (IsBlock(data, "HL")) {
            for (list = Link(data, 0); IsBlock(list, "DL"); list = Link(list, 0)) {
                ++lists;
                blocks += (unsigned)Le(list + 24 + 8 * Le(list + 16, 8) + 4, 4);
            }
            printf("  data: %u DZ blocks in %u data list(s), below a header list at %llu\n", blocks,
                   lists, (unsigned long long)data);
        }
    }
    free(fileBytes);
    return 1;
}

/* ---- the measurement ---- */

static void PrintSample(int i, const struct Sample* s) {
    printf("  %5d  %7.2f  %9.3f  %7.3f  %10.4f  %5.2f  %4u  %6.1f  %5.1f\n", i, s->time,
           (double)s->energy * 0.001, s->position, s->odometer * 1.0e-4, (double)s->voltage,
           (unsigned)s->gear, s->engineSpeed * 0.25, s->steering * 0.1);
}

static void PrintChannels(void) {
    size_t i;
    printf("\nChannels (raw range -> physical via factor * raw + offset):\n");
    printf("  %-26s %-6s %-5s %-22s %s\n", "Time", "f64", "s", "[0, 49.99]", "master, time");
    for (i = 0; i < CHANNELS; ++i) {
        const struct Channel* c = &kChannels[i];
        char type[8], range[40];
        snprintf(type, sizeof type, "%c%d",
                 c->dataType == TROVEX_DATA_UNSIGNED ? 'u' : c->dataType == TROVEX_DATA_SIGNED ? 'i' : 'f', c->bytes * 8);
        snprintf(range, sizeof range, "[%g, %g]", c->rangeMin, c->rangeMax);
        printf("  %-26s %-6s %-5s %-22s x %g + %g\n", c->name, type, c->unit, range, c->factor, c->convOffset);
    }
}

/* Some records as the demo computed them; `full` shows more of them. */
static void PrintRecords(int full) {
    int r;
    const int step = full ? RECORDS / 5 : RECORDS / 2;
    printf("%sSome records, physical values:\n", full ? "\n" : "  ");
    printf("  %5s  %7s  %9s  %7s  %10s  %5s  %4s  %6s  %5s\n", "#", "Time s", "Energy J", "Pos m", "Odo km",
           "Bat V", "Gear", "rpm", "Steer");
    for (r = 0; r < RECORDS; r += step) {
        const struct Sample s = Simulate(r);
        PrintSample(r, &s);
    }
    {
        const struct Sample s = Simulate(RECORDS - 1);
        PrintSample(RECORDS - 1, &s);
    }
}

int main(int argc, char** argv) {
    const int full = argc > 1 && strcmp(argv[1], "--full") == 0;
    const char* path = argc > 1 + full ? argv[1 + full] : "demo.mf4";
    trovex_char16 path16[1024];
    static unsigned char records[RECORDS * RECORD_BYTES];
    /* Bytes per WriteData call: the second call ends in the middle of a record. */
    static const uint32_t calls[] = {1000 * RECORD_BYTES, 1200 * RECORD_BYTES + 17,
                                     800 * RECORD_BYTES - 17, 2000 * RECORD_BYTES};
    uint32_t done = 0;
    size_t i;
    int r;

    if (strlen(path) >= sizeof path16 / sizeof path16[0]) return 2;
    Text16(path16, sizeof path16 / sizeof path16[0], path);

    if (CreateMDF4(path16, u"trovex", TROVEX_MDF_VERSION_410, NULL) != 1) {
        fprintf(stderr, "demo: cannot create %s (TROVEX_LOG=stderr tells why)\n", path);
        return 1;
    }
    CreateHD(u"<HDcomment><TX>Engine test bench, drive cycle 3</TX>"
             u"<common_properties><e name=\"bench\">B2</e><e name=\"vehicle\">proto 17</e>"
             u"</common_properties></HDcomment>",
             1718000000, 0);
    CreateFH(u"<FHcomment><TX>Recorded by the trovex demo</TX><tool_id>demo</tool_id>"
             u"<tool_vendor>trovex</tool_vendor><tool_version>" TROVEX_VERSION_STRING
             u"</tool_version></FHcomment>");
    CreateDG();
    CreateCG(u"EngineBench", u"100 Hz samples of the bench controller", RECORD_BYTES);
    SetCGCycleCount(RECORDS); /* the library keeps the true count once records arrive */
    if (!Describe()) {
        fprintf(stderr, "demo: a channel could not be written\n");
        return 1;
    }
    /* Everything is declared: the first WriteData stores the header block's
     * links; SaveMDF4 stores them now, so that the file is complete before. */
    if (SaveMDF4() != 1) {
        fprintf(stderr, "demo: cannot save the header block\n");
        return 1;
    }

    for (r = 0; r < RECORDS; ++r) {
        const struct Sample s = Simulate(r);
        Encode(&s, records + (size_t)r * RECORD_BYTES);
    }
    for (i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        const int32_t result = WriteData(records + done, calls[i], 16384);
        if (result != TROVEX_WRITE_OK) {
            fprintf(stderr, "demo: WriteData returned %d\n", (int)result);
            return 1;
        }
        done += calls[i];
    }
    if (CloseMDF4() != 1) {
        fprintf(stderr, "demo: closing failed\n");
        return 1;
    }

    printf("trovex %s demo: wrote %s\n", TROVEX_VERSION_STRING, path);
    printf("  %d records of %d bytes (%.1f s at %.0f Hz), %zu channels, in %zu WriteData calls\n", RECORDS,
           RECORD_BYTES, RECORDS / RATE_HZ, RATE_HZ, CHANNELS + 1, sizeof calls / sizeof calls[0]);
    if (!full) {
        PrintRecords(0);
        return 0;
    }
    PrintChannels();
    PrintRecords(1);
    return ReadBack(path) ? 0 : 1;
}
