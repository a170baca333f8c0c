/*
 * Holds one fixed table of calls and answers lookups in it by enum value, by wire path or by the
 * looser names people type. method_from_path() and method_from_name() scan the table and give no
 * value when nothing fits, while method_info() indexes it directly and is_stream() builds on that.
 * The table is constexpr, so references into it stay valid and reading it needs no lock.
 */
#include "methods.hpp"

#include <array>

namespace velmar::testserver {
namespace {

using enum Method;
using enum CallKind;
using enum Credentials;

// Rows must stand in the order of the Method enumerators, because method_info() uses the
// enumerator's value as the index.
constexpr std::array<MethodInfo, 16> kMethods{{
    {Login, "/auth.Auth/Login", Unary, None},
    {Refresh, "/auth.Auth/Refresh", Unary, None},
    {ListWorkspaces, "/session.Session/ListWorkspaces", Unary, Session},
    {AccessWorkspace, "/session.Session/AccessWorkspace", Unary, Session},
    {CreateWorkspace, "/session.Session/CreateWorkspace", Unary, Session},
    {DeleteWorkspace, "/session.Session/DeleteWorkspace", Unary, Session},
    {InviteToWorkspace, "/session.Session/InviteToWorkspace", Unary, Session},
    {WorkspaceAttach, "/workspace.Workspace/Attach", ServerStream, SessionWorkspace},
    {ListBuffers, "/workspace.Workspace/ListBuffers", Unary, SessionWorkspace},
    {ListUsers, "/workspace.Workspace/ListUsers", Unary, SessionWorkspace},
    {ListBufferUsers, "/workspace.Workspace/ListBufferUsers", Unary, SessionWorkspace},
    {AccessBuffer, "/workspace.Workspace/AccessBuffer", Unary, SessionWorkspace},
    {CreateBuffer, "/workspace.Workspace/CreateBuffer", Unary, SessionWorkspace},
    {DeleteBuffer, "/workspace.Workspace/DeleteBuffer", Unary, SessionWorkspace},
    {BufferAttach, "/buffer.Buffer/Attach", Bidi, SessionWorkspaceBuffer},
    {CursorAttach, "/cursor.Cursor/Attach", Bidi, SessionWorkspace},
}};

// "/auth.Auth/Login" -> "Auth/Login"
std::string_view without_package(std::string_view path) {
  // Without a dot, npos + 1 wraps to 0 and the whole path comes back.
  auto dot = path.find('.');
  return path.substr(dot + 1);
}

std::string_view method_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

const MethodInfo& method_info(Method method) { return kMethods[static_cast<size_t>(method)]; }

std::optional<Method> method_from_path(std::string_view path) {
  for (const auto& info : kMethods)
    if (info.path == path) return info.method;
  return std::nullopt;
}

std::optional<Method> method_from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::optional<Method> by_bare_name;
  int bare_matches = 0;
  for (const auto& info : kMethods) {
    if (name == info.path || name == info.path.substr(1) || name == without_package(info.path))
      return info.method;
    // A bare name can fit several rows, so the scan goes on and counts: "Attach" fits three and
    // gives none, "Login" fits one and is returned.
    if (name == method_name(info.path)) {
      by_bare_name = info.method;
      ++bare_matches;
    }
  }
  if (bare_matches == 1) return by_bare_name;
  return std::nullopt;
}

bool is_stream(Method method) { return method_info(method).kind != CallKind::Unary; }

}  // namespace velmar::testserver
