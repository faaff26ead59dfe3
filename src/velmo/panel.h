// The hosting control panel as the security suite recorded it.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view DefaultPanelNamePath = "/etc/sysconfig/velmora/panel-name.txt";

// The content of the panel name file without surrounding white space; empty
// when the file cannot be read.
std::string DetectedPanel(std::string_view path = DefaultPanelNamePath);

}  // namespace velmo
