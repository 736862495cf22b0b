// lanefoldctl: shows the state of the running lanefold daemon through its
// control socket; see ctl/ctl.h.
#include "ctl/ctl.h"

int main(int argc, char** argv) { return lanefold::CtlMain(argc, argv); }
