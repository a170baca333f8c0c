// Everything the service knows, in memory only: accounts, tokens, workspaces with
// their owners, invites and file trees, the patches stored per buffer, and the
// streams open on it. One lock guards it all; the streams' transport work runs
// after that lock is released (see outbox.hpp).
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "hooks.hpp"
#include "methods.hpp"
#include "outbox.hpp"

namespace auth {
class Identity;
class User;
}  // namespace auth

namespace velmar::testserver {

struct Account {
  std::string name;
  std::string password;
};

// Request metadata, the first value of each key.
using Metadata = std::map<std::string, std::string, std::less<>>;

struct Reply {
  grpc::Status status;
  std::string bytes;  // the encoded reply, when status is OK
};

class ServiceState {
 public:
  explicit ServiceState(const std::vector<Account>& accounts);

  // Serves one unary call.
  Reply unary(Method method, const Metadata& metadata, const std::string& request);

  // Opens a stream call: checks the caller, records the stream and queues on `out`
  // what a new attachee is owed (a buffer's stored patches, in arrival order). The
  // caller then accepts the stream; a failure is the status to end it with.
  grpc::Status open(Method method, const Metadata& metadata, const std::shared_ptr<Outbox>& out);

  // A message that the client sent on an open two-way stream.
  void received(Outbox* out, const std::string& bytes);

  // The stream has ended, for whatever reason: forget it. Idempotent.
  void closed(Outbox* out);

  // Performs a stream action (end, fail, garbage, empty, bad-patch) on one stream
  // just opened, or on every open stream of the hook's method. The latter returns how
  // many streams it reached.
  void act_on(Outbox* out, const Hook& hook);
  int act_on_open(const Hook& hook);

  // Renames a buffer and tells the workspace's streams. Returns an error text, or
  // an empty text on success.
  std::string rename(const std::string& workspace, const std::string& before,
                     const std::string& after);

  // How many streams are open now, of `method` or of any method.
  int open_streams(std::optional<Method> method) const;

  // The request body of the latest call of each one-request method, as received.
  void record_request(Method method, const std::string& bytes);
  std::optional<std::string> last_request(Method method) const;

  // Every token it has made (session, workspace and buffer tokens, those revoked
  // since included), in the order it made them: a test looks for them where no
  // secret may show.
  std::vector<std::string> issued_tokens() const;

  // Ends every open stream with `status` (at shutdown).
  void end_all(const grpc::Status& status);

 private:
  struct User {
    std::string name;
    std::string password;
    uint64_t hi = 0;
    uint64_t lo = 0;
  };
  struct Patch {
    std::string data;
    std::string author;
  };
  struct Workspace {
    std::string owner;
    std::vector<std::string> invited;
    std::map<std::string, std::vector<Patch>> buffers;  // path -> stored patches
    std::vector<std::pair<std::string, int>> present;   // user -> open event streams
  };
  struct Stream {
    std::shared_ptr<Outbox> out;
    Method method;
    std::string user;
    std::string workspace;
    std::string path;
  };
  struct Caller {
    std::string user;
    std::string workspace;
    std::string path;
  };
  using Kicks = std::vector<std::shared_ptr<Outbox>>;

  grpc::Status authenticate(Method method, const Metadata& metadata, Caller& caller) const;
  Reply serve(Method method, const Caller& caller, const std::string& request, Kicks& kicks);

  Reply login(const std::string& request);
  Reply refresh(const std::string& request);
  Reply list_workspaces(const Caller& caller);
  Reply access_workspace(const Caller& caller, const std::string& request);
  Reply create_workspace(const Caller& caller, const std::string& request);
  Reply delete_workspace(const Caller& caller, const std::string& request, Kicks& kicks);
  Reply invite(const Caller& caller, const std::string& request);
  Reply list_buffers(const Caller& caller);
  Reply list_users(const Caller& caller);
  Reply list_buffer_users(const Caller& caller, const std::string& request);
  Reply access_buffer(const Caller& caller, const std::string& request);
  Reply create_buffer(const Caller& caller, const std::string& request, Kicks& kicks);
  Reply delete_buffer(const Caller& caller, const std::string& request, Kicks& kicks);

  void act_locked(Stream& stream, const Hook& hook, Kicks& kicks);
  // Queues an event on the workspace's event streams, leaving out those of `except_user`.
  void announce(const std::string& workspace, const std::string& event, Kicks& kicks,
                std::string_view except_user = {});
  const User& account(const std::string& name) const;
  void fill_user(auth::User* user, const std::string& name) const;
  void fill_identity(auth::Identity* id, const std::string& name) const;
  Stream* find_stream(Outbox* out);
  std::string new_token();
  bool can_enter(const std::string& user, const Workspace& ws) const;
  void forget_workspace_tokens(const std::string& workspace);
  void forget_buffer_tokens(const std::string& workspace, const std::string& path);
  static void run(Kicks& kicks);

  mutable std::mutex mu_;
  std::vector<User> users_;
  std::map<std::string, Workspace> workspaces_;
  std::vector<std::string> workspace_order_;  // creation order, for listings
  std::unordered_map<std::string, std::string> sessions_;  // token -> user
  std::map<std::pair<std::string, std::string>, std::string> workspace_token_of_;  // (user, ws)
  std::unordered_map<std::string, std::pair<std::string, std::string>> workspace_tokens_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> buffer_token_of_;
  std::unordered_map<std::string, std::tuple<std::string, std::string, std::string>> buffer_tokens_;
  std::vector<Stream> streams_;  // in the order they were opened
  std::map<Method, std::string> last_requests_;
  std::vector<std::string> issued_;
};

}  // namespace velmar::testserver
