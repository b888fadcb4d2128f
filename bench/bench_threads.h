// trovex_bench --threads: the library with its block compression on 0, 1, 2,
// 4 or 8 worker threads (TROVEX_THREADS, read when a record stream starts),
// each run in a fresh process with the variable set:
//   bulk        records/s, CPU time, file size and resident set, against the
//               plain write of the same records (one pwrite per call) and
//               the libdeflate loop on as many threads as there are workers
//               (transposition, libdeflate and one pwrite per block)
//   per record  one-record calls, records/s, against the loop of one pwrite
//               per record
//   latency     single WriteData calls of 1000 records and of one record,
//               timed one by one at a paced host rate, against the time one
//               full block's compression takes on the calling thread; the
//               one-record calls next to the pwrite loop at the same pace
#pragma once

namespace trovex::bench {

// The mode, with its own options: argv holds what follows --threads.
int ThreadsMain(int argc, char** argv);

// The processes ThreadsMain starts: argv holds what follows --threads-child.
int ThreadsChildMain(int argc, char** argv);

}  // namespace trovex::bench
