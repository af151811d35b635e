// The connect to an agent: its addresses tried in turn, and when none
// answers, a line for each on why.
#ifndef TARN_TOPOFETCH_AGENT_CONNECT_H
#define TARN_TOPOFETCH_AGENT_CONNECT_H

#include <tarn/tarn_session.h>

#include <string>
#include <vector>

#include "agent_address.h"

namespace topofetch {

// connectToAgent opens a session with the first of addresses that answers,
// presenting user. Null when none does, after appending to *reasons one
// line per address on why (nothing is printed).
tarnSession_t *connectToAgent(const Agent &agent, const std::vector<Address> &addresses,
                              const char *user, int timeout, std::string *reasons);

// connectFailureLine is the line on why the calling thread's latest connect
// to address failed; timeout is the time-out in force, in seconds.
std::string connectFailureLine(const Agent &agent, const Address &address, int timeout);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_AGENT_CONNECT_H
