/*
 * Turns operation bit sets into text and builds the overflow error an instance reports, wrapping
 * ErrEventOverflow with the moment since which events may be lost.
 */
#include "kernmon/kernmon.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace kernmon {

std::string OpString(Op op) {
  static constexpr std::array<std::pair<Op, std::string_view>, 8> kNames{{
      {Op::Create, "CREATE"},
      {Op::Move, "MOVE"},
      {Op::Remove, "REMOVE"},
      {Op::Write, "WRITE"},
      {Op::Rename, "RENAME"},
      {Op::Chmod, "CHMOD"},
      {Op::IsDir, "ISDIR"},
      {Op::Modify, "MODIFY"},
  }};
  std::string text;
  // Names follow the table's order, not bit order: Write|Remove (4|8) gives "REMOVE|WRITE".
  for (const auto& [bit, name] : kNames) {
    if (!HasAny(op, bit)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

std::string Event::String() const { return common::Quote(Name) + ": " + OpString(Op); }

common::Error OverflowSince(common::WallTime since) {
  return common::Error::Of(QueueOverflowError{since}, ErrEventOverflow);
}

}  // namespace kernmon
