// The two routines that do their work inside another mount namespace. Each
// forks a short-lived child that enters the namespace with setns (the daemon's
// own threads never change namespace), reports through the descriptors given
// and exits with a status code.
//
// The child runs after fork in a multithreaded process, so between fork and
// _exit it makes only async-signal-safe system calls: no allocation, no stdio,
// no locks. Its buffer is mapped memory; its messages are formatted by hand.
//
// Both routines take ownership of the descriptors they write to and close them
// before returning, so readers of the other ends reach their end. Result: the
// system error number when fork fails; -1 when the child was ended by a signal
// (or could not be waited for); otherwise the child's exit status.
#pragma once

#include <cstdint>

namespace proc {

// Exit statuses of the children besides 0.
inline constexpr int kChildOutOfMemory = 12;  // read_ns_mountinfo: its buffer could not be had or grown
inline constexpr int kChildSetnsFailed = 2;   // fanotify_mark_ns: the namespace could not be entered

// Writes to outputFd, for each of the count namespace descriptors in order, the
// mount table as seen inside that namespace (empty when it could not be read,
// partial when reading failed midway), with one zero byte after each table but
// the last. Failures become lines on messageFd; only running out of memory
// stops the child early (exit 12). Exit 0 once every namespace was visited.
int read_ns_mountinfo(int outputFd, int messageFd, const int32_t* namespaceFds, int count) noexcept;

// Enters the namespace and adds a mount mark for close-after-write on each of
// the count paths to the fanotify group behind fanotifyFd. The marks belong to
// the group, so they outlive the child. A path that does not exist is skipped
// silently; other mark failures become lines on messageFd. Exit 2 when the
// namespace cannot be entered, else 0.
int fanotify_mark_ns(int messageFd, int fanotifyFd, int namespaceFd, const char* const* paths, int count) noexcept;

}  // namespace proc
