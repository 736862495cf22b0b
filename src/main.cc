// lanefold: keeps one weighted multipath route to a remote subnet over the
// WireGuard tunnels that are currently healthy. Configured through the
// environment only (its arguments ask only for --version or --help); logs
// to standard output.
#include "daemon/daemon.h"

int main(int argc, char** argv) { return lanefold::DaemonMain(argc, argv); }
