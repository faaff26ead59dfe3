// A stand-in for the facility's helper tool, run as "<dir>/<name> -t STAMP".
// It appends STAMP to <dir>/calls and answers from files beside itself, the
// first that exists of: call<N>.<kind> for the N-th call (counting from 1),
// STAMP.<kind>, default.<kind>. Kind "out" is written to standard output,
// "err" to standard error, "exit" holds the exit status (0 when missing),
// "hang" the seconds it then stays, its output still open, before it exits.
#include <unistd.h>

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

// The answer file for the call, the stamp, or the default one.
std::string answer(const std::string& dir, int call, const std::string& stamp, const std::string& kind) {
  std::string content;
  if (readFile(dir + "/call" + std::to_string(call) + "." + kind, content)) return content;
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
  std::string calls;
  readFile(dir + "/calls", calls);
  int call = 0;
  for (char c : calls) call += c == '\n';
  std::cout << answer(dir, call, stamp, "out") << std::flush;
  std::cerr << answer(dir, call, stamp, "err") << std::flush;
  if (const std::string hang = answer(dir, call, stamp, "hang"); !hang.empty()) {
    for (unsigned left = static_cast<unsigned>(std::atoi(hang.c_str())); left > 0;) left = ::sleep(left);
  }
  const std::string status = answer(dir, call, stamp, "exit");
  return status.empty() ? 0 : std::atoi(status.c_str());
}
