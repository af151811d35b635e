// Plays a hostile agent: the input becomes the agent's reply on a real TLS
// session between the library's client session and an in-process server,
// and goes through the transaction and the reply handling of the fetch
// command or of one peer query. Both TLS ends run over memory BIOs in this
// thread, so every run is deterministic and touches no network.
//
// Input layout:
//   byte 0  bits 0-1  who reads the reply: fetch, plug-in list, version, info
//           bits 2-3  how the bytes travel: header and body as two writes,
//                     one byte per TLS record (the first 4096 bytes), random
//                     cuts, or the rest of the input as raw record-layer
//                     bytes after the handshake
//           bit 4     the 32-byte header is taken from the input as it is
//                     (otherwise it is built: version 1, the body's length)
//           bit 5     the agent ends with a close notification (otherwise
//                     the connection just ends)
//           bit 6     TLS 1.2 instead of 1.3
//           bit 7     the graph file exists before the fetch
//   byte 1  seed of the random cuts; the peer queries' buffer size less 5
//   byte 2  bit 0     a built body is padded with line feeds past the
//                     session's first receive buffer
//   rest    [header] body
#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <tarn/base64.h>
#include <tarn/ssl_utils.h>
#include <tarn/tarn.h>
#include <tarn/tarn_session.h>
#include <tarn/tarn_session_ext.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "subgraph.h"
#include "support/ossl.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using tarn::test::ScopedChdir;
using tarn::test::ScopedTempDir;
using tarn::test::SslCtxPtr;
using tarn::test::SslPtr;

// One of the nine message types of the protocol.
bool isKnownMessageType(tarnMessageType_t type) {
  switch (type) {
    case Response:
    case GetRequest:
    case SetRequest:
    case SelectTableRequest:
    case InsertTableRequest:
    case DeleteTableRequest:
    case UpdateTableRequest:
    case Trap:
    case Information:
      return true;
    case invalidMsgType:
      break;
  }
  return false;
}

void ignoreXmlError(void *, const char *, ...) {}

[[noreturn]] void fail(const char *why) {
  std::fprintf(stderr, "agent_reply_fuzz: %s\n", why);
  std::abort();
}

void check(bool ok, const char *why) {
  if (!ok) fail(why);
}

// The CA, our identity and the agent's certificate live in one temporary
// directory for the life of the process.
struct World {
  ScopedTempDir dir;
  SslCtxPtr agent;
  std::string graphPath;
};

World *world = nullptr;

void setUpWorld() {
  static World w;
  check(tarn::test::makeTestCa(w.dir.path()).empty(), "cannot make the test CA");
  const std::string agentPem = w.dir.file("agent.pem");
  check(tarn::test::issueCertificate(w.dir.path(), agentPem, "localhost").empty(),
        "cannot issue the agent's certificate");
  {
    ScopedChdir inDir(w.dir.path());
    char fqdn[512] = {};
    get_fqdn(fqdn, sizeof fqdn - 1);
    check(init_ssl_stuff(fqdn, "client.pem", "client.csr") == 1, "TLS bootstrap failed");
  }
  w.agent.reset(SSL_CTX_new(TLS_server_method()));
  check(w.agent != nullptr, "no server context");
  check(SSL_CTX_use_certificate_chain_file(w.agent.get(), agentPem.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(w.agent.get(), agentPem.c_str(), SSL_FILETYPE_PEM) == 1,
        "cannot load the agent's certificate");
  // Tickets would only add records that the client reads past.
  SSL_CTX_set_num_tickets(w.agent.get(), 0);
  w.graphPath = w.dir.file("graph.out");
  world = &w;
}

enum class Reader { fetch, pluginList, version, info };
enum class Cuts { twoWrites, byteRecords, randomCuts, rawRecords };

struct Plan {
  Reader reader;
  Cuts cuts;
  bool literalHeader;
  bool closeNotify;
  bool tls12;
  bool oldGraph;
  uint8_t seed;
  bool padBody;
  std::string header;  // empty for raw record bytes
  std::string body;    // the bytes after the header (or all raw bytes)
};

Plan planFrom(const uint8_t *data, size_t size) {
  Plan p{};
  const uint8_t flags = size > 0 ? data[0] : 0;
  p.reader = static_cast<Reader>(flags & 3);
  p.cuts = static_cast<Cuts>((flags >> 2) & 3);
  p.literalHeader = (flags & 0x10) != 0;
  p.closeNotify = (flags & 0x20) != 0;
  p.tls12 = (flags & 0x40) != 0;
  p.oldGraph = (flags & 0x80) != 0;
  p.seed = size > 1 ? data[1] : 0;
  p.padBody = size > 2 && (data[2] & 1) != 0;
  const size_t skip = std::min<size_t>(size, 3);
  std::string rest(reinterpret_cast<const char *>(data) + skip, size - skip);
  if (p.cuts == Cuts::rawRecords) {
    p.body = std::move(rest);
    return p;
  }
  if (p.literalHeader) {
    const size_t n = std::min<size_t>(rest.size(), TARN_WIRE_HDR_LEN);
    p.header = rest.substr(0, n);
    p.header.resize(TARN_WIRE_HDR_LEN, '\0');
    p.body = rest.substr(n);
    return p;
  }
  p.body = std::move(rest);
  // Trailing white space after the root element keeps a document whole.
  if (p.padBody) p.body.resize(TARN_SESSION_BUF_SIZE + 4096, '\n');
  p.header.assign(TARN_WIRE_HDR_LEN, '\0');
  p.header[0] = '1';
  const std::string len = std::to_string(p.body.size());
  p.header.replace(4, len.size(), len);
  p.header.replace(16, 5, "agent");
  return p;
}

// Moves whatever one end has written to the other end's input.
void carry(BIO *from, BIO *to) {
  char chunk[4096];
  int n = 0;
  while ((n = BIO_read(from, chunk, sizeof chunk)) > 0) {
    check(BIO_write(to, chunk, n) == n, "memory BIO write failed");
  }
}

// One TLS connection over memory BIOs. The client end goes into a session.
struct Link {
  SslPtr server;
  SSL *client = nullptr;  // owned by the session once it is made
  BIO *clientIn = nullptr;
  BIO *clientOut = nullptr;
  BIO *serverIn = nullptr;
  BIO *serverOut = nullptr;
};

using tarn::SessionPtr;

// An established session whose peer is link.server, or null when the
// handshake cannot be completed.
SessionPtr connectedSession(const Plan &plan, Link *link) {
  SslPtr client(SSL_new(ctx));
  link->server.reset(SSL_new(world->agent.get()));
  check(client && link->server, "no TLS objects");
  if (plan.tls12) SSL_set_max_proto_version(link->server.get(), TLS1_2_VERSION);
  link->clientIn = BIO_new(BIO_s_mem());
  link->clientOut = BIO_new(BIO_s_mem());
  link->serverIn = BIO_new(BIO_s_mem());
  link->serverOut = BIO_new(BIO_s_mem());
  // SSL_set_bio takes ownership of both BIOs.
  SSL_set_bio(client.get(), link->clientIn, link->clientOut);
  SSL_set_bio(link->server.get(), link->serverIn, link->serverOut);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(link->server.get());

  bool clientDone = false;
  bool serverDone = false;
  for (int round = 0; round < 16 && !(clientDone && serverDone); ++round) {
    if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
    carry(link->clientOut, link->serverIn);
    if (!serverDone) serverDone = SSL_do_handshake(link->server.get()) == 1;
    carry(link->serverOut, link->clientIn);
  }
  check(clientDone && serverDone, "handshake did not complete");

  // The record stands for a session made by connecting: a descriptor of its
  // own, outgoing and connected, the TLS object attached.
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  check(fd > 0, "cannot open /dev/null");
  SessionPtr s(newTarnSession(htonl(INADDR_LOOPBACK), htons(5270), fd,
                              TARN_SESSION_OUTGOING | TARN_SESSION_CONNECTED, "fuzz"));
  if (!s) {
    close(fd);
    return nullptr;
  }
  link->client = client.get();
  s->sbio = link->clientIn;
  s->ssl = client.release();
  check(check_certificate(s.get()) >= 0, "agent certificate refused");
  return s;
}

// Cut lengths for the random mode: short records first, the rest in one.
struct Cutter {
  uint32_t state;
  size_t next(size_t left, size_t *records) {
    if (++*records > 4096) return left;
    state = state * 1103515245u + 12345u;
    return std::min(left, static_cast<size_t>(1 + (state >> 16) % 97));
  }
};

void agentWrites(const Plan &plan, Link *link) {
  SSL *server = link->server.get();
  auto write = [server](std::string_view bytes) {
    if (bytes.empty()) return;
    check(SSL_write(server, bytes.data(), static_cast<int>(bytes.size())) ==
              static_cast<int>(bytes.size()),
          "agent write failed");
  };
  const std::string stream = plan.header + plan.body;
  switch (plan.cuts) {
    case Cuts::twoWrites:
      write(plan.header);
      write(plan.body);
      break;
    case Cuts::byteRecords: {
      // A padded body would make a hundred thousand records: the first
      // bytes go one by one, the rest in one write.
      const size_t single = std::min<size_t>(stream.size(), 4096);
      for (size_t at = 0; at < single; ++at) write(std::string_view(stream).substr(at, 1));
      write(std::string_view(stream).substr(single));
      break;
    }
    case Cuts::randomCuts: {
      Cutter cutter{plan.seed * 2654435761u + 1};
      size_t records = 0;
      for (size_t at = 0; at < stream.size();) {
        const size_t n = cutter.next(stream.size() - at, &records);
        write(std::string_view(stream).substr(at, n));
        at += n;
      }
      break;
    }
    case Cuts::rawRecords:
      break;
  }
  carry(link->serverOut, link->clientIn);
  if (plan.cuts == Cuts::rawRecords && !plan.body.empty()) {
    check(BIO_write(link->clientIn, plan.body.data(), static_cast<int>(plan.body.size())) ==
              static_cast<int>(plan.body.size()),
          "memory BIO write failed");
  }
  if (plan.closeNotify) {
    SSL_shutdown(server);
    carry(link->serverOut, link->clientIn);
  }
  // From here an empty input is the end of the connection, not a wait.
  BIO_set_mem_eof_return(link->clientIn, 0);
}

// The base64 decoding of text, as the fetch command must write it.
std::string decodeGraph(const u_char *text, int length) {
  auto value = [](u_char c) -> int {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (c == '\0') return 64;
    const size_t at = kAlphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  std::string out;
  for (int i = 0; i < length; i += 4) {
    const int v0 = value(text[i]);
    const int v1 = i + 1 < length ? value(text[i + 1]) : 0;
    out += static_cast<char>((v0 * 4) | ((v1 >> 4) & 3));
    if (i + 2 >= length) break;
    if (text[i + 2] == '=') break;
    const int v2 = value(text[i + 2]);
    out += static_cast<char>(((v1 * 16) & 0xf0) | ((v2 >> 2) & 0x0f));
    if (i + 3 >= length) break;
    if (text[i + 3] == '=') break;
    out += static_cast<char>(((v2 * 64) & 0xc0) | value(text[i + 3]));
  }
  return out;
}

constexpr uint64_t tarnStats_t::*kInByType[] = {
    &tarnStats_t::inGets,    &tarnStats_t::inSets,    &tarnStats_t::inResponses,
    &tarnStats_t::inTraps,   &tarnStats_t::inSelects, &tarnStats_t::inInserts,
    &tarnStats_t::inDeletes, &tarnStats_t::inUpdates, &tarnStats_t::inInformation};

uint64_t inByTypeTotal(const tarnStats_t &s) {
  uint64_t total = 0;
  for (auto counter : kInByType) total += s.*counter;
  return total;
}

uint64_t tarnStats_t::*inCounterOf(tarnMessageType_t t) {
  switch (t) {
    case GetRequest:
      return &tarnStats_t::inGets;
    case SetRequest:
      return &tarnStats_t::inSets;
    case Response:
      return &tarnStats_t::inResponses;
    case Trap:
      return &tarnStats_t::inTraps;
    case SelectTableRequest:
      return &tarnStats_t::inSelects;
    case InsertTableRequest:
      return &tarnStats_t::inInserts;
    case DeleteTableRequest:
      return &tarnStats_t::inDeletes;
    case UpdateTableRequest:
      return &tarnStats_t::inUpdates;
    case Information:
      return &tarnStats_t::inInformation;
    case invalidMsgType:
      break;
  }
  return nullptr;
}

// What one transaction did, as the counters tell it.
struct Outcome {
  bool received = false;  // a whole message arrived
  uint64_t bodyLength = 0;
};

// Checks the counters of one transaction that sent a request of
// requestVars variables, and returns what they say about the receive.
Outcome checkCounters(const tarnStats_t &before, uint64_t tarnStats_t::*outType,
                      uint32_t requestVars, int result, const tarnSession_t *s) {
  const tarnStats_t &after = tarnStats;
  check(after.outMessages - before.outMessages == 1, "request not counted as sent");
  check(after.outErrors == before.outErrors, "send counted as failed");
  check(after.*outType - before.*outType == 1, "request type not counted");
  check(after.outTotalReqVars - before.outTotalReqVars == requestVars, "request variables");
  const uint64_t in = after.inMessages - before.inMessages;
  const uint64_t errors = after.inErrors - before.inErrors;
  Outcome o;
  o.received = in == 1;
  o.bodyLength = after.inBytes - before.inBytes;
  // A receive buffer that cannot grow is the one failure without a count.
  check(in + errors == 1 || (in + errors == 0 && s->recvBufSize == 0),
        "receive neither counted as arrived nor as failed");
  check(o.received || o.bodyLength == 0, "bytes counted for a failed receive");
  check(!o.received || o.bodyLength > 0, "empty body counted as received");
  check(result == 1 || result == -1, "transaction result is neither 1 nor -1");
  check(tarnLastIoTimedOut() == 0, "memory BIOs never time out");
  check(result == -1 || o.received, "success without a received message");
  if (!o.received) {
    check(inByTypeTotal(after) == inByTypeTotal(before), "reply type counted without reply");
  }
  return o;
}

// A header field read as atoi reads it, without overflow: blanks, a sign,
// digits up to the first other character.
int64_t headerNumber(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  size_t at = field.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return 0;
  bool negative = false;
  if (field[at] == '+' || field[at] == '-') negative = field[at++] == '-';
  int64_t value = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    if (value < INT64_MAX / 10) value = value * 10 + (field[at] - '0');
  }
  return negative ? -value : value;
}

// The body the session received must be exactly what the agent framed, as
// long as the header announced: a version other than 1, or a length that
// is not positive or leaves no room for the terminator in an int-sized
// buffer, is never received.
void checkBody(const Plan &plan, const tarnSession_t *s, const Outcome &o) {
  if (plan.literalHeader && plan.cuts != Cuts::rawRecords) {
    const std::string_view header(plan.header);
    const int64_t version = headerNumber(header.substr(0, 4));
    const int64_t announced = headerNumber(header.substr(4, 12));
    if (version != 1 || announced <= 0 || announced > INT_MAX - 2) {
      check(!o.received, "message received under a header that cannot frame one");
    } else if (o.received) {
      check(o.bodyLength == static_cast<uint64_t>(announced), "body length is not the announced");
    }
  }
  if (!o.received) return;
  check(o.bodyLength < static_cast<uint64_t>(s->recvBufSize), "body without room for its end");
  check(s->recvBuf[o.bodyLength] == '\0', "body not terminated");
  if (plan.cuts == Cuts::rawRecords) return;
  check(o.bodyLength <= plan.body.size() &&
            std::memcmp(s->recvBuf, plan.body.data(), o.bodyLength) == 0,
        "received body differs from the one sent");
}

bool sameText(const char *a, const char *b, size_t width) { return strncmp(a, b, width) == 0; }

bool sameRecords(const tarnPdu_t &a, const tarnPdu_t &b) {
  if (a.msgType != b.msgType || a.messageID != b.messageID || a.errorStatus != b.errorStatus ||
      a.errorIndex != b.errorIndex || a.numberVariables != b.numberVariables) {
    return false;
  }
  const tarnVariable_t *x = a.varList;
  const tarnVariable_t *y = b.varList;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (!sameText(x->varName.objName, y->varName.objName, sizeof x->varName.objName) ||
        x->varSyntax != y->varSyntax || x->valueStrLen != y->valueStrLen ||
        (x->valueBuf == nullptr) != (y->valueBuf == nullptr)) {
      return false;
    }
  }
  return x == nullptr && y == nullptr;
}

// The reply as the decoder reads the received body on its own.
struct Expected {
  int parsed = -1;
  tarnPdu_t reply{};
  ~Expected() { tarnPduCleanup(&reply); }
};

void decodeAlone(const tarnSession_t *s, const Outcome &o, Expected *e) {
  if (!o.received) return;
  std::vector<u_char> copy(s->recvBuf, s->recvBuf + o.bodyLength + 1);
  e->parsed = parseTarnMessage(copy.data(), static_cast<int>(o.bodyLength), &e->reply);
}

std::string readAll(const std::string &path, bool *exists) {
  FILE *f = std::fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  std::string bytes;
  if (f == nullptr) return bytes;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

constexpr std::string_view kOldGraph = "old graph, still wanted\n";

const tarnVariable_t *graphVariable(const tarnPdu_t &r) {
  if (r.errorStatus != noError || r.numberVariables != 3) return nullptr;
  const tarnVariable_t *v = r.varList;
  for (int i = 0; i < 2 && v != nullptr; ++i) v = v->next;
  if (v == nullptr ||
      std::strncmp(v->varName.objName, "subGraph", sizeof v->varName.objName) != 0) {
    return nullptr;
  }
  return v;
}

void fetch(const Plan &plan, tarnSession_t *s) {
  const std::string &path = world->graphPath;
  std::remove(path.c_str());
  if (plan.oldGraph) tarn::test::writeFile(path, kOldGraph);

  tarnPdu_t request;
  tarnVariable_t vars[3];
  tarnPdu_t reply;
  composeSubgraphQuery(&request, &vars[0], &vars[1], &vars[2], &reply);
  const tarnStats_t before = tarnStats;
  const int result = tarnTransaction(s, &request, &reply);
  const Outcome o = checkCounters(before, &tarnStats_t::outGets, 3, result, s);
  checkBody(plan, s, o);
  Expected e;
  decodeAlone(s, o, &e);
  if (o.received) {
    check(result == e.parsed, "transaction and decoder disagree on the reply");
    const uint64_t typed = inByTypeTotal(tarnStats) - inByTypeTotal(before);
    check(typed == (isKnownMessageType(reply.msgType) ? 1u : 0u), "reply type counted wrongly");
    if (const auto counter = inCounterOf(reply.msgType)) {
      check(tarnStats.*counter - before.*counter == 1, "reply counted under another type");
    }
    if (result == 1) check(sameRecords(reply, e.reply), "reply differs from the body's decoding");
  } else {
    check(reply.msgType == invalidMsgType && reply.numberVariables == 0 && reply.varList == nullptr,
          "failed receive touched the reply");
  }

  const int status = handleSubgraphReply(result, &reply, path.c_str());
  check(status == 0 || status == 1, "reply handling status is neither 0 nor 1");
  bool exists = false;
  const std::string written = readAll(path, &exists);
  const bool untouched = plan.oldGraph ? exists && written == kOldGraph : !exists;
  const tarnVariable_t *graph = graphVariable(reply);
  bool complete = false;
  if (graph != nullptr) {
    const u_char *text = graph->valueBuf != nullptr
                             ? graph->valueBuf
                             : reinterpret_cast<const u_char *>(graph->valueStr);
    int length = graph->valueStrLen;
    if (graph->valueBuf == nullptr && length > static_cast<int>(sizeof graph->valueStr)) {
      length = sizeof graph->valueStr;
    }
    complete = exists && written == decodeGraph(text, length);
  }
  if (status == 0) {
    check(result == 1 && graph != nullptr, "graph reported written without a good reply");
    check(complete, "graph file is not the decoded value");
  } else {
    check(untouched, "graph file changed, but not reported written");
  }
  for (const auto &entry : std::filesystem::directory_iterator(world->dir.path())) {
    const std::string name = entry.path().filename().string();
    check(name == "graph.out" || name.rfind("graph.out", 0) != 0,
          "temporary graph file left behind");
  }
  tarnPduCleanup(&reply);
}

// A buffer of max bytes, filled with a mark so that a missing terminator
// shows.
struct Field {
  explicit Field(int max)
      : bytes(static_cast<char *>(std::malloc(static_cast<size_t>(max)))), max(max) {
    std::memset(bytes, '#', static_cast<size_t>(max));
  }
  ~Field() { std::free(bytes); }
  Field(const Field &) = delete;
  Field &operator=(const Field &) = delete;
  bool terminated() const { return std::memchr(bytes, '\0', static_cast<size_t>(max)) != nullptr; }
  bool empty() const { return bytes[0] == '\0'; }
  char *bytes;
  int max;
};

// After a query: every buffer terminated, and all empty unless the reply
// was a success with the number of variables asked for.
void checkQueryResult(int result, const Expected &e, uint32_t asked, Field *fields[], int n,
                      bool plugins) {
  bool usable = result == 1 && e.parsed == 1 && e.reply.errorStatus == noError;
  usable = usable && (plugins ? e.reply.numberVariables >= 1 : e.reply.numberVariables == asked);
  for (int i = 0; i < n; ++i) {
    check(fields[i]->terminated(), "query buffer not terminated");
    if (!usable) check(fields[i]->empty(), "query buffer filled without a usable reply");
  }
}

void query(const Plan &plan, tarnSession_t *s) {
  const int max = 5 + plan.seed;
  const tarnStats_t before = tarnStats;
  Field a(max), b(max), c(max), d(max), f(max);
  Field *fields[] = {&a, &b, &c, &d, &f};
  int result = 0;
  uint32_t asked = 0;
  int n = 0;
  switch (plan.reader) {
    case Reader::pluginList:
      result = tarnGetPeerPluginList(s, a.bytes, max);
      asked = 1;
      n = 1;
      break;
    case Reader::version:
      result = tarnGetPeerVersion(s, a.bytes, b.bytes, max);
      asked = 2;
      n = 2;
      break;
    case Reader::info:
      result = tarnGetPeerInfo(s, a.bytes, b.bytes, c.bytes, d.bytes, f.bytes, max);
      asked = 5;
      n = 5;
      break;
    case Reader::fetch:
      return;
  }
  const Outcome o = checkCounters(
      before, plan.reader == Reader::pluginList ? &tarnStats_t::outSelects : &tarnStats_t::outGets,
      asked, result, s);
  checkBody(plan, s, o);
  Expected e;
  decodeAlone(s, o, &e);
  if (o.received) check(result == e.parsed, "query and decoder disagree on the reply");
  checkQueryResult(result, e, asked, fields, n, plan.reader == Reader::pluginList);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  xmlSetGenericErrorFunc(nullptr, ignoreXmlError);
  setUpWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  if (world == nullptr) setUpWorld();
  const Plan plan = planFrom(data, size);
  Link link;
  SessionPtr s = connectedSession(plan, &link);
  if (!s) return 0;
  agentWrites(plan, &link);
  if (plan.reader == Reader::fetch) {
    fetch(plan, s.get());
  } else {
    query(plan, s.get());
  }
  s.reset();
  ERR_clear_error();
  return 0;
}
