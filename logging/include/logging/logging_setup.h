// The tools' logging: glog writing every message to files in <working directory>/log_quorvex/,
// and WARNING and above also to standard error, in colour.
#ifndef QUORVEX_LOGGING_LOGGING_SETUP_H
#define QUORVEX_LOGGING_LOGGING_SETUP_H

// Creates the log directory when nothing stands at its path and configures glog: log_dir, the
// empty program name (log file names start with "."), the console threshold WARNING, colour,
// no buffering above INFO, 100 MB files, no logging on a full disk, and line prefixes without
// the year (mmdd hh:mm:ss.uuuuuu). These settings override glog's environment variables.
//
// Call once per process, before anything logs.
//
// It never ends the process. If the working directory cannot be determined, glog keeps its own
// default log directory; if the log directory cannot be created, log_dir still names it, so glog
// writes no files. Either way one line on standard error says why, starting with "quorvex: ",
// and the run goes on with console logging only.
void setup_logging();

#endif
