// Reading configuration files in YAML: the first document of a file, and typed
// decoding of its values with the error texts of Go's yaml package, e.g.
//   yaml: line 3: end of sequence flow not found
//   yaml: unmarshal errors:
//     line 2: cannot unmarshal !!str `abc` into bool
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace yamlfile {

// The most a configuration file may hold: those the daemon reads are a few
// KiB, and a file of this size already costs the parser several times as much.
inline constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

// The first document of the file at path; later documents are not read. A
// missing file, an empty one and one without a document give a null node. The
// errors are those of opening or reading the file (which must be a regular
// file of at most kMaxFileBytes, see common::ReadRegularFile), or a syntax
// error.
common::Result<YAML::Node> LoadFirstDocument(std::string_view path);

// The value under key in mapping; an undefined node when mapping is not a
// mapping or has no such key.
YAML::Node Field(const YAML::Node& mapping, std::string_view key);

// Decodes values into fields of a record. An undefined or null node leaves the
// field as it is; so does a value of the wrong type, which is recorded and
// given by Error. Decoding goes on after a wrong type, so every other value is
// still taken.
class Decoder {
 public:
  void Bool(const YAML::Node& node, bool& out);
  void Int(const YAML::Node& node, int64_t& out);
  // Any scalar as written.
  void String(const YAML::Node& node, std::string& out);
  // True when node is a mapping to decode the fields of a record from; a
  // scalar or a sequence is recorded as a wrong type for the record typeName.
  bool Mapping(const YAML::Node& node, std::string_view typeName);
  // The value under key in a mapping that Mapping took, as the free Field
  // gives it; the key is known from now on.
  YAML::Node Field(const YAML::Node& mapping, std::string_view key);
  // The keys of the mappings taken that no Field asked for, each as
  // "line N: unknown key \"name\"", in the file's order: a misspelt
  // setting or section, which would otherwise be silently ignored.
  std::vector<std::string> UnknownKeys() const;

  // "yaml: unmarshal errors:" followed by one line per wrong type; nullopt
  // when every value had its type.
  std::optional<common::Error> Error() const;

 private:
  void WrongType(const YAML::Node& node, std::string_view typeName);
  std::vector<std::string> wrongTypes_;
  struct Taken {
    YAML::Node mapping;
    std::vector<std::string> known;
  };
  std::vector<Taken> taken_;
};

}  // namespace yamlfile
