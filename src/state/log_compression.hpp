#pragma once
// Compression of the detailed logs of a character's earlier ascensions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brackwen {

// Compresses N-k-detailed.txt for k = 1 .. ascensions - 1 into
// N-k-detailed.txt.bz2 (bzip2, 900 kB blocks), reads the result back, compares
// it with the plain file and only then removes the plain file. The current
// ascension's log is never touched. Paced: a pause before each piece of
// compressed output and before each piece read back.
//
// Only the plain logs that the directory holds are visited (one listing), so a
// bogus ascension count costs nothing. Runs are serialised by one process-wide
// lock. The compressed data goes to N-k-detailed.txt.bz2.part first and takes
// the .bz2 name only once verified, replacing a .bz2 that appeared meanwhile;
// a failed or killed run never leaves a .bz2 behind, and its .part file is
// removed (by the failing run, or by the next run after a kill).
//
// A failure of reading, writing or removing ends the run and is raised; the
// login road runs this in a thread of its own, which reports it.
void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions);
void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions,
                             std::chrono::milliseconds pause);
// pace runs before each piece of compressed output and each piece read back.
void compressOldDetailedLogs(const std::string& characterName, int64_t ascensions,
                             const std::function<void()>& pace);

}  // namespace brackwen
