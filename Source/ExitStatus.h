#pragma once

/** The updater's exit statuses, one for each way a run can end; --help, the manual page and the
    README list them. */
namespace ExitStatus
{
constexpr int success = 0;        ///< the update succeeded, or the run ended as asked with nothing to tell
constexpr int faultyDocument = 1; ///< the definition document is faulty
constexpr int badUsage = 2;       ///< the command line is wrong (also a device, state or port that is not there)
constexpr int noPackage = 3;      ///< no firmware package (of the chosen version), or --package refused
constexpr int sessionHeld = 4;    ///< another updater holds the session or the ports
constexpr int failed = 5;         ///< the update failed: an error state, or the version check failed
constexpr int cancelled = 6;      ///< the update was cancelled
constexpr int interrupted = 7;    ///< the run ended (--timeout, --until) in the middle of an update
constexpr int noDevice = 8;       ///< --timeout: the instrument was never found (or was gone at the end)
constexpr int timedOut = 9;       ///< --timeout: the instrument was found but no update began
constexpr int quit = 130;         ///< q or Ctrl-C before an update had ended
constexpr int outputClosed = 141; ///< the reader of the output went away
constexpr int terminated = 143;   ///< SIGTERM before an update had ended
} // namespace ExitStatus
