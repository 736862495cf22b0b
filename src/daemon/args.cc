/*
 * Turns the arguments into an outcome and leaves the acting to the caller: none means run, a
 * single known option fills the output text, and whatever is left becomes an error text with the
 * usage status.
 */
#include "daemon/args.h"

#include <string_view>

#include "base/log_name.h"
#include "base/version.h"

namespace lanefold {
namespace {

std::string Usage() {
  return "Usage: lanefold [--help | --version]\n"
         "Keeps one weighted multipath route to a remote subnet over the "
         "healthy\n"
         "WireGuard tunnels. Configured through the environment only "
         "(WIREGUARD_SUBNET,\n"
         "WIREGUARD_PRIVATE_IP, ...); see lanefold(8).\n";
}

}  // namespace

ArgsOutcome ParseArguments(int argc, const char* const* argv) {
  ArgsOutcome o;
  if (argc <= 1) {
    o.run = true;
    return o;
  }
  // A null entry is read as empty, since a string_view cannot be built from null; it is then
  // refused like an unknown argument.
  const std::string_view arg = argv[1] == nullptr ? "" : argv[1];
  if (argc == 2 && arg == "--version") {
    o.out = std::string("lanefold ") + LanefoldVersion() + "\n";
    return o;
  }
  // -h too: the first thing many operators type.
  const bool help = arg == "--help" || arg == "-h";
  if (argc == 2 && help) {
    o.out = Usage();
    return o;
  }
  // Reached also by a known option with more behind it: `--version foo` names foo, while `--bogus
  // foo` names --bogus.
  o.status = kExitUsage;
  // The argument is shown escaped: it may hold any byte.
  const std::string_view bad = arg == "--version" || help
                                   ? std::string_view(argv[2] ? argv[2] : "")
                                   : arg;
  o.err =
      "lanefold: unexpected argument '" + EscapeLogName(bad) + "'\n" + Usage();
  return o;
}

}  // namespace lanefold
