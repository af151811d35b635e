// Requests and error responses that cannot be encoded stop before anything is
// sent: they are reported, and the counters claim no message sent. The session
// is only marked connected and has no TLS object, so a case that got as far
// as sending would fail differently.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <tarn/tarn_session.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/capture.h"

namespace {

using tarn::test::CapturedOutput;

// unique_ptr skips its deleter for a null pointer, so a failed newTarnSession never reaches
// destroyTarnSession and the tests can assert on null.
struct SessionDeleter {
  void operator()(tarnSession_t *s) const { destroyTarnSession(s); }
};
using SessionPtr = std::unique_ptr<tarnSession_t, SessionDeleter>;

SessionPtr markedConnected() {
  return SessionPtr(newTarnSession(htonl(INADDR_LOOPBACK), htons(5270), -1,
                                   TARN_SESSION_OUTGOING | TARN_SESSION_CONNECTED, "ops"));
}

// The size check must come first: the subtraction is unsigned and would wrap for a text shorter
// than the tail. Matching only the end allows other diagnostics before the expected line.
bool endsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One variable asked for by name, in a GetRequest.
struct Request {
  // The list pointers refer to this object's own var, so a copied Request would still point at the
  // original's variable. Pass it by pointer, as spoil does.
  Request() {
    std::memset(&pdu, 0, sizeof pdu);
    std::memset(&var, 0, sizeof var);
    std::snprintf(var.varName.mibName, sizeof var.varName.mibName, "core");
    std::snprintf(var.varName.objName, sizeof var.varName.objName, "sysDescr");
    var.varSyntax = nullSyntax;
    pdu.msgType = GetRequest;
    pdu.messageID = 7;
    pdu.numberVariables = 1;
    pdu.varList = &var;
    pdu.varListTail = &var;
  }
  tarnPdu_t pdu;
  tarnVariable_t var;
};

// One way to break a valid Request. The name becomes part of the test name, so it must be unique
// and hold only letters, digits or underscores; why is printed when the call does not return -1.
struct Unencodable {
  const char *name;
  void (*spoil)(Request *);
  const char *why;
};

const Unencodable kUnencodable[] = {
    {"NoMessageType", [](Request *r) { r->pdu.msgType = invalidMsgType; },
     "a document needs a type element"},
    {"ControlByteInName", [](Request *r) { r->var.varName.objName[2] = '\x01'; },
     "a control character cannot travel in a US-ASCII document"},
    {"ControlByteInValue",
     [](Request *r) {
       r->var.varSyntax = displayString;
       // The hex escape ends at z, which is no hex digit, so the value is the three bytes 'a', 2
       // and 'z', matching the length set below.
       std::snprintf(r->var.valueStr, sizeof r->var.valueStr, "a\x02z");
       r->var.valueStrLen = 3;
     },
     "values obey the same rule as names"},
};

class UnencodableTest : public ::testing::TestWithParam<Unencodable> {};

TEST_P(UnencodableTest, TransactionReportsTheRequestAndSendsNothing) {
  SessionPtr s = markedConnected();
  ASSERT_NE(s, nullptr);
  Request request;
  GetParam().spoil(&request);
  tarnPdu_t reply;
  std::memset(&reply, 0, sizeof reply);
  // The counters are process-wide and other tests may have moved them, so the checks compare with
  // this snapshot instead of zero.
  const tarnStats_t before = tarnStats;
  CapturedOutput output;
  EXPECT_EQ(tarnTransaction(s.get(), &request.pdu, &reply), -1) << GetParam().why;
  EXPECT_TRUE(endsWith(output.err(), "tarnSendQueryReceiveReply: build failed failed\n"))
      << output.err();
  EXPECT_EQ(tarnStats.outMessages, before.outMessages);
  // A request that cannot be built leaves the error counter alone, unlike the error response in
  // the next test.
  EXPECT_EQ(tarnStats.outErrors, before.outErrors);
  EXPECT_EQ(tarnStats.outGets, before.outGets);
  EXPECT_EQ(tarnStats.outTotalReqVars, before.outTotalReqVars);
  // The reply is still as zeroed above, so there is no variable list to release.
  EXPECT_EQ(reply.numberVariables, 0u);
  EXPECT_EQ(reply.varList, nullptr);
}

TEST_P(UnencodableTest, ErrorResponseReportsTheRecordAndCountsAnOutError) {
  SessionPtr s = markedConnected();
  ASSERT_NE(s, nullptr);
  Request request;
  GetParam().spoil(&request);
  const tarnStats_t before = tarnStats;
  CapturedOutput output;
  EXPECT_EQ(tarnSendErrorResponse(s.get(), &request.pdu, genError, 1), -1) << GetParam().why;
  EXPECT_TRUE(endsWith(output.err(), "tarnSendErrorResponse: buildTarnMessage failed\n"))
      << output.err();
  // The failed response counts as one outgoing error, yet neither as a message nor towards the
  // variable total.
  EXPECT_EQ(tarnStats.outErrors, before.outErrors + 1);
  EXPECT_EQ(tarnStats.outMessages, before.outMessages);
  EXPECT_EQ(tarnStats.outTotalReqVars, before.outTotalReqVars);
  // The record keeps the status it was to carry.
  EXPECT_EQ(request.pdu.errorStatus, genError);
  EXPECT_EQ(request.pdu.errorIndex, 1u);
}

// Each record runs through both tests, six cases in all, with the record's name as the suffix,
// such as NoMessageType.
INSTANTIATE_TEST_SUITE_P(Records, UnencodableTest, ::testing::ValuesIn(kUnencodable),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
