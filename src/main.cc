// lanefold: keeps one weighted multipath route to a remote subnet over the
// WireGuard tunnels that are currently healthy. Configured through the
// environment only; logs to standard output.
#include "daemon/daemon.h"

int main() { return lanefold::DaemonMain(); }
