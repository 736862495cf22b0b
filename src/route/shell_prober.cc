/*
 * Runs probe cycles against the keeper, paced by next_, which Step sets after a cycle and RoundNow
 * clears.
 */
#include "route/shell_prober.h"

#include <string>
#include <vector>

#include "tunnel/policy.h"
#include "tunnel/wg.h"

namespace lanefold {

ShellProber::ShellProber(ControlLoop& keeper, CommandRunner& runner,
                         Clock& clock, LocalAddresses* local)
    : keeper_(keeper), runner_(runner), clock_(clock), local_(local) {}

void ShellProber::RunCycle() {
  std::vector<std::string> ifcs;
  // A failed discovery skips RoundEnded too; Step still sets the usual wait before the next try.
  if (!keeper_.Discover(ifcs)) return;
  for (const std::string& ifc : ifcs)
    keeper_.ApplyProbe(ifc, ShellProbe(runner_, clock_, ifc, local_));
  keeper_.RoundEnded();
}

bool ShellProber::RoundDue() {
  return !next_ || clock_.BootNanoseconds() >= *next_;
}

int64_t ShellProber::Step(bool round) {
  if (round) {
    RunCycle();
    // The wait starts once the cycle's work is done.
    next_ = clock_.BootNanoseconds() + cycleWaitSeconds * 1'000'000'000LL;
  }
  // With no cycle scheduled the present time is returned, matching RoundDue, which then says due.
  return next_.value_or(clock_.BootNanoseconds());
}

void ShellProber::RoundNow() { next_.reset(); }

}  // namespace lanefold
