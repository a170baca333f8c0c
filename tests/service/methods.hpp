// The sixteen calls the service answers, with what each one needs from its caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmar::testserver {

enum class Method {
  Login,
  Refresh,
  ListWorkspaces,
  AccessWorkspace,
  CreateWorkspace,
  DeleteWorkspace,
  InviteToWorkspace,
  WorkspaceAttach,
  ListBuffers,
  ListUsers,
  ListBufferUsers,
  AccessBuffer,
  CreateBuffer,
  DeleteBuffer,
  BufferAttach,
  CursorAttach,
};

enum class CallKind { Unary, ServerStream, Bidi };

// Which request metadata tokens a call must carry before it is served.
enum class Credentials { None, Session, SessionWorkspace, SessionWorkspaceBuffer };

struct MethodInfo {
  Method method;
  std::string_view path;  // "/auth.Auth/Login"
  CallKind kind;
  Credentials credentials;
};

const MethodInfo& method_info(Method method);

// Looks a method up by its full path exactly as it arrives on the wire.
std::optional<Method> method_from_path(std::string_view path);

// Looks a method up the way a person names it in a hook: the full path, the path
// without its leading slash, "Service/Method" without the package, or the bare
// method name when only one service has it. Unknown or ambiguous names give none.
std::optional<Method> method_from_name(std::string_view name);

bool is_stream(Method method);

}  // namespace velmar::testserver
