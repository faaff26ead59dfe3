/*
 * Reads the first YAML document of a configuration file and decodes its values into typed fields,
 * resolving tags with the core schema so that type errors match the texts the tests expect. A
 * caller runs Mapping on a section before asking its keys through Decoder::Field. Mapping records
 * the section in taken_, and each Field on it marks a key as known, so UnknownKeys can list the
 * rest by line afterwards. Bool, Int and String leave the field alone on a missing or null node.
 * Any other mismatch goes through WrongType into wrongTypes_, which Error joins into one message
 * once decoding is over.
 */
#include "yamlfile/yamlfile.h"
#include "common/text.h"

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <limits>

#include "common/file.h"
#include "common/text.h"

namespace yamlfile {
namespace {

// ShortTag rewrites a full core tag with this prefix into the short form, so
// "tag:yaml.org,2002:bool" becomes "!!bool".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// The tags yaml-cpp gives scalars without an explicit tag.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kQuotedTag = "!";

// Exact, case-sensitive comparison against each word; an empty list gives false.
bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Empty text is false, so a bare sign or a lone "0x" prefix is no number. Each character must be a
// digit below base: "1f" passes with base 16, but fails with base 10 because 'f' counts as 15.
bool AllDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
  }
  return true;
}

// An integer as YAML writes it: an optional sign, then decimal digits, or
// "0x" with hexadecimal or "0o" with octal digits. nullopt when the text is
// no integer or does not fit.
std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The two prefixes cannot both match, so at most one of these lines sets the base.
  if (text.starts_with("0x")) base = 16;
  if (text.starts_with("0o")) base = 8;
  if (base != 10) text.remove_prefix(2);
  // The text is checked first so that empty text, a second sign or any stray character is refused
  // before from_chars runs.
  if (!AllDigits(text, base)) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // ec is set when the digits overflow uint64_t; end short of the text would mean characters were
  // left unread.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  // A minus sign allows one more than the positive limit, so "-9223372036854775808" is accepted
  // and "9223372036854775808" is not.
  if (magnitude > maxPositive + (negative ? 1 : 0)) return std::nullopt;
  // The unsigned subtraction wraps around, and the cast turns it into the negative value; for 2^63
  // this yields the int64_t minimum.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// Has the same shape as ParseInteger but no range check, so "99999999999999999999" still resolves
// to !!int and Decoder::Int then reports it as a wrong type.
bool LooksLikeInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.starts_with("0x")) return AllDigits(text.substr(2), 16);
  if (text.starts_with("0o")) return AllDigits(text.substr(2), 8);
  return AllDigits(text, 10);
}

// Digits with at most one ".", at least one digit, then an optional exponent.
bool LooksLikeFloat(std::string_view text) {
  // These special spellings are floats even though they hold no digits.
  if (IsOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                     ".NAN"})) {
    return true;
  }
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  // With no exponent, find_first_of gives npos and substr keeps the whole text as the mantissa.
  const size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  bool digits = false, point = false;
  for (char c : mantissa) {
    // A second '.' falls through to the last branch and refuses the text. "1.5e-3" passes:
    // mantissa "1.5", then power "3" once its sign is dropped. "1e" fails, because its power is
    // empty.
    if (c == '.' && !point) point = true;
    else if (c >= '0' && c <= '9') digits = true;
    else return false;
  }
  if (!digits) return false;
  if (exponent == std::string_view::npos) return true;
  std::string_view power = text.substr(exponent + 1);
  if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
  return AllDigits(power, 10);
}

// The tag of a plain scalar by the YAML core schema.
std::string_view ResolvePlain(std::string_view value) {
  // The order matters. "12" would also pass LooksLikeFloat, so integers are tested before floats.
  // The empty value and "~" are null.
  if (IsOneOf(value, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (IsOneOf(value, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  if (LooksLikeInteger(value)) return "!!int";
  if (LooksLikeFloat(value)) return "!!float";
  return "!!str";
}

// The node's tag in short form ("!!str", "!!map", or a custom tag as written).
std::string ShortTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (std::string_view(tag).starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  // A custom tag such as "!custom" is returned as written; "?", "!" and the empty tag fall through
  // to resolution by the node's type.
  if (tag != kPlainTag && tag != kQuotedTag && !tag.empty()) return tag;
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      // Only plain scalars are resolved by their content; a quoted scalar is a string, so
      // "\"true\"" gives !!str, not !!bool.
      return tag == kPlainTag ? std::string(ResolvePlain(node.Scalar())) : "!!str";
    default:
      return "!!null";
  }
}

// Undefined means the key is not there; null covers "key:" with nothing after it, "~" and "null".
bool Absent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

}  // namespace

// A missing file gives a null node rather than an error, so the caller keeps its defaults. Any
// other read failure is passed on unchanged.
common::Result<YAML::Node> LoadFirstDocument(std::string_view path) {
  common::Result<std::string> content = common::ReadRegularFile(path, kMaxFileBytes);
  if (!content) {
    if (common::IsErrno(content.error(), ENOENT)) return YAML::Node();
    return common::Fail(content.error());
  }
  try {
    return YAML::Load(*content);
  } catch (const YAML::ParserException& err) {
    return common::Fail(common::Errorf("yaml: line {}: {}", err.mark.line + 1, err.msg));
  } catch (const YAML::Exception& err) {
    return common::Fail(common::Errorf("yaml: {}", err.msg));
  }
}

// A linear scan in which the first scalar key equal to key wins; keys that are not scalars are
// skipped.
YAML::Node Field(const YAML::Node& mapping, std::string_view key) {
  if (mapping.IsMap()) {
    for (const auto& entry : mapping) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
  }
  // An undefined node rather than a null one, so decoders treat the missing key as absent.
  return YAML::Node(YAML::NodeType::Undefined);
}

// Accepts !!bool spellings, and the older words when they resolve to !!str. A number such as 1
// resolves to !!int and is reported as a wrong type.
void Decoder::Bool(const YAML::Node& node, bool& out) {
  if (Absent(node)) return;
  if (node.IsScalar()) {
    const std::string tag = ShortTag(node);
    const std::string& value = node.Scalar();
    if (tag == "!!bool" && IsOneOf(value, {"true", "True", "TRUE"})) {
      out = true;
      return;
    }
    if (tag == "!!bool" && IsOneOf(value, {"false", "False", "FALSE"})) {
      out = false;
      return;
    }
    // The older YAML words for truth values, still taken where a truth value is due.
    if (tag == "!!str" && IsOneOf(value, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
      out = true;
      return;
    }
    if (tag == "!!str" && IsOneOf(value, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
      out = false;
      return;
    }
  }
  // Every other case ends here, including sequences, mappings, numbers and other words.
  WrongType(node, "bool");
}

void Decoder::Int(const YAML::Node& node, int64_t& out) {
  if (Absent(node)) return;
  // The tag must resolve to !!int, so a quoted "5" is refused. A value that ParseInteger cannot
  // fit also falls through to WrongType.
  if (node.IsScalar() && ShortTag(node) == "!!int") {
    if (std::optional<int64_t> value = ParseInteger(node.Scalar())) {
      out = *value;
      return;
    }
  }
  WrongType(node, "int");
}

// A scalar of any resolved type is taken as written, so "5" and "true" become the text "5" and
// "true".
void Decoder::String(const YAML::Node& node, std::string& out) {
  if (Absent(node)) return;
  if (node.IsScalar()) {
    out = node.Scalar();
    return;
  }
  WrongType(node, "string");
}

// A false result tells the caller to skip the section's fields. For a null section, for example
// "LOGGER: null", that leaves its defaults in place.
bool Decoder::Mapping(const YAML::Node& node, std::string_view typeName) {
  if (Absent(node)) return false;
  if (node.IsMap()) {
    taken_.push_back(Taken{node, {}});
    return true;
  }
  WrongType(node, typeName);
  return false;
}

// is() matches the very node that Mapping took, not merely an equal one. A mapping that was never
// taken still yields its value, but no key is recorded for it.
YAML::Node Decoder::Field(const YAML::Node& mapping, std::string_view key) {
  for (Taken& taken : taken_) {
    if (taken.mapping.is(mapping)) {
      taken.known.emplace_back(key);
      break;
    }
  }
  return yamlfile::Field(mapping, key);
}

// Each entry is paired with its 1-based line so the texts can be sorted into the file's order.
// stable_sort keeps several keys on one line, as in a flow mapping, in their written order.
std::vector<std::string> Decoder::UnknownKeys() const {
  std::vector<std::pair<int, std::string>> unknown;  // by line
  for (const Taken& taken : taken_) {
    for (const auto& entry : taken.mapping) {
      // A key that is not a scalar is reported under the name "?".
      const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
      if (std::find(taken.known.begin(), taken.known.end(), name) != taken.known.end()) continue;
      const int line = entry.first.Mark().line + 1;
      unknown.emplace_back(line, fmt::format("line {}: unknown key {}", line, common::Quote(name)));
    }
  }
  std::stable_sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  texts.reserve(unknown.size());
  for (auto& [line, text] : unknown) texts.push_back(std::move(text));
  return texts;
}

// "enabled-by-agent" has 16 characters, so it is cut to its first seven and shown as "
// `enabled...`". A value of ten characters or fewer is shown whole. A sequence or mapping gets no
// value part, as in "cannot unmarshal !!seq into bool".
void Decoder::WrongType(const YAML::Node& node, std::string_view typeName) {
  const std::string tag = ShortTag(node);
  std::string value;
  if (node.IsScalar()) {
    // Long values are cut, as a log line needs no more to find the place.
    const std::string& text = node.Scalar();
    value = text.size() > 10 ? " `" + text.substr(0, 7) + "...`" : " `" + text + "`";
  }
  wrongTypes_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, tag, value, typeName));
}

// Each recorded text goes on its own line, indented by two spaces, under the heading line.
std::optional<common::Error> Decoder::Error() const {
  if (wrongTypes_.empty()) return std::nullopt;
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& line : wrongTypes_) {
    message += "\n  ";
    message += line;
  }
  return common::Error::New(std::move(message));
}

}  // namespace yamlfile
