-- What the end-to-end benchmarks share: the paths of the module and of the end-to-end
-- helpers, percentiles and the one JSON line each benchmark prints.
local here = (arg and arg[0] or ''):match('^(.*)/[^/]*$') or '.'
local root = here .. '/../..'
local build = os.getenv('VELMAR_BUILD_DIR') or (root .. '/build')
package.path = here .. '/?.lua;' .. root .. '/tests/lua/?.lua;' .. package.path
package.cpath = build .. '/?.so;' .. package.cpath

local e2e = require('e2e')
e2e.build_dir = build
assert(e2e.now, 'the benchmarks run under LuaJIT (they need its FFI for a clock)')

local M = { e2e = e2e, here = here, root = root, build = build }

local traces = os.getenv('VELMAR_TRACES_DIR')
M.traces = (traces and traces ~= '') and traces or (root .. '/traces')

-- The q-quantile (0..1) of a list of numbers, by nearest rank.
function M.quantile(xs, q)
  local s = {}
  for i, x in ipairs(xs) do s[i] = x end
  table.sort(s)
  local k = math.max(1, math.min(#s, math.ceil(q * #s)))
  return s[k]
end

-- One JSON line of flat fields, in the order given: list of {name, value} pairs.
function M.json_line(fields)
  local parts = {}
  for _, kv in ipairs(fields) do
    local k, v = kv[1], kv[2]
    local text
    if type(v) == 'string' then
      text = string.format('%q', v)
    elseif type(v) == 'boolean' then
      text = tostring(v)
    elseif v == math.floor(v) and math.abs(v) < 2 ^ 53 then
      text = string.format('%d', v)
    else
      text = string.format('%.4f', v)
    end
    parts[#parts + 1] = string.format('"%s": %s', k, text)
  end
  io.stdout:write('{', table.concat(parts, ', '), '}\n')
  io.stdout:flush()
end

-- Resident set size of this process in KiB.
M.rss_kib = require('helpers').rss_kib

-- The luajit command that runs `script` again as the peer, under the same environment.
function M.peer_host()
  return 'luajit'
end

return M
