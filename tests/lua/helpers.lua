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

-- Calls f under pcall, which must fail; returns the error's text (what comes before the
-- traceback) and the error object itself.
function M.error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert(not ok, 'expected an error')
  local s = tostring(err)
  local text = s:match('^(.-)\nstack traceback:')
  assert(text, 'no traceback in: ' .. s)
  return text, err
end

-- The resident set size of this process in KiB.
function M.rss_kib()
  local f = io.open('/proc/self/status')
  local s = f:read('*a')
  f:close()
  return tonumber(s:match('VmRSS:%s*(%d+)'))
end

return M
