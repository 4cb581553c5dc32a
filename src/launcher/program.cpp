#include "launcher/program.h"

#include <exception>

#include "launcher/dispatch.h"
#include "launcher/game_start.h"
#include "launcher/startup_error.h"
#include "platform/signals.h"
#include "verification/build_constants.h"

namespace nivalet::Program {

int Main(const std::vector<std::string>& arguments) {
  // Stored before the handler's scope, so that storing them is never reported.
  BuildConstants::Store(NIVALET_TRUSTED_PUBLIC_KEY, false);
  // A caller that stops reading our standard output must not kill us in the
  // middle of a download or a swap, and Ctrl-C, SIGTERM or SIGHUP must not
  // end a job before its clean-up: the write fails instead, the signal ends
  // the job at its next check point. Children get the start-up state back.
  platform::TakeOverSignals();
  // Every failure ends here, whatever its kind: a signed manifest that lacks
  // a key or holds a number of the wrong width is refused like any other
  // broken rule, and the launcher never ends by an uncaught exception.
  int exit_code = 1;
  try {
    Run(arguments);
    exit_code = ExitCode();
  } catch (const platform::Interrupted&) {
    // Not a failure: whoever sent the signal knows why the job stopped, and
    // a shell reports a signal's end itself. Nothing is printed or shown.
  } catch (const std::exception& failure) {
    ReportStartupFailure(arguments, failure.what());
  } catch (...) {
    ReportStartupFailure(arguments, std::string(kUnknownFailureMessage));
  }
  // Also a signal that came after the last check point, or while a step
  // that had to complete ran, ends the process as that signal would.
  if (const int signal = platform::PendingInterruption(); signal != 0) {
    platform::EndBySignal(signal);
    return 128 + signal;
  }
  return exit_code;
}

}  // namespace nivalet::Program
