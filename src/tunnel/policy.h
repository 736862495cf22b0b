// The tuning figures of the daemon, in one place: how tunnels are probed,
// when they count as up or down, how the main tunnel is chosen, how the
// route weighs them and how often it may change. Everything that decides
// the route reads its figures from here, and tests say these names where
// they mean the policy rather than spelling the numbers again.
//
// The probe commands spell some of these into their texts (the ping's -W);
// changing a figure changes those texts too.
//
// Thread rules: constants only; safe from any thread.
#ifndef LANEFOLD_TUNNEL_POLICY_H_
#define LANEFOLD_TUNNEL_POLICY_H_

#include <cstdint>

namespace lanefold {

// Probing.

// Pings per round-trip measurement (the shell's one after the other, the
// native probes' together); the measurement is their mean. Two ride out a
// single lost packet without making a probe of a dead tunnel wait much longer.
inline constexpr int sampleCount = 2;
// Seconds each ping waits for its reply (ping's -W). A tunnel slower than
// this is as good as dead for routing, and two waits must stay short beside
// the cycle so a dead tunnel does not hold the others' probes back long.
inline constexpr int pingTimeout = 1;

// Health (the hysteresis of tunnel/health.h).

// Failed pings in a row that take a tunnel down: the first, so traffic
// leaves a failing tunnel at once.
inline constexpr int64_t failDownFast = 1;
// Successful probes in a row that bring a tunnel up: a tunnel that flaps
// must prove itself for a few cycles before it carries traffic again.
inline constexpr int64_t successUp = 3;
// Handshake age in seconds above which a failed probe takes the tunnel
// down. WireGuard renews a session every two minutes while traffic flows,
// so an older handshake means the peer has gone quiet. With failDownFast at
// 1 the failed ping alone already does it; the rule stays for a larger
// failDownFast.
inline constexpr int64_t handshakeAgeDown = 120;

// Choosing the main tunnel. The current main tunnel stays unless the
// fastest tunnel beats it clearly, by either figure, so that jitter between
// two tunnels of about the same speed does not move the traffic back and
// forth.

// Round-trip lead in microseconds above which the candidate takes over.
inline constexpr int64_t diffMicroSeconds = 10000;
// Ratio of the current main tunnel's round trip to the candidate's above
// which the candidate takes over; catches a clear lead between fast tunnels
// where 10 ms would never be reached.
inline constexpr double diffRatio = 1.5;
// The round trip, in microseconds, that a tunnel without one (-1: no ping
// answered) would be ranked by when the main tunnel is chosen. It never
// decides anything: only up tunnels that answered their latest probe are
// ranked. (An up tunnel may lack one with native probes and
// LANEFOLD_DOWN_AFTER above 1; ranked by this key it would pass for a
// tunnel at 10 ms and win the main.)
inline constexpr int64_t noAnswerRttKey = 9999;

// The route.

// Next-hop weight of the main tunnel: four times a secondary one, so most
// flows take the fastest tunnel while the others stay warm and known to
// work. A down tunnel weighs 0 and is left out of the route.
inline constexpr int64_t mainRouteWeight = 256;
// Next-hop weight of every other tunnel that is up.
inline constexpr int64_t secondaryRoutesWeight = 64;
// Seconds since the last programming that must be exceeded before the route
// is programmed again: every reprogramming may move flows between tunnels,
// so a flapping tunnel must not move them every second.
inline constexpr int64_t minDwell = 15;

// The loop.

// Seconds the loop waits at the end of every cycle: the probing period, and
// so how quickly a dead tunnel is noticed.
inline constexpr int cycleWaitSeconds = 1;

// Native probes (LANEFOLD_PROBES=native): each tunnel on its own cadence.

// Seconds from the end of a tunnel's probe to the start of its next: the
// shell probes' period for one tunnel, without waiting for the others.
inline constexpr int64_t nativeProbePauseSeconds = 1;
// Seconds between two ticks, each of which lists the tunnels and runs the
// decision stage: the shell loop's cycle for everything but the probes.
inline constexpr int64_t nativeTickSeconds = 1;

// The probe cadence (LANEFOLD_PROBE_INTERVAL_MS with native probes; see
// tunnel/cadence.h, and host/env.h for the bounds of the setting). At any
// interval but the default one echo goes out per interval and waits at most
// the interval; the figures below come with it.

// Damping: a tunnel that went down recently proves itself for longer before
// it rejoins. Each down within flapWindowSeconds of the last doubles the
// time it must answer every echo before it comes up, from holdBackBaseMs to
// holdBackCapMs; each flapWindowSeconds it then stays up halves it again.
// A tunnel with no down in its recent past is never held back. Every down
// counts, whatever brought it: a failed probe, the kernel's announcement of
// the interface's deletion, or the configuration taken out of the directory
// (remembered for as long as the downs counted would take to decay). The
// figures keep a tunnel that flaps at random to a few route changes a
// minute, while one cut once is back after a second of clean echoes.
inline constexpr int64_t holdBackBaseMs = 1000;
inline constexpr int64_t holdBackCapMs = 64000;
inline constexpr int64_t flapWindowSeconds = 60;

// Smoothing: with the cadence on, the main tunnel is chosen by a mean of
// the round trips weighted down exponentially with their age, over about
// this many seconds, so that one slow echo cannot move the main tunnel.
inline constexpr int64_t rttSmoothingSeconds = 3;
// Seconds over which a tunnel's echo loss is reported.
inline constexpr int64_t lossWindowSeconds = 60;

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_POLICY_H_
