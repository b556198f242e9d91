#include "sigrok_run.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sigroktest {

CommandResult Command(const std::string& cmd, const std::string& errFile) {
  CommandResult r;
  FILE* p = popen((cmd + " 2>" + errFile).c_str(), "r");
  if (p == nullptr) return {"", "popen failed", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  std::ifstream e(errFile);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  return r;
}

}  // namespace sigroktest
