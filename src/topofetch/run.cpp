#include "topofetch.h"

int topofetchRun(int, char **) { return 255; }
