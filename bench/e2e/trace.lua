-- Reads a sequential editing trace (gzipped JSON: startContent, endContent and txns of
-- [pos, delCount, insText] patches) into a flat list of edits, without a JSON library:
-- the format is fixed, so a scan for the patch arrays and a string decoder do.
local M = {}

local escapes = { ['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t' }

local function utf8_char(c)
  if c < 0x80 then return string.char(c) end
  if c < 0x800 then return string.char(0xC0 + math.floor(c / 64), 0x80 + c % 64) end
  if c < 0x10000 then
    return string.char(0xE0 + math.floor(c / 4096), 0x80 + math.floor(c / 64) % 64, 0x80 + c % 64)
  end
  return string.char(0xF0 + math.floor(c / 262144), 0x80 + math.floor(c / 4096) % 64,
    0x80 + math.floor(c / 64) % 64, 0x80 + c % 64)
end

-- The JSON string whose opening quote is at s[i]; returns it and the index after it.
local function read_string(s, i)
  local parts, pos = {}, i + 1
  while true do
    local j = s:find('["\\]', pos)
    assert(j, 'unterminated string in trace')
    parts[#parts + 1] = s:sub(pos, j - 1)
    if s:sub(j, j) == '"' then return table.concat(parts), j + 1 end
    local e = s:sub(j + 1, j + 1)
    if e == 'u' then
      local c = tonumber(s:sub(j + 2, j + 5), 16)
      pos = j + 6
      if c >= 0xD800 and c < 0xDC00 and s:sub(pos, pos + 1) == '\\u' then
        local lo = tonumber(s:sub(pos + 2, pos + 5), 16)
        c = 0x10000 + (c - 0xD800) * 1024 + (lo - 0xDC00)
        pos = pos + 6
      end
      parts[#parts + 1] = utf8_char(c)
    else
      parts[#parts + 1] = assert(escapes[e], 'bad escape in trace')
      pos = j + 2
    end
  end
end

-- Returns { end_content = ..., edits = { {pos, del, ins}, ... } } with at most `limit`
-- edits (all when nil).
function M.load(path, limit)
  local p = assert(io.popen('gzip -dc ' .. path))
  local s = p:read('*a')
  p:close()
  assert(#s > 0, 'could not read ' .. path)
  local start = s:find('"endContent":"', 1, true)
  local end_content, at = read_string(s, start + #'"endContent":')
  local edits = {}
  limit = limit or math.huge
  while #edits < limit do
    local a, b, pos, del = s:find('%[(%d+),(%d+),"', at)
    if not a then break end
    local ins
    ins, at = read_string(s, b)
    edits[#edits + 1] = { tonumber(pos), tonumber(del), ins }
  end
  return { end_content = end_content, edits = edits }
end

-- The text after applying `edits` to the empty text (positions in code points; the
-- traces this is used on are ASCII, so bytes do).
function M.replay(edits)
  local text = ''
  for _, e in ipairs(edits) do
    text = text:sub(1, e[1]) .. e[3] .. text:sub(e[1] + e[2] + 1)
  end
  return text
end

return M
