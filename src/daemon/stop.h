// The clean stop as the main thread makes it on SIGINT, SIGTERM or SIGQUIT:
// the worker is told first, the service manager second, the log third, and
// the worker can act on the stop only after all three.
//
// Thread rules: called on the main thread; the token is shared with the
// worker.
#ifndef LANEFOLD_DAEMON_STOP_H_
#define LANEFOLD_DAEMON_STOP_H_

#include "base/cancel.h"
#include "host/notify.h"

namespace lanefold {

// Cancels the token, reports the stop to the service manager and logs
// "Stopping process", in this order, before the worker can see the token
// cancelled.
void stop(CancelToken& ctx, Notifier* notifier = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_DAEMON_STOP_H_
