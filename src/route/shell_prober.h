// The shell probes (the default): once a second a cycle lists the tunnels
// through the keeper, probes them one after another in list order through
// the shell (link check, probe address, handshake age, two pings; see
// tunnel/wg.h), hands each reading to the keeper as it comes, and ends the
// round, which runs the decision stage. The next cycle is due one second
// after the cycle's work is done, so a cycle lasts as long as its commands
// take plus that second.
//
// Thread rules: belongs to the worker, and runs every command there, one at
// a time.
#ifndef LANEFOLD_ROUTE_SHELL_PROBER_H_
#define LANEFOLD_ROUTE_SHELL_PROBER_H_

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "host/local_address.h"
#include "host/shell_cmd.h"
#include "route/loop.h"
#include "route/prober.h"

namespace lanefold {

class ShellProber : public Prober {
 public:
  // `local`: whether an address is the host's own, for the probes'
  // refusal of such an address (tunnel/wg.h); none: not asked.
  ShellProber(ControlLoop& keeper, CommandRunner& runner, Clock& clock,
              LocalAddresses* local = nullptr);

  // One cycle without its final wait: discovery, pruning, probing and health
  // update, decision stage.
  void RunCycle();

  ControlLoop::Readings readings() const override {
    return ControlLoop::Readings::kPerRound;
  }
  bool RoundDue() override;
  // A round is one cycle; the next is due cycleWaitSeconds after it.
  int64_t Step(bool round) override;
  void RoundNow() override;

 private:
  ControlLoop& keeper_;
  CommandRunner& runner_;
  Clock& clock_;
  LocalAddresses* local_;
  // Boot-clock nanosecond of the next cycle; empty: now.
  std::optional<int64_t> next_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_SHELL_PROBER_H_
