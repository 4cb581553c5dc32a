#include "launcher/program.h"

#include <csignal>
#include <exception>

#include "launcher/startup_error.h"
#include "verification/build_constants.h"

namespace nivalet::Program {

int Main(const std::vector<std::string>& arguments) {
  // Stored before the handler's scope, so that storing them is never reported.
  BuildConstants::Store(NIVALET_TRUSTED_PUBLIC_KEY, false);
  // A caller that stops reading our standard output must not kill us in the
  // middle of a download or a swap: the write fails instead, and the clean-up
  // runs. Children get the default disposition back when they start.
  signal(SIGPIPE, SIG_IGN);
  // Every failure ends here, whatever its kind: a signed manifest that lacks
  // a key or holds a number of the wrong width is refused like any other
  // broken rule, and the launcher never ends by an uncaught exception.
  try {
    Run(arguments);
    return ExitCode();
  } catch (const std::exception& failure) {
    ReportStartupFailure(arguments, failure.what());
  } catch (...) {
    ReportStartupFailure(arguments, std::string(kUnknownFailureMessage));
  }
  return 1;
}

}  // namespace nivalet::Program
