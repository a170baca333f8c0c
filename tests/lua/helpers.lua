-- Shared helpers for the specs.
local M = {}

M.build_dir = os.getenv('VELMAR_BUILD_DIR') or 'build'
M.host = os.getenv('VELMAR_LUA_HOST') or 'lua5.1'

-- Entries of /proc/self/task: the threads of this process.
function M.thread_count()
  local p = io.popen('ls /proc/' .. M.pid() .. '/task | wc -l')
  local n = tonumber(p:read('*a'))
  p:close()
  return n
end

-- The pid of this process (the shell that popen starts is a child of it).
function M.pid()
  if M._pid then return M._pid end
  local f = io.open('/proc/self/stat')
  local stat = f:read('*l')
  f:close()
  M._pid = tonumber(stat:match('^(%d+)'))
  return M._pid
end

return M
