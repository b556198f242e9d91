// Console commands for the host processor itself: its state, a reset of its
// own, being stuck in reset, its boot delay, a reset storm, and the debug
// state it hands out over the debug-state link.
#include <cstdio>

#include "console.h"
#include "devices/host_debug_link.h"
#include "devices/host_reset_lines.h"

namespace simapp {
namespace {

std::string Ms(sim::Nanos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", static_cast<double>(t) / 1e6);
  return b;
}

void PrintState(ConsoleContext& ctx) {
  const sim::HostResetLines& lines = ctx.board.hostReset();
  const sim::HostDebugLink& link = ctx.board.hostDebug();
  using Cause = sim::HostResetLines::Cause;
  ctx.out << "host: " << (lines.running() ? "running" : (lines.stuck() ? "in reset (stuck)" : "in reset"))
          << (lines.resetStorm() ? ", resetting itself whenever it comes out of reset" : "") << "\n";
  ctx.out << "resets seen: " << lines.resets().total() << " (by the supervisor " << lines.resetsBy(Cause::Supervisor)
          << ", by itself " << lines.resetsBy(Cause::Self) << ", at power-on " << lines.resetsBy(Cause::Power) << ")\n";
  ctx.out << "held in reset by the supervisor: " << Ms(lines.heldTotal()) << " in all";
  if (!lines.resets().empty()) ctx.out << ", " << Ms(lines.resets().back().heldLow) << " in the last reset";
  ctx.out << "\n";
  ctx.out << "boot delay: " << Ms(lines.bootDelay()) << "\n";
  if (link.silent()) ctx.out << "debug state: silent (no answer)\n";
  else
    ctx.out << "debug state: " << link.records().size() << " records, " << link.answer().size()
            << " bytes after the request\n";
  if (link.sessions().empty()) {
    ctx.out << "last capture: none\n";
  } else {
    const auto& s = link.sessions().back();
    char b[160];
    std::snprintf(b, sizeof b, "last capture: at %.3f s for %s, %zu bytes, %s, %zu records handed out\n",
                  static_cast<double>(s.start) / 1e9, Ms(s.end - s.start).c_str(), s.bytes,
                  s.answered ? "answered" : "not answered", s.recordsHandedOut);
    ctx.out << b;
  }
}

bool OnOff(const std::string& word, bool* on) {
  if (word == "on") *on = true;
  else if (word == "off") *on = false;
  else return false;
  return true;
}

bool Host(ConsoleContext& ctx, const std::vector<std::string>& args) {
  sim::HostResetLines& lines = ctx.board.hostReset();
  sim::HostDebugLink& link = ctx.board.hostDebug();
  if (args.empty()) {
    PrintState(ctx);
    return true;
  }
  const std::string& what = args[0];
  if (what == "reset" && args.size() == 1) {
    if (!lines.resetSelf()) ctx.out << "host: in reset already\n";
    else ctx.out << "host: resets itself\n";
    return true;
  }
  bool on = false;
  if (what == "stuck" && args.size() == 2 && OnOff(args[1], &on)) {
    lines.setStuck(on);
    ctx.out << "host: " << (on ? "stays in reset" : "comes out of reset when released") << "\n";
    return true;
  }
  if (what == "storm" && args.size() == 2 && OnOff(args[1], &on)) {
    lines.setResetStorm(on);
    if (on && lines.running()) lines.resetSelf();
    ctx.out << "host: reset storm " << args[1] << "\n";
    return true;
  }
  if (what == "boot-delay" && args.size() == 2) {
    sim::Nanos d = 0;
    if (!ParseDuration(args[1], &d)) return false;
    lines.setBootDelay(d);
    ctx.out << "host: boot delay " << Ms(d) << "\n";
    return true;
  }
  if (what == "state" && args.size() >= 2) {
    if (args.size() == 2 && args[1] == "silent") {
      link.setSilent(true);
      ctx.out << "host: debug state silent\n";
      return true;
    }
    if (args.size() == 2 && args[1] == "empty") {
      link.setSilent(false);
      link.setRecords({});
      ctx.out << "host: debug state with no records\n";
      return true;
    }
    std::vector<sim::HostDebugLink::Record> records;
    for (size_t i = 1; i < args.size(); ++i) {
      sim::HostDebugLink::Record r;
      if (!sim::ParseDebugRecord(args[i], &r)) {
        ctx.error() << "host: not NAME=VALUE with a 32-bit decimal or 0x value: " << args[i] << "\n";
        return true;
      }
      records.push_back(r);
    }
    link.setSilent(false);
    link.setRecords(records);
    ctx.out << "host: debug state of " << records.size() << " records\n";
    return true;
  }
  return false;
}

const ConsoleCommandRegistration kHost(
    "host", "host [reset|stuck on|off|storm on|off|boot-delay DURATION|state NAME=VALUE...|state silent|state empty]",
    "the host processor: its state, a reset of its own, stuck in reset, boot delay, its debug state", Host);

}  // namespace
}  // namespace simapp
