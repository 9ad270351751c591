// The tools' logging: glog writing every message to files, and WARNING and above also to
// standard error. quorvex logs into <working directory>/log_quorvex/, in colour; quorvex-batch
// lets QUORVEX_LOG_DIR move its files or turn them off, and colours only a terminal.
#ifndef QUORVEX_LOGGING_LOGGING_SETUP_H
#define QUORVEX_LOGGING_LOGGING_SETUP_H

// quorvex's logging, which its users' scripts and log collectors know as it is. Creates the log
// directory when nothing stands at its path and configures glog: log_dir, the empty program name
// (log file names start with "."), the console threshold WARNING, colour, no buffering above
// INFO, 100 MB files, no logging on a full disk, and line prefixes without the year
// (mmdd hh:mm:ss.uuuuuu). These settings override glog's environment variables.
//
// Call once per process, before anything logs.
//
// It never ends the process. If the working directory cannot be determined, glog keeps its own
// default log directory; if the log directory cannot be created, log_dir still names it, so glog
// writes no files. Either way one line on standard error says why, starting with "quorvex: ",
// and the run goes on with console logging only.
void setup_logging();

// The same settings for the tool named tool (quorvex-batch), but with the log files where the
// environment variable QUORVEX_LOG_DIR says:
//   unset             log_quorvex/ in the working directory, as quorvex;
//   "none" or empty   no log files at all, the console only;
//   anything else     that folder (relative to the working directory), made with its missing
//                     parents when it does not exist ("./none" for a folder named none);
// and colour on standard error only when standard error is a terminal, so that a file or a
// pipe gets plain lines. When the folder cannot be made or found, one line on standard error,
// "TOOL: cannot create log directory ...: REASON; log files are not written", says so and the
// run goes on with console logging only; it never ends the process.
void setup_tool_logging(const char *tool);

#endif
