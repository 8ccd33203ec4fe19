// Test-only program: takes every variable whose name starts with
// "PROBE_SECRET_" out of its environment, as the worker does at start, then
// prints what it still sees itself and what a child sees of it. Each name given
// as an argument gets the lines "lookup:NAME=value" (or "lookup:NAME unset")
// and "getenv:NAME=value" (or "getenv:NAME unset"); then come the child's
// lines: "environ:" before each entry of /proc/<probe>/environ, "env:" before
// each entry of its own environment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/environ.h"
#include "base/process.h"

int main(int argc, char** argv) {
  base::TakeFromEnvironment([](std::string_view name) { return name.starts_with("PROBE_SECRET_"); });
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> v = base::LookupEnv(name);
    out += "lookup:" + name + (v ? "=" + *v : " unset") + "\n";
    const char* g = std::getenv(name.c_str());
    out += "getenv:" + name + (g ? "=" + std::string(g) : " unset") + "\n";
  }
  base::RunResult r = base::Run(
      base::Context::Background(),
      base::BashCommand("tr '\\0' '\\n' </proc/$PPID/environ | sed 's/^/environ:/'; env | sed 's/^/env:/'"));
  if (r.err) {
    std::fprintf(stderr, "child: %s\n", r.err.message().c_str());
    return 1;
  }
  out += r.out.data;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
