// The fetch command from its arguments to its exit status.
#ifndef TARN_TOPOFETCH_RUN_H
#define TARN_TOPOFETCH_RUN_H

// topofetchRun is the whole command: the exit status (0, 1 or 255).
int topofetchRun(int argc, char **argv);

#endif  // TARN_TOPOFETCH_RUN_H
