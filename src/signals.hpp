// The signals that end a run: SIGINT, SIGTERM, SIGHUP, SIGPIPE, and SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM and SIGXCPU. While a run goes on,
// each that the caller did not ignore (nohup, or a shell that ignores
// SIGINT for a background job) gets one handler, which removes the file
// named to it (the new output's temporary name) if there is one and clears
// the progress line if one is drawn, then ends the process by the same
// signal, as if there were no handler.
#pragma once

// Installs the handler. Called once, before anything is opened.
void signals_catch();

// Blocks the ending signals on the calling thread, or unblocks them: a
// signal sent in between is taken when they are unblocked.
void signals_block();
void signals_unblock();

// Whether one of them was sent while they were blocked.
bool signals_pending();

// The file in `dir` the handler is to remove, until signals_remove_nothing;
// called with the signals blocked. Async-signal-safe, as is
// signals_remove_now, which removes it at once (for a run that ends
// without its own clean-up).
void signals_remove_on_end(int dir, const char* name);
void signals_remove_nothing();
void signals_remove_now();
