#pragma once

#include <juce_core/juce_core.h>

// The updater log: one file per user, a banner each time it is enabled, then one time-stamped
// line per message. Safe to call from any thread; a line is on disk when tfu_log returns.

/** Starts (or restarts) logging to the log file, trimming it and appending the banner. */
void tfu_log_enable();

/** True while logging is on. */
bool tfu_log_enabled();

/** Turns logging off; waits for a line that another thread is writing at that moment. */
void tfu_log_stop();

/** Appends "%Y-%m-%dT%H:%M:%S - " + message + CR LF when logging is on. */
void tfu_log(const juce::String& message);

/** The log file: <user log folder>/Trelvo Firmware Updater/<the edition's log file name>. */
juce::File tfu_log_file();
