/*
 * trovex: a writer of ASAM MDF 4 measurement files.
 *
 * The library writes one measurement file at a time per process. A host
 * drives it through the ten functions below, in this order:
 *
 *   CreateMDF4                      create the file (identification + header block)
 *   CreateHD, CreateFH ...          header comment and start time, file history
 *   per data group:     CreateDG    (CreateCG makes the first one when there is none)
 *   per channel group:  CreateCG, SetCGCycleCount (before the group's last CreateCN),
 *                       then CreateCN once per channel
 *   SaveMDF4                        store the header block's links (optional: the
 *                                   first WriteData and CloseMDF4 store them too)
 *   WriteData ...                   hand over whole or partial records
 *   CloseMDF4                       finish the record stream and close the file
 *
 * Every byte handed over is in the file when a call returns. Texts cross the
 * interface as zero-terminated UTF-16 and are stored as UTF-8, the same in
 * every locale: the library never sets or reads the process locale, which
 * stays the host's. No function throws; failures are results, as documented
 * per function.
 *
 * Threads: the functions may be called from any thread. The library lets one
 * call in at a time (one lock around each function), so calls made at once
 * from several threads run one after the other, each whole.
 *
 * Processes: the open file belongs to the process that created it. In a child
 * made by fork() every function acts as with no file open, and neither its
 * calls nor its end (exit(), _exit(), exec) touch the parent's file or wait
 * for the parent's worker threads; the child may create a file of its own.
 * A fork waits for a call another thread is making.
 *
 * Declarations that no later call could make a sound file of are refused
 * with the function's failure result and change nothing (see CreateMDF4,
 * CreateHD, CreateCG, WriteData); a failed CreateDG, CreateCG or CreateCN
 * leaves nothing linked, so the same call made again gives one block.
 *
 * Results, exactly (no other value is ever returned):
 *   CreateMDF4, SaveMDF4, CreateDG, CreateCG, CreateCN   1 success, 0 failure
 *   CloseMDF4     1 closed, 0 closing failed, -1 no file was open
 *   WriteData     TROVEX_WRITE_OK (0) success, else one of the negative
 *                 TROVEX_WRITE_* values below
 *   CreateHD, CreateFH, SetCGCycleCount   no result
 * A call without an open file fails with 0 (-1 for CloseMDF4,
 * TROVEX_WRITE_NO_FILE for WriteData) or, without a result, does nothing.
 *
 * Failure reasons: every call that fails (and every call without a result
 * that cannot do its work) tells why in one line, "trovex: <function>:
 * <reason>", naming the path, the system's error text or the check that
 * failed. The line goes to the debugger's output on Windows
 * (OutputDebugStringW) and, when the environment variable TROVEX_LOG is
 * "stderr" as the library first reports, to standard error on every
 * platform. The results above stay the interface; the lines are for people.
 */
#ifndef TROVEX_H
#define TROVEX_H

#include <stdint.h>

#ifdef __cplusplus
typedef char16_t trovex_char16;
#else
#include <uchar.h>
typedef char16_t trovex_char16;
#endif

#if defined(_WIN32)
#  ifdef TROVEX_BUILDING
#    define TROVEX_API __declspec(dllexport)
#  else
#    define TROVEX_API __declspec(dllimport)
#  endif
#else
#  define TROVEX_API __attribute__((visibility("default")))
#endif

#define TROVEX_VERSION_MAJOR 0
#define TROVEX_VERSION_MINOR 1
#define TROVEX_VERSION_PATCH 0
#define TROVEX_VERSION_STRING "0.1.0"

/* Format version for CreateMDF4: MDF 4.10. Any version from 400 to 499 is
 * taken. */
#define TROVEX_MDF_VERSION_410 410

/* Time flags for CreateHD (MDF 4 hd_time_flags): the start time is local
 * time, or UTC with valid time-zone and daylight-saving offsets; 0: UTC.
 * MDF 4 defines no other bit. */
#define TROVEX_TIME_FLAG_LOCAL 1u
#define TROVEX_TIME_FLAG_OFFSETS_VALID 2u

/* Values of the CNDescription fields a host sets. */
#define TROVEX_CHANNEL_DATA 0    /* channelType: a data channel (any value but 2) */
#define TROVEX_CHANNEL_MASTER 2  /* channelType: the master channel of its group */
#define TROVEX_SYNC_NONE 0       /* syncType (master channels only) */
#define TROVEX_SYNC_TIME 1
#define TROVEX_SYNC_ANGLE 2
#define TROVEX_SYNC_DISTANCE 3
#define TROVEX_SYNC_INDEX 4
#define TROVEX_DATA_UNSIGNED 0   /* dataType: unsigned integer, little-endian */
#define TROVEX_DATA_SIGNED 2     /* dataType: two's complement integer, little-endian */
#define TROVEX_DATA_FLOAT 4      /* dataType: IEEE 754 float (4 or 8 bytes), little-endian */
#define TROVEX_FLAG_RANGE_VALID 8 /* flags: exactly this value makes rangeMin/rangeMax valid */

/* Length in UTF-16 code units of the last text field of CNDescription. */
#define TROVEX_CONV_COMMENT_UNITS 512

/* Block size used by WriteData when it is given 0, and the largest one it
 * accepts: larger block sizes are capped to it (the MDF 4 format advises at
 * most 4 MiB of uncompressed data per DZ block). */
#define TROVEX_DEFAULT_BLOCK_SIZE 1048576u
#define TROVEX_MAX_BLOCK_SIZE 4194304u
/* Worker threads that compress the blocks of a data group when the
 * environment variable TROVEX_THREADS does not say (0: on the calling
 * thread). The default is at most the processors the process may run on
 * (its affinity mask) less one; a count TROVEX_THREADS gives is at most
 * those processors, and at most 64. A TROVEX_THREADS that is no number is
 * reported (see above) and the default used. */
#define TROVEX_DEFAULT_THREADS 2u
/* When the library makes a file durable (syncs it: fsync, FlushFileBuffers),
 * as the environment variable TROVEX_SYNC says when CreateMDF4 creates the
 * file:
 *   close  (the default, also when TROVEX_SYNC is unset or empty) CreateMDF4
 *          syncs the new file's folder once, so that its name survives a power
 *          cut; SaveMDF4 and CloseMDF4 sync the file after their writes. A file
 *          whose CloseMDF4 returned 1 survives a later power cut whole; so does
 *          the file as a SaveMDF4 that returned 1 left it, up to the next call
 *          that writes. A power cut while the file is written may leave it
 *          unreadable: nothing is promised for it.
 *   off    no sync at all: the file is the operating system's to store when it
 *          likes; a power cut may leave no file or any part of it.
 *   call   every WriteData returns once its records are listed, counted and
 *          durable: a power cut at any moment leaves a file that opens, shows
 *          no wrong value and holds every record of every WriteData that
 *          returned TROVEX_WRITE_OK. Each call syncs the file two to four
 *          times; no write reaches the disk before what it depends on.
 *   <ms>   (a number of milliseconds, 1 to 4294967295) group commit: WriteData
 *          writes its records at once but does not list them; a thread of the
 *          record stream lists, counts and syncs what the calls wrote at most
 *          that many milliseconds apart (also when the host has gone quiet),
 *          sooner when many blocks wait, at SaveMDF4 and at the close. A power
 *          cut or a kill at any moment leaves a file that opens, shows no
 *          wrong value and holds every record of the last completed commit:
 *          at most about that long of records is lost.
 * Under call and <ms>, CreateMDF4 syncs the new file and then its folder.
 * Without a power cut (a crash or kill of the host) close and off leave the
 * same file: every record of a finished WriteData listed and counted; so
 * does call; <ms> the records of the last commit.
 * A failed sync makes SaveMDF4 or CloseMDF4 return 0 (under call also the
 * WriteData, with TROVEX_WRITE_IO_FAILED, though its records are in the file,
 * listed and counted), and every later sync of the same file fails as well (a system that reported a failed sync may have
 * dropped what it could not store). Under close a folder that cannot be
 * synced fails CreateMDF4 and the file it made is removed again. */
/* Readers of a live file: a program may read the file while it is written
 * (on Windows it opens it sharing write access). Record space a data list
 * has named (the room of a DT block, a DZ block, a page that held a list) is
 * not written with other content until the grace time has passed since the
 * last list naming it was replaced: a reader that reads a data list and then,
 * within the grace time, the blocks it names reads exactly the records the
 * list and the cycle count declare, or meets bytes that are no block (or the
 * end of the file) and can read again; never other records. The grace time
 * is the environment variable TROVEX_GRACE_MS, in milliseconds (0 to 60000),
 * read when CreateMDF4 creates the file. 0 is for files no one reads while
 * they are written: space is taken again at once, and the close does not
 * wait. A value that is no such number is reported (see above) and the
 * default used. While space rests, the stream writes new records into new
 * room, and takes the rested room again later; CloseMDF4 gives back the room
 * it can, and waits for the rest of the grace time first (at most that long)
 * where the room still resting would stay inside the file and make it a 64th
 * or more smaller: a file of records written within the grace time that
 * took more than its first room, or a stream faster than the grace (a
 * WriteData that ends the records of the previous data group never waits). */
#define TROVEX_DEFAULT_GRACE_MS 1000u

/* Results of WriteData: 0 or one of the negative values, nothing else. */
#define TROVEX_WRITE_OK 0                /* every byte of the call is in the file */
#define TROVEX_WRITE_NO_FILE (-1)        /* no file open (none created, or closed) */
#define TROVEX_WRITE_NO_GROUP (-2)       /* no current channel group to write for */
#define TROVEX_WRITE_WRONG_GROUP (-3)    /* the data group holds another channel group (with records, or
                                           declared before this one): one group's records per data group */
#define TROVEX_WRITE_COMPRESS_FAILED (-4) /* a block could not be compressed */
#define TROVEX_WRITE_IO_FAILED (-5)      /* a write to the file failed (disk full, ...) */
#define TROVEX_WRITE_NO_MEMORY (-6)      /* out of memory */
#define TROVEX_WRITE_BAD_ARGUMENT (-7)   /* data is NULL while length is not 0, or bytes for records
                                           of 0 bytes */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Description of one channel, passed to CreateCN by address. The layout is
 * part of the interface: numbers in the machine's byte order (little-endian),
 * text fields as zero-terminated UTF-16. A text is read up to its terminator
 * or to the end of its field, whichever comes first; never beyond the field.
 */
typedef struct CNDescription {
    int32_t channelType;  /* TROVEX_CHANNEL_MASTER (2); anything else: data channel */
    int32_t syncType;     /* master only: TROVEX_SYNC_TIME, _ANGLE, _DISTANCE, _INDEX; else none */
    int32_t dataType;     /* TROVEX_DATA_UNSIGNED, TROVEX_DATA_SIGNED or TROVEX_DATA_FLOAT */
    int32_t byteOffset;   /* position of the value's first byte in the record */
    int32_t byteCount;    /* width of the value in bytes */
    int32_t flags;        /* exactly TROVEX_FLAG_RANGE_VALID: rangeMin/rangeMax are valid */
    double rangeMin;      /* minimum raw value */
    double rangeMax;      /* maximum raw value */
    trovex_char16 name[512];
    trovex_char16 unit[512];
    trovex_char16 comment[520];  /* data channels only */
    double convOffset;    /* data channels only: physical = convFactor * raw + convOffset */
    double convFactor;    /* stored as given: 0 makes every physical value convOffset */
    trovex_char16 convName[512];
    trovex_char16 convUnit[512];
    trovex_char16 convComment[TROVEX_CONV_COMMENT_UNITS];
} CNDescription;

/*
 * Creates the measurement file at path (UTF-16, any existing file there is
 * emptied) and writes its identification block and its header block.
 *   program: identifier stored in the identification block, cut to 8 bytes
 *            of UTF-8; NULL stores "trovex".
 *   version: format version times 100, e.g. 410 for MDF 4.10: 400 to 499.
 *   locale:  not read (kept for hosts that pass one): texts are converted
 *            the same in every locale, and the process locale is left as
 *            the host set it.
 * Any file still open from an earlier call is closed first (without rewriting
 * its header block). Fails while another writer holds the file open.
 * Only a regular file is written: a path naming a directory, a FIFO or a
 * device fails and is left untouched.
 * Returns 1 when the file was created with both blocks; then it is the open
 * file. Returns 0 on failure (NULL path, a version outside 400 to 499, no
 * regular file, file cannot be created or locked, identification or header
 * block cannot be written, its folder cannot be synced under TROVEX_SYNC=close,
 * out of memory); then no file is open. A refused
 * version leaves the path alone. When the blocks could not be written, a
 * file this call created is deleted again and a file that was there before
 * is left empty.
 */
TROVEX_API uint8_t CreateMDF4(const trovex_char16* path, const trovex_char16* program,
                              int32_t version, const trovex_char16* locale);

/*
 * Rewrites the header block, so that the links set since its last write (first
 * data group, first file history) reach the file. The first WriteData of each
 * data group's records and CloseMDF4 store changed links by themselves, so a
 * host needs SaveMDF4 only for a file that must be complete before then (a
 * file without records read while it is open). Under TROVEX_SYNC=close (the
 * default) it then syncs the file: what it holds survives a power cut before
 * the next call that writes. Returns 1 when the header block was written (and
 * synced), 0 when its write or the sync failed (now or at an earlier sync of
 * the file) or no file is open. The file stays open either way.
 */
TROVEX_API uint8_t SaveMDF4(void);

/*
 * Waits for the worker threads and lists the blocks they made, compresses the
 * records that rest uncompressed in the file (see WriteData), gives back the
 * room the file does not need, stores the header block's links when they
 * changed since it was last written (a CreateFH or CreateDG after the last
 * SaveMDF4), syncs the file under TROVEX_SYNC=close (the default), so that
 * after a return of 1 the file survives a power cut whole, and closes the
 * file. Every record WriteData
 * acknowledged is in the file already: should the compression or the cut
 * fail, the records stay uncompressed, listed and counted, and that alone is
 * no failure of the close. Bytes of a record the host split over calls and
 * never completed are not part of the file's records. Returns exactly one of:
 *    1  the file was closed;
 *    0  closing failed (the cycle counts or the header block's links could
 *       not be written, a sync of the file failed, now or before, the
 *       operating system reported an error on closing the file, or an
 *       internal failure such as out of memory);
 *   -1  no file was open (none created, the last CreateMDF4 failed, or the
 *       file was closed already); nothing was done.
 * Test for 1, not for non-zero. Failed writes of records were reported by
 * WriteData; the result here does not repeat them.
 */
TROVEX_API int32_t CloseMDF4(void);

/*
 * Sets the header block's start time (seconds since 1970-01-01 UTC) and time
 * flags (TROVEX_TIME_FLAG_*), and, on the first call with a non-NULL comment,
 * its comment (an MD block holding the text as given, normally XML). Later
 * comments are ignored. Does nothing when no file is open, and nothing at all
 * (no comment either) for a start time the header block cannot hold (below 0
 * or above 18446744073, the last second of 2554 in 64-bit nanoseconds) or
 * for time flags with a bit other than 1 and 2.
 */
TROVEX_API void CreateHD(const trovex_char16* comment, int64_t startTime, uint32_t timeFlags);

/*
 * Appends a file-history block, with the time of CreateMDF4 and the comment
 * as an MD block (NULL: no comment block). The time is stored in UTC with
 * time flags 2 and the time-zone and daylight-saving offsets of the local
 * time at that moment, so readers can show it in UTC or local time. Does nothing when no file is open.
 */
TROVEX_API void CreateFH(const trovex_char16* comment);

/*
 * Appends a new data group and makes it current. The channel group and
 * channel made before are no longer current: call CreateCG next.
 * Returns 1 when the data group was written, 0 otherwise (no file open, a
 * write failed, out of memory); after a failure the current groups are as
 * before and nothing of the call is linked.
 */
TROVEX_API int32_t CreateDG(void);

/*
 * Appends a channel group with name, comment and the number of data bytes of
 * one record to the current data group (making a data group first if there is
 * none) and makes it current. A NULL name or comment writes no text block for
 * it; an empty text writes an empty one. dataBytes is 0 to INT32_MAX; a group
 * of 0 bytes takes no records. Without record ids a data group with records
 * holds one channel group's: a second group before any records is taken (it
 * then has none), one into a data group that holds records is refused.
 * Returns 1 when the channel group, its texts and the data group it made were
 * written, 0 otherwise (no file open, negative dataBytes, a data group with
 * records, a write failed, out of memory); after a failure the current groups
 * are as before and nothing of the call is linked, not even a data group it
 * made.
 */
TROVEX_API int32_t CreateCG(const trovex_char16* name, const trovex_char16* comment,
                            int32_t dataBytes);

/*
 * Sets the cycle count (number of records) of the current channel group; it
 * reaches the file with the group's next write. Once records are written for
 * the group, the library keeps the count equal to the records stored.
 * Does nothing when there is no current channel group.
 */
TROVEX_API void SetCGCycleCount(uint64_t count);

/*
 * Appends a channel, with its texts and, for data channels, its linear
 * conversion, to the current channel group. The description is read, not
 * kept. Returns 1 when the channel block, its texts and its conversion were
 * written, 0 otherwise (NULL description, no current channel group, a write
 * failed, out of memory); after a failure nothing of the call is linked.
 */
TROVEX_API int32_t CreateCN(const CNDescription* description);

/*
 * Appends length bytes of records of the current channel group. Records rest
 * uncompressed in a DT block of blockSize bytes (0: TROVEX_DEFAULT_BLOCK_SIZE;
 * capped at TROVEX_MAX_BLOCK_SIZE; cut down to a whole number of records, or
 * raised to one record when a record is longer, up to the cap) until the
 * block is full; a full block stays listed uncompressed until it is
 * transposed and compressed into one DZ block, which then takes its place,
 * and so is every full block of the call. So the file is as compact for one
 * record per call as for many. blockSize takes effect when a call starts the
 * data of a data group.
 * Worker threads (the environment variable TROVEX_THREADS when a data group's
 * first call starts its data, else TROVEX_DEFAULT_THREADS; 0: none; both
 * capped as said there) compress the full blocks beside the call; with none,
 * the call compresses them itself, in the same way. A call waits only when
 * the room it needs next still waits for its block. The threads end with the
 * data group's data (a later data group's first call, or CloseMDF4). The
 * same calls with the same TROVEX_THREADS give the same file, byte for byte
 * (apart from the time of file-history entries).
 * A call that starts a data group's records first stores the header block's
 * links when they changed, so that readers find the records without SaveMDF4.
 * When the call returns, every byte is in the file and every record it
 * completes is listed and counted: the group's cycle count equals the whole
 * records stored. A record may be split over calls: its bytes are in the file,
 * but it is listed and counted only once it is complete. The data belongs to
 * the caller.
 * Returns TROVEX_WRITE_OK (0) when every byte is in the file, otherwise one of
 * the negative TROVEX_WRITE_* values above (never a positive value). A call
 * that fails stores none of its records and keeps none of its bytes for the
 * next call: the file holds what it held before, valid and counted, and the
 * host may make the same call again. Only a record longer than
 * TROVEX_MAX_BLOCK_SIZE is split over blocks.
 */
TROVEX_API int32_t WriteData(const void* data, uint32_t length, uint32_t blockSize);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define TROVEX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TROVEX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#include <stddef.h>
TROVEX_STATIC_ASSERT(offsetof(CNDescription, channelType) == 0, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, syncType) == 4, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, dataType) == 8, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, byteOffset) == 12, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, byteCount) == 16, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, flags) == 20, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, rangeMin) == 24, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, rangeMax) == 32, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, name) == 40, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, unit) == 1064, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, comment) == 2088, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, convOffset) == 3128, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, convFactor) == 3136, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, convName) == 3144, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, convUnit) == 4168, "CNDescription layout");
TROVEX_STATIC_ASSERT(offsetof(CNDescription, convComment) == 5192, "CNDescription layout");
TROVEX_STATIC_ASSERT(sizeof(CNDescription) == 6216, "CNDescription layout");
#undef TROVEX_STATIC_ASSERT

#include <string.h>

/*
 * Fills *description as a data channel with the identity conversion
 * (convFactor 1, convOffset 0), every other field 0 and every text empty.
 * A description filled with zeros instead has factor 0: every physical value
 * would be convOffset. Set the fields that differ after this call:
 *
 *   CNDescription speed;
 *   TrovexInitCNDescription(&speed);
 *   speed.dataType = TROVEX_DATA_FLOAT;
 *   speed.byteOffset = 8;
 *   speed.byteCount = 8;
 *
 * Defined here, not exported by the library.
 */
static inline void TrovexInitCNDescription(CNDescription* description) {
    memset(description, 0, sizeof *description);
    description->channelType = TROVEX_CHANNEL_DATA;
    description->convFactor = 1.0;
    description->convOffset = 0.0;
}

#endif /* TROVEX_H */
