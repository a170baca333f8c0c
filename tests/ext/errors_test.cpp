/*
 * Pins the exact texts of the client's errors and the way failures reach the log. The errors nest:
 * a grpc status sits in a RemoteError, which can sit in a ConnectionError, and each display text
 * is a fixed prefix followed by the debug form of what is inside. The log test installs a
 * capturing sink, passes successes and failures to the helpers and reads the lines back. The reply
 * test drops a receiver first, so that the send fails and hands back an error that can be printed.
 */
#include "ext/errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "api/controller_error.hpp"
#include "api/types.hpp"
#include "ext/report.hpp"
#include "log/log.hpp"
#include "log/sink.hpp"
#include "runtime/oneshot.hpp"

namespace velmar {
namespace {

TEST(ErrorTexts, DisplayAndDebugForms) {
  // The quotes in the message are there to show escaping. It happens once, when the status is put
  // in debug form; the further wrapping below adds no more backslashes.
  const grpc::Status refused(grpc::StatusCode::UNAUTHENTICATED, "bad \"password\"");
  const RemoteError remote(refused);
  EXPECT_EQ(display_text(remote),
            "server rejected procedure with error code: Status { code: Unauthenticated, message: \"bad "
            "\\\"password\\\"\" }");
  EXPECT_EQ(debug_text(remote), "RemoteError(Status { code: Unauthenticated, message: \"bad \\\"password\\\"\" })");

  // Built from a RemoteError, so it counts as remote; built from a TransportError, as further
  // down, it counts as transport.
  const ConnectionError login_failed(remote);
  EXPECT_TRUE(login_failed.is_remote());
  EXPECT_EQ(display_text(login_failed),
            "server rejected connection attempt: RemoteError(Status { code: Unauthenticated, message: \"bad "
            "\\\"password\\\"\" })");

  const ConnectionError unreachable(TransportError{TransportError::Kind::Connect, "could not connect to h:1"});
  EXPECT_TRUE(unreachable.is_transport());
  EXPECT_EQ(display_text(unreachable),
            "transport error: TransportError { kind: Connect, source: \"could not connect to h:1\" }");
  // Without a source the field is left out altogether, not printed as empty.
  EXPECT_EQ(display_text(ConnectionError(TransportError{TransportError::Kind::InvalidUri, std::nullopt})),
            "transport error: TransportError { kind: InvalidUri }");

  EXPECT_EQ(display_text(ControllerError::Stopped), "worker is already stopped");
  EXPECT_EQ(display_text(ControllerError::Unfinished), "worker stopped before completing requested operation");
}

TEST(ErrorTexts, StatusDebugText) {
  struct Case {
    grpc::Status status;
    const char* text;
  };
  // In this short form an empty message or empty details are left out, so NOT_FOUND with no
  // message is just its code. Details appear as a byte count, never as their content.
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::NOT_FOUND, ""), "Status { code: NotFound }"},
      {grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Token.token: truncated"),
       "Status { code: Internal, message: \"failed to decode Token.token: truncated\" }"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down", "\x01\x02\x03"),
       "Status { code: Unavailable, message: \"down\", details: [3 bytes] }"},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "a\nb"), "Status { code: Unknown, message: \"a\\nb\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.status), c.text);

  // The text of a stream's failure in the workers' log lines names every part, empty or not.
  const Case full[] = {
      {grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "Status { code: Internal, message: \"boom\", details: [], metadata: {} }"},
      {grpc::Status(grpc::StatusCode::NOT_FOUND, ""), "Status { code: NotFound, message: \"\", details: [], metadata: {} }"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down", "\x01\x02\x03"),
       "Status { code: Unavailable, message: \"down\", details: [3 bytes], metadata: {} }"},
  };
  for (const auto& c : full) EXPECT_EQ(full_debug_text(c.status), c.text);

  // The codes that the texts above do not cover; Unknown, NotFound, Internal, Unavailable and
  // Unauthenticated have already appeared there.
  const std::pair<grpc::StatusCode, const char*> names[] = {
      {grpc::StatusCode::OK, "Ok"},
      {grpc::StatusCode::CANCELLED, "Cancelled"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
  };
  // Compares the characters; a plain equality check on two C strings would compare their
  // addresses.
  for (const auto& [code, name] : names) EXPECT_STREQ(status_code_name(code), name);
}

TEST(WarnOnErr, LogsOneWarnLineUnderExtAndNothingOnSuccess) {
  // Shared with the sink, which is handed over to the log, so that the test can still read what
  // was written.
  auto capture = std::make_shared<log::Capture>();
  // Stops the test on failure, because without the sink no line would be captured and the checks
  // below would mean nothing.
  ASSERT_TRUE(log::install(std::make_unique<log::CaptureSink>(capture), log::Level::Debug));

  ext::warn_on_err(ext::sent(true), "failed to send change!");
  EXPECT_TRUE(capture->lines().empty());

  ext::warn_on_err(ext::sent(false), "failed to send change!");
  Result<void, ControllerError> stopped = Err{ControllerError::Stopped};
  ext::warn_on_err(stopped, "could not wake up poller");
  // Takes the failure's text ready made, with no result to test, and so logs unconditionally.
  ext::warn_failure("checkout request dropped", debug_quoted("buffer text"));

  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 3u);
  // A UTC time with six decimals, then two spaces before the level.
  const std::regex ts("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN ");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, ts)) << line;
  // Cuts off the time and the level: " WARN " is 6 characters long, and its first occurrence is
  // the level because the time before it holds no such text. The newline at the end of the line is
  // kept.
  auto tail = [](const std::string& line) { return line.substr(line.find(" WARN ") + 6); };
  EXPECT_EQ(tail(lines[0]), "velmar::ext: failed to send change!: SendError { .. }\n");
  EXPECT_EQ(tail(lines[1]), "velmar::ext: could not wake up poller: Stopped\n");
  EXPECT_EQ(tail(lines[2]), "velmar::ext: checkout request dropped: \"buffer text\"\n");
}

// A reply whose receiver has gone is shown whole in the failure's text.
TEST(SendReply, ShowsTheReplyItCouldNotDeliver) {
  // Takes its argument by value, so decltype(value) is the plain type and the channel carries
  // exactly what is passed in.
  auto shown = [](auto value) {
    auto [tx, rx] = runtime::oneshot<decltype(value)>();
    { auto gone = std::move(rx); }
    // The receiver is already gone, so this fails, and the error carries the value back. If it did
    // succeed, "sent" would match none of the expected texts.
    auto r = ext::send_reply(tx, std::move(value));
    return r.ok() ? std::string("sent") : ext::debug_text(r.error());
  };
  EXPECT_EQ(shown(std::monostate{}), "()");
  EXPECT_EQ(shown(std::string("a \"b\"")), "\"a \\\"b\\\"\"");
  EXPECT_EQ(shown(std::optional<TextChange>()), "None");
  // The inner text comes from debug_text() itself, so this pins the "Some(...)" around it and not
  // the form of a TextChange.
  EXPECT_EQ(shown(std::optional<TextChange>(TextChange{1, 2, "x"})),
            "Some(" + debug_text(TextChange{1, 2, "x"}) + ")");

  auto [tx, rx] = runtime::oneshot<std::string>();
  EXPECT_TRUE(ext::send_reply(tx, std::string("kept")).ok());
  // With the receiver still there the value is ready as soon as send_reply() returns, so no
  // waiting is needed.
  EXPECT_EQ(rx.try_recv().value, std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace velmar
