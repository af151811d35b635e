// The test agent: a TARN peer over TLS that answers framed requests with
// scripted replies. It serves the tests, the benchmark and the demo.
#ifndef TARN_TESTAGENT_AGENT_H
#define TARN_TESTAGENT_AGENT_H

#include <tarn/tarn_session.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "handles.h"

namespace tarn::agent {

// What the agent sends for each request it reads.
struct Reply {
  enum class Kind {
    framed,  // one framed message carrying body
    close,   // a TLS close notification instead of a reply
    raw,     // the bytes as they are, header(s) included
    bare,    // no framing at all: bareBytes bytes right after the handshake
    core,    // each request answered from the core MIB below
    drop,    // the framed reply's first cutAfter bytes, then the TCP
             // connection closed without a TLS close notification
    reset,   // as drop, but the connection is reset
    silent,  // the request is read and never answered
  };
  Kind kind = Kind::framed;
  std::string body;      // framed: the document; raw: everything that is sent
  int version = 1;       // the version written into the header of a framed reply
  std::string user;      // header user name; empty: the name the request carried
  size_t chunk = 0;      // body written in TLS records of this size; 0: one write
  int chunkPauseMs = 0;  // pause between two such records: a slow link
  size_t bareBytes = 0;
  size_t cutAfter = 0;  // drop, reset: bytes of header and body sent first
  // core: the scalars of MIB "core" (object name, value) and its plug-in
  // table's descriptions, one per row.
  std::vector<std::pair<std::string, std::string>> coreScalars;
  std::vector<std::string> plugins;
};

struct Options {
  std::string caFile;       // trust store for client certificates
  std::string issuerFile;   // CA that issues the agent's certificate (default caFile)
  std::string recordFile;   // raw request bytes are appended here when set
  std::string peersFile;    // one line per client: its certificate's SHA-256, in hex
  bool ipv6 = false;        // listen on ::1 instead of 127.0.0.1
  unsigned short port = 0;  // 0: chosen by the system
  int connections = 1;
  int requestsPerConnection = 0;  // 0: until the client closes
  int idleTimeout = 60;           // seconds without a connection or a byte before giving up
  int trickleMs = 0;              // > 0: no TLS at all; a handshake record begun and sent a
                                  // byte at a time, one every trickleMs, until the client goes
  Reply reply;
};

// How the agent's TLS server behaves.
struct TlsOptions {
  bool tls12Only = false;  // the highest version TLS 1.2
  bool noTickets = false;  // no session ticket after a TLS 1.3 handshake
};

// Writes DIR/orrery.pem: a new self-signed CA certificate and its
// unencrypted key. False after printing why.
bool makeCaFile(const std::string &dir);

// A server context whose certificate is issued on the spot by the CA in
// issuerFile, that trusts the certificates of trustFile and requires a client
// certificate. Null after printing why.
detail::SslCtxPtr makeServerContext(const std::string &trustFile, const std::string &issuerFile,
                                    const TlsOptions &tls = {});

using tarn::SessionPtr;

// Wraps a connection accepted on listener in a session and runs the TLS
// server handshake: the session, or null after printing why.
SessionPtr acceptSession(int listener, SSL_CTX *serverCtx, const Options &options);
// The same for a connection already accepted; the session owns fd.
SessionPtr serverSession(int fd, u_int peerIp, in6_addr peerIp6, u_short peerPort,
                         SSL_CTX *serverCtx, const Options &options);

// Answers the requests of one session as options.reply says.
void converse(tarnSession_t *session, const Options &options);

// Serves a fleet of agents in one process: each line of fleetFile is an
// IPv4 address on loopback and the behaviour of the agent there (see
// fleet.cpp); every agent listens on the same port, printed on standard
// output. Ends after options.idleTimeout seconds without a connection.
int serveFleet(const std::string &fleetFile, const Options &options, SSL_CTX *serverCtx,
               SSL_CTX *noTicketsCtx);

// Serves options.connections connections on 127.0.0.1 (or ::1), on the
// port given or one chosen by the system, printed on standard output. The
// exit status.
int serve(const Options &options, SSL_CTX *serverCtx);

// The benchmark's bare receiver: connects as topofetch does (identity files
// in the working directory) and reads `bytes` bytes into a fresh buffer.
int bareReceive(unsigned short port, size_t bytes);

}  // namespace tarn::agent

#endif  // TARN_TESTAGENT_AGENT_H
