// The hand-off to the resident scanner: notify jobs, small files in its job
// directory that list paths to scan, and the one-byte datagram on its socket
// that tells it to look there. The daemon and ftp-upload-scan both use this
// module; it depends on nothing of the daemon.
//
// What the resident scanner does with them: a name ending in ".notify_job" is
// a complete job, ".notify_job.tmp" one being written; a datagram means "look
// at the job directory" (several jobs may come with one datagram, and a
// datagram may come with none); each job it takes leaves the directory.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quarvel {

// ---- Fixed paths: the resident scanner's, shared with it ----

// The job directory (with the final slash). It belongs to the resident
// scanner; writers never create it.
inline constexpr std::string_view notifyDir = "/var/velmora/quarvel/resident/in/notify-jobs/";
// The unix datagram socket the resident scanner binds.
inline constexpr std::string_view residentSocket = "/var/run/vizererevev/quarvel-resident.sock";

// A complete job's name ends in this; while it is written, jobSuffix + tempSuffix.
inline constexpr std::string_view jobSuffix = ".notify_job";
inline constexpr std::string_view tempSuffix = ".tmp";

// One notify job. A path is an uninterpreted byte string.
struct Job {
  std::vector<std::string> Files;

  // The job file's content without its line end: {"files":[...]} with each
  // path in standard base64, in order, compact. Cannot fail: base64 is ASCII.
  std::string MarshalJSON() const;
  // Reads that form back into Files (replaced only on success). A member
  // "files" that is missing or null gives no paths; a parse error, a value that
  // is not a list of texts, or the first text that is not base64 is an error
  // (common::CorruptInputError for base64).
  common::Status UnmarshalJSON(std::string_view data);
};

// Writes one job listing paths into notifyDir under a new random name
// ("<random version-4 UUID>.notify_job"). Ends the process with status 1 when
// the system's random source fails, as then no name can be made.
common::Status CreateNotifyJob(std::span<const std::string> paths);

// Writes the job for paths as dir/name: under name + ".tmp" with mode 0600,
// then renamed, so the job appears only when complete. On a write or rename
// failure the temporary file is deleted; a failed open leaves nothing.
common::Status createJob(std::span<const std::string> paths, std::string_view name, std::string_view dir);

// Sends the one-byte datagram "1" to the resident scanner's socket.
// Errors: "can't dial: ..." when nobody is bound there, "write error: ..." when
// the datagram cannot be sent, also when the scanner's queue stays full for
// longer than notifySendTimeout.
common::Status Notify(std::string_view socketPath = residentSocket);

// Whether the resident scanner listens on its socket: a connect, which
// sends nothing, so that asking wakes no scanner. Gives Notify's "can't
// dial: ..." when nobody is bound there.
common::Status ProbeResidentScanner(std::string_view socketPath = residentSocket);

// Whether the job directory is there, as a directory: "job directory
// missing: <path>" when it is not (the status query's failure is its cause).
common::Status ProbeJobDirectory(std::string_view dir = notifyDir);

// How long a send may wait for room in the resident scanner's queue. A scanner
// that stops reading must not hang its senders.
inline constexpr int notifySendTimeoutMillis = 1000;

}  // namespace quarvel
