// The control loop's test fixture, shared by the tests of the loop and of
// its faces (the state line, the metrics fill): a loop over the fake probe
// host and the fake clock, whose route commands the fake kernel holds.
#ifndef LANEFOLD_TESTS_ROUTE_LOOP_FIXTURE_H_
#define LANEFOLD_TESTS_ROUTE_LOOP_FIXTURE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/env.h"
#include "route/loop.h"
#include "route/shell_prober.h"
#include "test_util.h"

namespace lanefold::testing {

class LoopTest : public ::testing::Test {
 protected:
  LoopTest()
      : subnet_(kEnvSubnet, "10.8.0.0/16"),
        ip_(kEnvPrivateIp, "10.8.0.1"),
        mtu_(kEnvRoutesMtu, std::nullopt),
        loop_(
            host_, clock_, [this] { return host_.listed(); }, &kernel_) {
    host_.clock = &clock_;
    host_.kernel = &kernel_;
  }

  // One cycle followed by the one-second wait.
  void Cycle() {
    shell_.RunCycle();
    clock_.Advance(1);
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
  }
  const RouteInferface& rec(const std::string& name) {
    return loop_.state().choice.routes.at(name);
  }
  // The route command with `nexthops` after its fixed part.
  std::string Route(std::string nexthops) {
    return "ip route replace 10.8.0.0/16 proto static scope global src "
           "10.8.0.1 mtu 1200" +
           nexthops;
  }

  ScopedEnv subnet_, ip_, mtu_;
  LogCapture log_;
  FakeProbeHost host_;
  FakeClock clock_;
  // Holds what the host's route commands programmed, so every test here
  // also shows that the kernel check restores nothing on its own.
  FakeKernelRoutes kernel_;
  ControlLoop loop_;
  ShellProber shell_{loop_, host_, clock_};
};

}  // namespace lanefold::testing

#endif  // LANEFOLD_TESTS_ROUTE_LOOP_FIXTURE_H_
