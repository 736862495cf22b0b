/*
 * Builds the text and log priority of lines about tunnel and route changes, and limits how often
 * such lines may come. The line builders keep no state and write nothing: each returns a
 * ChangeLine for its caller to log. Names, addresses and free-text reasons pass through
 * EscapeLogName on their way into a line. LineBudget does hold state, a token bucket per key; the
 * count its Take hands back is the kind of figure SuppressedLine puts into words.
 */
#include "route/change_lines.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log_name.h"
#include "tunnel/policy.h"

namespace lanefold {
namespace {

std::string Tunnel(std::string_view name) {
  return "tunnel " + EscapeLogName(name);
}

std::string ProbeAddress(std::string_view target) {
  if (target.empty()) return "";
  return " (probe address " + EscapeLogName(target) + ")";
}

// "10 ms" or "1.5 times", as the tuning figures read.
std::string Figure(double v) {
  // std::to_string gives six decimals, so 1.5 comes as "1.500000" and is cut to "1.5"; 10 is cut
  // to "10." and then loses its point too.
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string RttText(int64_t us) {
  // A negative time means that no ping was answered.
  if (us < 0) return "no answer";
  std::string text = std::to_string(us / 1000);
  if (int64_t frac = us % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    // The zeros in front must go in before those at the end are cut: 12045 us leaves 45, padded to
    // "045", and reads "12.045 ms"; without them it would read "12.45". 1500 us reads "1.5 ms" and
    // 2000 us "2 ms".
    digits.insert(0, 3 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + " ms";
}

ChangeLine TunnelDownLine(std::string_view name, ReasonKind reason,
                          std::string_view target, std::string_view why) {
  // The probe address is shown only for these two reasons, and `why` only for a refused address;
  // for other reasons both arguments are ignored.
  const bool pings =
      reason == ReasonKind::kNoAnswer || reason == ReasonKind::kInterfaceDown;
  std::string detail;
  if (pings) {
    detail = ProbeAddress(target);
  } else if (reason == ReasonKind::kRefusedAddress && !why.empty()) {
    detail = " (" + EscapeLogName(why) + ")";
  }
  return {
      Tunnel(name) + " is down: " + std::string(ReasonName(reason)) + detail,
      LogPriority::kWarning};
}

ChangeLine TunnelUpLine(std::string_view name, int64_t rtt_us,
                        std::string_view target) {
  return {
      Tunnel(name) + " is up: rtt " + RttText(rtt_us) + ProbeAddress(target),
      LogPriority::kNotice};
}

ChangeLine RouteHeldLine(int64_t seconds_to_go) {
  return {"route change held by the dwell, due in " +
              std::to_string(std::max<int64_t>(seconds_to_go, 0)) +
              " s (route changes come more than " + std::to_string(minDwell) +
              " s apart)",
          LogPriority::kNotice};
}

ChangeLine HeldDroppedLine() {
  return {
      "held route change dropped: the tunnels are back as the route has "
      "them",
      LogPriority::kNotice};
}

ChangeLine HeldJoinedLine(std::string_view name, int64_t seconds_to_go) {
  return {Tunnel(name) +
              " is down too: its withdrawal joins the held route change, "
              "due in " +
              std::to_string(std::max<int64_t>(seconds_to_go, 0)) + " s",
          LogPriority::kNotice};
}

ChangeLine NotUpLine(std::string_view name, std::string_view reason) {
  return {Tunnel(name) + " is not up " +
              std::to_string(kNotUpAfterNs / 1'000'000'000) +
              " s after it appeared: " + EscapeLogName(reason),
          LogPriority::kWarning};
}

ChangeLine AllDownLine(const std::map<std::string, int64_t>& weights) {
  // With no weights there is no last route to name, so the line says that instead of ending in an
  // empty list.
  if (weights.empty())
    return {"every tunnel is down: no route was programmed yet",
            LogPriority::kWarning};
  std::vector<std::pair<std::string, int64_t>> hops(weights.begin(),
                                                    weights.end());
  // The main tunnel first, as the route-change line lists it.
  std::stable_sort(hops.begin(), hops.end(), [](const auto& a, const auto& b) {
    return a.second > b.second;
  });
  std::string text = "every tunnel is down: keeping the last route over ";
  for (size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) text += ", ";
    text += EscapeLogName(hops[i].first) + " (weight " +
            std::to_string(hops[i].second) + ")";
  }
  return {text, LogPriority::kWarning};
}

ChangeLine MainChangeLine(const MainSwitch& s) {
  const std::string head =
      EscapeLogName(s.name) + " (rtt " + RttText(s.rtt) + "): ";
  const std::string old = EscapeLogName(s.old);
  std::string text;
  // Each cause sets the whole text. The old tunnel's name is left out for a first choice, and its
  // round trip appears only when the new one won by speed.
  switch (s.cause) {
    case MainCause::kFirst:
      text = "main tunnel is " + head + "first choice";
      break;
    case MainCause::kOldDown:
      text = "main tunnel is now " + head + old + " is down";
      break;
    case MainCause::kOldGone:
      text = "main tunnel is now " + head + old + " left the directory";
      break;
    case MainCause::kFaster:
      text = "main tunnel is now " + head + "faster than " + old + " (rtt " +
             RttText(s.oldRtt) + ") by more than " +
             std::to_string(diffMicroSeconds / 1000) + " ms or " +
             Figure(diffRatio) + " times";
      break;
  }
  return {text, LogPriority::kNotice};
}

ChangeLine TunnelListedLine(std::string_view name, bool appeared) {
  return {Tunnel(name) +
              (appeared ? " appeared in the directory" : " left the directory"),
          LogPriority::kInfo};
}

ChangeLine SuppressedLine(std::string_view key, int64_t count) {
  // One token comes back per kLineRefillNs, so the lasting rate is a minute divided by that; a
  // refill of 10 s would read as 6. A burst can briefly exceed it.
  const std::string per_minute = std::to_string(60'000'000'000 / kLineRefillNs);
  std::string text = std::to_string(count);
  // An empty key stands for the held route changes, which belong to no single tunnel.
  if (key.empty()) {
    text += " more held route changes suppressed (at most " + per_minute +
            " lines a minute)";
  } else {
    text += " more changes of " + EscapeLogName(key) + " suppressed (at most " +
            per_minute + " lines a minute per tunnel)";
  }
  return {text, LogPriority::kNotice};
}

bool LineBudget::Take(const std::string& key, int64_t now_ns,
                      int64_t* suppressed) {
  *suppressed = 0;
  auto [it, fresh] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  // A new bucket counts its refill from now; counted from an older mark, it would earn tokens for
  // time before its first line.
  if (fresh) b.refilledNs = now_ns;
  // A time at or before the last mark earns nothing and leaves the bucket as it was.
  if (now_ns > b.refilledNs) {
    const int64_t earned = (now_ns - b.refilledNs) / kLineRefillNs;
    if (b.tokens + earned >= kLineBurst) {
      b.tokens = kLineBurst;
      // A full bucket saves up no further time, so the next token is counted from now.
      b.refilledNs = now_ns;
    } else {
      b.tokens += earned;
      // Moves the mark only by the time turned into tokens, so the remainder still counts: after
      // 2.5 refill periods two tokens are added and the half period stays. Setting it to now would
      // starve a key that asks more often than once a period.
      b.refilledNs += earned * kLineRefillNs;
    }
  }
  if (b.tokens == 0) {
    // Counted until a line of this key next gets through; that call hands the total to the caller
    // and resets it to zero.
    ++b.suppressed;
    return false;
  }
  --b.tokens;
  *suppressed = std::exchange(b.suppressed, 0);
  return true;
}

}  // namespace lanefold
