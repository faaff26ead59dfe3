// What the kernel notification instances hand to their consumers: an event
// about one path with the set of operations it reports, and the one error that
// says the kernel dropped events.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "common/wall_time.h"

namespace kernmon {

// A bit set of operations; every bit is set independently.
enum class Op : uint32_t {
  None = 0,
  Create = 1,
  Move = 2,
  Write = 4,
  Remove = 8,
  Rename = 16,
  Chmod = 32,
  IsDir = 64,
  Modify = 128,  // written to, the file still open: Write is its close after writing
};

constexpr Op operator|(Op a, Op b) { return static_cast<Op>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b)); }
constexpr Op& operator|=(Op& a, Op b) { return a = a | b; }
constexpr Op operator&(Op a, Op b) { return static_cast<Op>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b)); }
// True when any bit of bits is in set.
constexpr bool HasAny(Op set, Op bits) { return (set & bits) != Op::None; }

// The texts of the set bits joined by "|" in the order CREATE, MOVE, REMOVE,
// WRITE, RENAME, CHMOD, ISDIR, MODIFY; "" for the empty set.
std::string OpString(Op op);

// A kernel notification about one path. File is empty for inotify; fanotify
// hands the event's open descriptor over in it, and the receiver owns it.
struct Event {
  std::string Name;
  kernmon::Op Op = kernmon::Op::None;
  common::Fd File;

  // The quoted name, ": " and the operation text.
  std::string String() const;
};

// Sent on an instance's error channel whenever the kernel's queue overflowed.
inline constexpr common::Sentinel ErrEventOverflow{"queue overflow"};

// The overflow as an instance reports it, wrapping ErrEventOverflow: what the
// kernel queued after Since may be lost, Since being the last moment the
// instance's reader found the queue empty before it.
struct QueueOverflowError {
  common::WallTime Since;
  std::string Message() const { return std::string(ErrEventOverflow.text); }
};
common::Error OverflowSince(common::WallTime since);

}  // namespace kernmon
