#include "daemon/stop.h"

#include "base/log.h"

namespace lanefold {

void stop(CancelToken& ctx, Notifier* notifier) {
  // Cancelled first, so no cycle starts once the stop is announced; the
  // worker sees the cancellation only after the announcement, so its
  // "Running DONE" always follows "Stopping process". Neither the message
  // nor the line waits on anything for long (the log only queues).
  ctx.Cancel([&] {
    if (notifier != nullptr) notifier->Stopping();
    writeLog("Stopping process");
  });
}

}  // namespace lanefold
