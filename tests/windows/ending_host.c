/*
 * A Windows host that leaves a file open when the library goes away: it
 * loads trovex.dll at run time, declares a group of 8-byte records (each
 * holds its own number), saves the header and writes RECORDS records in
 * calls of changing size through blocks of 512 records, so that the
 * compression workers (TROVEX_THREADS) always have rooms in hand.
 *
 *   ending_host end FILE          returns from main with FILE open
 *   ending_host unload FILE OTHER unloads the DLL with FILE open, loads it
 *                                 again, writes OTHER and closes it
 *   ending_host busy FILE         returns from main with FILE open while a
 *                                 second thread goes on writing one record
 *                                 per call: the system stops that thread,
 *                                 in a call or between two
 *
 * Either way the host must end by itself, and each file must hold every
 * record, listed and counted (for busy: every record the file lists is
 * counted and whole).
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <trovex.h>

#define RECORDS 20000u
#define BLOCK_SIZE 4096u

typedef uint8_t (*CreateMDF4Fn)(const trovex_char16*, const trovex_char16*, uint32_t, const char*);
typedef uint8_t (*SaveMDF4Fn)(void);
typedef int32_t (*CloseMDF4Fn)(void);
typedef int32_t (*CreateCGFn)(const trovex_char16*, const trovex_char16*, int32_t);
typedef int32_t (*CreateCNFn)(const CNDescription*);
typedef int32_t (*WriteDataFn)(const void*, uint32_t, uint32_t);

typedef struct Library {
    HMODULE module;
    CreateMDF4Fn createMDF4;
    SaveMDF4Fn saveMDF4;
    CloseMDF4Fn closeMDF4;
    CreateCGFn createCG;
    CreateCNFn createCN;
    WriteDataFn writeData;
} Library;

/* An export as the one function type every other is cast from (GetProcAddress
 * cannot know the export's type). */
typedef void (*AnyFn)(void);

static AnyFn Function(HMODULE module, const char* name) {
    FARPROC function = GetProcAddress(module, name);
    if (function == NULL) fprintf(stderr, "trovex.dll has no %s\n", name);
    return (AnyFn)function;
}

static int Load(Library* library) {
    library->module = LoadLibraryA("trovex.dll");
    if (library->module == NULL) {
        fprintf(stderr, "trovex.dll cannot be loaded (error %lu)\n", (unsigned long)GetLastError());
        return 0;
    }
    library->createMDF4 = (CreateMDF4Fn)Function(library->module, "CreateMDF4");
    library->saveMDF4 = (SaveMDF4Fn)Function(library->module, "SaveMDF4");
    library->closeMDF4 = (CloseMDF4Fn)Function(library->module, "CloseMDF4");
    library->createCG = (CreateCGFn)Function(library->module, "CreateCG");
    library->createCN = (CreateCNFn)Function(library->module, "CreateCN");
    library->writeData = (WriteDataFn)Function(library->module, "WriteData");
    return library->createMDF4 && library->saveMDF4 && library->closeMDF4 && library->createCG &&
           library->createCN && library->writeData;
}

/* The path as UTF-16 (the test's paths are ASCII). */
static const trovex_char16* Wide(const char* path) {
    static trovex_char16 wide[MAX_PATH];
    size_t i = 0;
    for (; path[i] != 0 && i + 1 < MAX_PATH; ++i) wide[i] = (trovex_char16)(unsigned char)path[i];
    wide[i] = 0;
    return wide;
}

/* Declares the file and writes every record; 1 when every call succeeded. */
static int WriteRecords(const Library* library, const char* path) {
    static CNDescription channel;
    static uint64_t records[RECORDS];
    uint32_t done = 0, call = 0;
    memset(&channel, 0, sizeof channel);
    channel.dataType = 0;
    channel.byteCount = 8;
    memcpy(channel.name, u"number", sizeof u"number");
    if (library->createMDF4(Wide(path), u"ending", 410, NULL) != 1 || library->createCG(u"numbers", NULL, 8) != 1 ||
        library->createCN(&channel) != 1 || library->saveMDF4() != 1) {
        fprintf(stderr, "%s: the declaration failed\n", path);
        return 0;
    }
    for (uint32_t i = 0; i < RECORDS; ++i) records[i] = i;
    /* 1, 2, 4, ... 512 records per call and again: calls within a block,
     * calls that fill one and calls that span several. */
    while (done < RECORDS) {
        uint32_t count = 1u << (call++ % 10);
        if (count > RECORDS - done) count = RECORDS - done;
        const int32_t result = library->writeData(records + done, count * 8u, BLOCK_SIZE);
        if (result != TROVEX_WRITE_OK) {
            fprintf(stderr, "%s: WriteData returned %d\n", path, (int)result);
            return 0;
        }
        done += count;
    }
    printf("%s: %u records acknowledged\n", path, done);
    return 1;
}

/* The busy thread: one record per call, numbered on from RECORDS, until the
 * process ends. */
static volatile LONG busyCalls = 0;

static DWORD WINAPI WriteOn(LPVOID argument) {
    const Library* library = (const Library*)argument;
    uint64_t next = RECORDS;
    for (;;) {
        if (library->writeData(&next, 8u, BLOCK_SIZE) == TROVEX_WRITE_OK) ++next;
        InterlockedIncrement(&busyCalls);
    }
    return 0;
}

int main(int argc, char** argv) {
    Library library;
    if (argc == 3 && strcmp(argv[1], "busy") == 0) {
        if (!Load(&library) || !WriteRecords(&library, argv[2])) return 1;
        if (CreateThread(NULL, 0, WriteOn, &library, 0, NULL) == NULL) return 1;
        while (busyCalls < 2000) Sleep(1);
        printf("returning from main with the file open and another thread writing\n");
        fflush(stdout);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "end") == 0) {
        if (!Load(&library) || !WriteRecords(&library, argv[2])) return 1;
        printf("returning from main with the file open\n");
        fflush(stdout);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "unload") == 0) {
        if (!Load(&library) || !WriteRecords(&library, argv[2])) return 1;
        if (!FreeLibrary(library.module)) return 1;
        printf("unloaded with the file open\n");
        fflush(stdout);
        if (!Load(&library) || !WriteRecords(&library, argv[3]) || library.closeMDF4() != 1) return 1;
        if (!FreeLibrary(library.module)) return 1;
        printf("loaded again, wrote and closed the other file, unloaded\n");
        return 0;
    }
    fprintf(stderr, "usage: %s end FILE | unload FILE OTHER | busy FILE\n", argv[0]);
    return 2;
}
