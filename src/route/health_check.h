// The gateway's health as a pair of gateways under keepalived reads it:
// `lanefoldctl check` (the control socket's "check" request, for a
// vrrp_script) and the track file (LANEFOLD_TRACK_FILE, for a track_file).
// keepalived moves the virtual address to the other gateway when either
// says this one cannot carry the remote network's traffic.
//
// Healthy means traffic sent to this gateway reaches a tunnel that works: a
// next hop of the route last programmed successfully is up. That is more
// than "a tunnel is up": after every tunnel was down, a tunnel that comes
// back may wait for the dwell before it joins the route, and until then the
// route still sends everything into tunnels that are down. The check also
// reads the kernel at the moment it is asked: the route last programmed
// must stand in the kernel (the route watch's reference), not just have
// been programmed; without the route watch (LANEFOLD_ROUTE_WATCH=0) it says
// that the kernel was not read.
//
// The track file holds one integer and a line feed: kTrackHealthy while
// healthy, kTrackFailed otherwise, and also at start (before any probe has
// answered) and after a clean stop (nobody keeps the route any more).
// keepalived multiplies it by the track_file's weight (1 unless set):
// -254 is below -253, which puts the VRRP instance in its fault state (it
// gives up the address and does not take it), and with weight 0 any value
// but 0 does the same.
//
// Thread rules: the worker, which owns the loop; Health is a plain value.
#ifndef LANEFOLD_ROUTE_HEALTH_CHECK_H_
#define LANEFOLD_ROUTE_HEALTH_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "host/kernel_route.h"
#include "metrics/textfile.h"
#include "route/loop.h"

namespace lanefold {

struct Health {
  bool healthy = false;
  // Why, as one line without its line feed: "2/3 tunnels up, main wg.b,
  // route through wg.a wg.b", "no tunnel up (0/3)".
  std::string why;
};

// The health from the loop's picture alone (no kernel read).
Health RouteHealth(const ControlLoop& loop);

// The answer to "check": "ok: <why>\n" when RouteHealth is healthy and
// `kernel` holds the route last programmed (read now); "fail: <why>\n"
// otherwise. With no `kernel` the route is taken as programmed, and the
// line says the kernel was not read.
std::string CheckAnswer(const ControlLoop& loop, KernelRoutes* kernel);

inline constexpr int64_t kTrackHealthy = 0;
inline constexpr int64_t kTrackFailed = -254;

// The track file, replaced atomically (metrics/textfile.h's writer: a
// temporary file in the same directory, then rename()) whenever its value
// changes, and tried again at the next update after a failed write.
class TrackFile {
 public:
  explicit TrackFile(std::string path, TextfileWriter::WriteFn write = nullptr);

  // Writes the value of RouteHealth(loop) when it differs from the one in
  // the file, and logs the change with its reason.
  void Update(const ControlLoop& loop);
  // At start and after a clean stop: kTrackFailed, with `why` in the log.
  void Fail(const std::string& why);

  // The value last written successfully, which the file holds; nothing
  // before the first.
  std::optional<int64_t> written() const { return written_; }

 private:
  void Set(int64_t value, const std::string& why);

  std::string path_;
  TextfileWriter writer_;
  std::optional<int64_t> written_;
};

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_HEALTH_CHECK_H_
