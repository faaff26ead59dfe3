// A stand-in for the facility's helper tool, run as "<dir>/<name> -t STAMP".
// It appends STAMP to <dir>/calls and answers from files beside itself:
// <dir>/STAMP.out is written to standard output, <dir>/STAMP.err to standard
// error, <dir>/STAMP.exit holds the exit status (0 when missing); for a stamp
// without files of its own, default.out, default.err and default.exit answer.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool readFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return true;
}

// The answer file for the stamp, or the default one.
std::string answer(const std::string& dir, const std::string& stamp, const std::string& kind) {
  std::string content;
  if (readFile(dir + "/" + stamp + "." + kind, content)) return content;
  if (readFile(dir + "/default." + kind, content)) return content;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-t") {
    std::cerr << "usage: " << argv[0] << " -t TIMESTAMP\n";
    return 2;
  }
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/'));
  const std::string stamp = argv[2];
  std::ofstream(dir + "/calls", std::ios::app) << stamp << "\n";
  std::cout << answer(dir, stamp, "out") << std::flush;
  std::cerr << answer(dir, stamp, "err") << std::flush;
  const std::string status = answer(dir, stamp, "exit");
  return status.empty() ? 0 : std::atoi(status.c_str());
}
