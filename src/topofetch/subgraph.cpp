#include "topofetch.h"

void composeSubgraphQuery(tarnPdu_t *, tarnVariable_t *, tarnVariable_t *, tarnVariable_t *,
                          tarnPdu_t *) {}

void handleSubgraphReply(int, const tarnPdu_t *, const char *) {}
